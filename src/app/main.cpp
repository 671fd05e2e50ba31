#include "app/build_settings.h"

int main() { return 0; }
