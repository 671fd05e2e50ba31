// The work an export's threads share besides whole conversations: batches of
// a conversation's messages to open. A conversation task queues its batches
// as the message list arrives, keeps at most a window of them unfinished, and
// takes their records back in list order; any thread of the export's pool
// runs queued batches, and a thread that waits for one of its own runs queued
// batches meanwhile, so one long conversation keeps every thread of the pool
// busy and no thread waits while work is queued.
//
// Thread-safe. Batches are not owned: a batch stays alive until it is done
// (Await returns for it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace quork::archive {

class OpenQueue {
 public:
  class Batch {
   public:
    virtual ~Batch() = default;
    // Runs once, on any thread.
    virtual void Run() = 0;

   private:
    friend class OpenQueue;
    bool done_ = false;  // guarded by the queue's lock
  };

  OpenQueue() = default;
  OpenQueue(const OpenQueue&) = delete;
  OpenQueue& operator=(const OpenQueue&) = delete;

  void Push(Batch& batch);
  bool Done(Batch& batch);
  // Returns once `batch` is done, running queued batches (its own or others')
  // meanwhile.
  void Await(Batch& batch);
  // Runs one queued batch; false when none is queued.
  bool RunOne();

  // A conversation task begins (before it takes its conversation) and ends.
  void Enter();
  void Leave();
  // Runs queued batches until none is queued and no conversation task runs.
  void Serve();

 private:
  // Runs the front batch with `lock` released; `lock` is held again after.
  void RunFrontLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Batch*> queue_;  // guarded by mu_
  size_t active_ = 0;         // conversation tasks running; guarded by mu_
};

}  // namespace quork::archive
