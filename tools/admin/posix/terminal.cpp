#include "admin/terminal.h"

#include <unistd.h>

namespace quork::admin {

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace quork::admin
