#include "admin/terminal.h"

#include <io.h>

#include <cstdio>

namespace quork::admin {

bool StandardOutputIsTerminal() { return ::_isatty(::_fileno(stdout)) != 0; }

}  // namespace quork::admin
