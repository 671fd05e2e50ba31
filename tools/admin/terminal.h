// Whether quork-admin writes to a terminal, which decides the form of its
// answers (a person reading, or a pipe or file for a script).
#pragma once

#include <string_view>

namespace quork::admin {

// True when standard output (error) is a terminal (a console on Windows).
bool StandardOutputIsTerminal();
bool StandardErrorIsTerminal();

// Makes the console ready for what quork-admin writes, once at start: UTF-8
// output (names in any script), and the escape sequences of the progress
// line where the console can take them. On Windows the console's code page
// and modes are put back when the program ends; on Linux the terminal takes
// UTF-8 and escape sequences as it is.
void PrepareConsole();
// True when standard error is a terminal that takes escape sequences; a
// terminal that does not gets plain lines.
bool StandardErrorTakesEscapes();

// Writes `text` to standard error at once, unbuffered; safe inside an
// interrupt handler.
void WriteStandardError(std::string_view text);

// Ends the program at once with `code`, without running destructors or
// exit handlers; safe inside an interrupt handler.
[[noreturn]] void ExitNow(int code);

// While it lives, Ctrl-C (SIGINT; on Windows also Ctrl-Break) calls
// `on_interrupt` instead of ending the program. The function runs inside a
// signal handler on Linux and on a thread of the system on Windows: it may
// only touch atomics and call the two functions above. One at a time.
class InterruptHandler {
 public:
  explicit InterruptHandler(void (*on_interrupt)());
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;
};

}  // namespace quork::admin
