// Whether quork-admin writes to a terminal, which decides the form of its
// answers (a person reading, or a pipe or file for a script).
#pragma once

namespace quork::admin {

// True when standard output is a terminal (a console on Windows).
bool StandardOutputIsTerminal();

}  // namespace quork::admin
