/*
 * Every change a waiter may sleep on (a batch queued, a batch done, a task gone) is made under mu_
 * and signalled on one condition variable. Await and Serve run queued batches first, sleep only
 * when the queue is empty, and check their state again after each wake.
 */
#include "archive/open_queue.h"

namespace quork::archive {

void OpenQueue::Push(Batch& batch) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(&batch);
  }
  changed_.notify_one();
}

bool OpenQueue::Done(Batch& batch) {
  std::lock_guard lock(mu_);
  return batch.done_;
}

void OpenQueue::RunFrontLocked(std::unique_lock<std::mutex>& lock) {
  Batch* batch = queue_.front();
  queue_.pop_front();
  lock.unlock();
  batch->Run();
  lock.lock();
  // Last touch of the batch: once another thread can see done_, the owner may destroy it, so Run
  // must have returned.
  batch->done_ = true;
  changed_.notify_all();
}

void OpenQueue::Await(Batch& batch) {
  std::unique_lock lock(mu_);
  while (!batch.done_) {
    if (!queue_.empty()) {
      RunFrontLocked(lock);
    } else {
      changed_.wait(lock);
    }
  }
}

bool OpenQueue::RunOne() {
  std::unique_lock lock(mu_);
  if (queue_.empty()) return false;
  RunFrontLocked(lock);
  return true;
}

void OpenQueue::Enter() {
  std::lock_guard lock(mu_);
  ++active_;
}

void OpenQueue::Leave() {
  {
    std::lock_guard lock(mu_);
    --active_;
  }
  changed_.notify_all();
}

void OpenQueue::Serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      RunFrontLocked(lock);
    } else if (active_ == 0) {
      return;
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace quork::archive
