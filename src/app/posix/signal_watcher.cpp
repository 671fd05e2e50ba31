/*
 * Blocks SIGINT and SIGTERM in the calling thread, whose mask later threads inherit, so that one
 * detached thread can collect the signal with sigwait and hand it to a callback.
 */
#include "app/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace quork::app {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void StartSignalWatcher(std::function<void(int)> on_stop) {
  std::thread([on_stop = std::move(on_stop)] {
    sigset_t set = StopSignals();
    int sig = 0;
    // Non-zero means an error and no signal, so wait again.
    while (sigwait(&set, &sig) != 0) {
    }
    on_stop(sig);
  }).detach();
}

}  // namespace quork::app
