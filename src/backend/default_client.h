// DefaultClient: the pair of transport and cancellation scope under which every call of the generated
// backend client (and the attachment download) is sent. The service has one, in its environment
// (frame/env.h), handed to every client it builds.
//
// At start the transport is a direct one and the scope a fresh, uncancelled one. A proxy change replaces
// both under the one lock (Replace), so a request always takes a matching pair; requests that took the
// old pair are aborted by the cancellation of the old scope.
//
// Thread-safety: all members are thread-safe. No lock is held while a request runs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "backend/transport.h"

namespace quork::backend {

// What applying a proxy needs of a client, and all it may do: install the
// transport its calls go through. Thread-safe.
class TransportSink {
 public:
  virtual ~TransportSink() = default;
  // Under the client's lock: cancels every request in flight and installs
  // `transport` (nullptr installs a direct one).
  virtual void Replace(std::shared_ptr<const Transport> transport) = 0;
  // The stall limit the transports installed here are to keep.
  virtual std::chrono::seconds stall_limit() const = 0;
};

class DefaultClient final : public TransportSink {
 public:
  // Starts with a direct transport keeping `stall_limit`.
  explicit DefaultClient(std::chrono::seconds stall_limit = kDefaultStallLimit);
  DefaultClient(const DefaultClient&) = delete;
  DefaultClient& operator=(const DefaultClient&) = delete;

  struct Pair {
    std::shared_ptr<const Transport> transport;
    std::shared_ptr<const CancelScope> scope;
  };
  // The current transport and scope, read together.
  Pair Current() const;

  // Cancels the current scope (aborting every request running under it) and opens a fresh one.
  void CancelReq();
  // Under one lock: CancelReq, then install `transport` (nullptr installs a direct one).
  void Replace(std::shared_ptr<const Transport> transport) override;
  std::chrono::seconds stall_limit() const override { return stall_limit_; }

 private:
  void CancelReqLocked();

  const std::chrono::seconds stall_limit_;
  mutable std::mutex mu_;
  std::shared_ptr<const Transport> transport_;  // guarded by mu_
  std::shared_ptr<CancelScope> scope_;          // guarded by mu_
};

}  // namespace quork::backend
