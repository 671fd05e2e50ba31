#include "admin/terminal.h"

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace quork::admin {
namespace {

void (*g_on_interrupt)() = nullptr;

// Runs on a thread the system starts for the console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_on_interrupt();
  return TRUE;
}

}  // namespace

bool StandardOutputIsTerminal() { return ::_isatty(::_fileno(stdout)) != 0; }
bool StandardErrorIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

void WriteStandardError(std::string_view text) {
  (void)::_write(::_fileno(stderr), text.data(), static_cast<unsigned>(text.size()));
}

void ExitNow(int code) { ::_exit(code); }

InterruptHandler::InterruptHandler(void (*on_interrupt)()) {
  g_on_interrupt = on_interrupt;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptHandler::~InterruptHandler() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

}  // namespace quork::admin
