/*
 * Detects real consoles, switches them to UTF-8 and escape sequences, and passes Ctrl+C on to a
 * callback. PrepareConsole records what it changed in globals that RestoreConsole reads at exit;
 * StandardErrorTakesEscapes answers false until it has run. The interrupt callback is a global
 * too, so one InterruptHandler at a time can be in use.
 */
#include "admin/terminal.h"

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace quork::admin {
namespace {

void (*g_on_interrupt)() = nullptr;

// What PrepareConsole changed, put back at exit.
UINT g_saved_output_cp = 0;
DWORD g_saved_error_mode = 0;
bool g_error_mode_changed = false;
bool g_escapes = false;

// A console handle, or null for a pipe, a file or NUL (which _isatty takes
// for a terminal).
HANDLE ConsoleHandle(DWORD which, DWORD* mode) {
  HANDLE h = GetStdHandle(which);
  DWORD m = 0;
  // GetConsoleMode fails for handles that are no console, which makes it the test.
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetConsoleMode(h, &m) == 0) return nullptr;
  if (mode != nullptr) *mode = m;
  return h;
}

void RestoreConsole() {
  if (g_saved_output_cp != 0) SetConsoleOutputCP(g_saved_output_cp);
  if (g_error_mode_changed) {
    if (HANDLE h = ConsoleHandle(STD_ERROR_HANDLE, nullptr)) SetConsoleMode(h, g_saved_error_mode);
  }
}

// Runs on a thread the system starts for the console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  // FALSE passes other events, such as closing the window, to the next handler.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The callback runs beside the main thread, so it must be fit for that.
  g_on_interrupt();
  return TRUE;
}

}  // namespace

bool StandardOutputIsTerminal() { return ConsoleHandle(STD_OUTPUT_HANDLE, nullptr) != nullptr; }
bool StandardErrorIsTerminal() { return ConsoleHandle(STD_ERROR_HANDLE, nullptr) != nullptr; }

void PrepareConsole() {
  const UINT cp = GetConsoleOutputCP();
  // The old code page is noted only after a successful change; 0 therefore means there is nothing
  // to restore.
  if (cp != 0 && cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) != 0) g_saved_output_cp = cp;
  DWORD mode = 0;
  if (HANDLE h = ConsoleHandle(STD_ERROR_HANDLE, &mode)) {
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
      g_escapes = true;
    } else if (SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
      // Escapes that were already on are used but not recorded, so exit leaves them on.
      g_escapes = true;
      g_saved_error_mode = mode;
      g_error_mode_changed = true;
    }
  }
  if (g_saved_output_cp != 0 || g_error_mode_changed) std::atexit(RestoreConsole);
}

bool StandardErrorTakesEscapes() { return g_escapes; }

void WriteStandardError(std::string_view text) {
  (void)::_write(::_fileno(stderr), text.data(), static_cast<unsigned>(text.size()));
}

// Ends the process at once, without running atexit functions or flushing stdio buffers.
void ExitNow(int code) { ::_exit(code); }

InterruptHandler::InterruptHandler(void (*on_interrupt)()) {
  // Set before the handler is registered, since an event may arrive right after.
  g_on_interrupt = on_interrupt;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptHandler::~InterruptHandler() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

}  // namespace quork::admin
