// Whether quork-admin writes to a terminal, which decides the form of its
// answers (a person reading, or a pipe or file for a script).
#pragma once

#include <string_view>

namespace quork::admin {

// True when standard output (error) is a terminal (a console on Windows).
bool StandardOutputIsTerminal();
bool StandardErrorIsTerminal();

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
