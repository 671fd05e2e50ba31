// Ending the service from the console on Windows: Ctrl-C, Ctrl-Break and
// closing the console window run the console control handler, which plays
// the part of the Linux signal watcher (release the lock, exit code 0).
#include "app/signal_watcher.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include <csignal>
#include <condition_variable>
#include <mutex>

namespace quork::app {
namespace {

struct Watcher {
  std::mutex mutex;
  std::condition_variable ready;
  std::function<void(int)> on_stop;
};

Watcher& W() {
  static Watcher* watcher = new Watcher();
  return *watcher;
}

// Runs on a thread the system starts for the event. An event that comes
// before the watcher is started waits for it, as a blocked signal does.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      sig = SIGINT;
      break;
    default:
      return FALSE;  // not ours: the system's default handling
  }
  std::function<void(int)> on_stop;
  {
    std::unique_lock lock(W().mutex);
    W().ready.wait(lock, [] { return static_cast<bool>(W().on_stop); });
    on_stop = W().on_stop;
  }
  on_stop(sig);  // ends the process
  return TRUE;
}

}  // namespace

void BlockStopSignals() {
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  // Lines on standard output and error end in a line feed, as on Linux; the
  // C runtime's text mode would make it CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void StartSignalWatcher(std::function<void(int)> on_stop) {
  {
    std::lock_guard lock(W().mutex);
    W().on_stop = std::move(on_stop);
  }
  W().ready.notify_all();
}

}  // namespace quork::app
