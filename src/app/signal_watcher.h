// Ending the service by signal: SIGINT and SIGTERM (on Windows: Ctrl-C,
// Ctrl-Break and closing the console) release the lock file and end the
// process with exit code 0.
#pragma once

#include <functional>

namespace quork::app {

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it
// creates later. Call first thing in main, before any thread exists, so that
// only the watcher ever receives them (a signal that arrives earlier waits
// for the watcher). Also ignores SIGPIPE: a client that hangs up must not end
// the service. On Windows: installs the console control handler, which
// waits for the watcher, and puts standard output and error in binary mode
// (lines end in a line feed, as on Linux).
void BlockStopSignals();

// Starts the watcher thread: it waits for one SIGINT or SIGTERM and calls
// `on_stop` with it; `on_stop` must end the process.
void StartSignalWatcher(std::function<void(int signal)> on_stop);

}  // namespace quork::app
