// Ending the service by signal: SIGINT and SIGTERM release the lock file and
// end the process with exit code 0.
#pragma once

#include <functional>

namespace quork::app {

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it
// creates later. Call first thing in main, before any thread exists, so that
// only the watcher ever receives them (a signal that arrives earlier waits
// for the watcher).
void BlockStopSignals();

// Starts the watcher thread: it waits for one SIGINT or SIGTERM and calls
// `on_stop` with it; `on_stop` must end the process.
void StartSignalWatcher(std::function<void(int signal)> on_stop);

}  // namespace quork::app
