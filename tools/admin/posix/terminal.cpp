/*
 * Asks about the terminal, writes and exits through direct system calls, and sends Ctrl-C to a
 * given function while an InterruptHandler lives. The function and the earlier signal action are
 * kept in globals, so only one handler may live at a time.
 */
#include "admin/terminal.h"

#include <signal.h>
#include <unistd.h>

namespace quork::admin {
namespace {

void (*g_on_interrupt)() = nullptr;
struct sigaction g_previous {};

void OnSigint(int) { g_on_interrupt(); }

}  // namespace

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void PrepareConsole() {}
bool StandardErrorTakesEscapes() { return StandardErrorIsTerminal(); }

void WriteStandardError(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

void ExitNow(int code) { ::_exit(code); }

InterruptHandler::InterruptHandler(void (*on_interrupt)()) {
  // Set before the handler is installed, since a signal may arrive at once.
  g_on_interrupt = on_interrupt;
  struct sigaction sa {};
  sa.sa_handler = OnSigint;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_previous);
}

InterruptHandler::~InterruptHandler() { ::sigaction(SIGINT, &g_previous, nullptr); }

}  // namespace quork::admin
