// DefaultClient: the process-wide pair of transport and cancellation scope under which every call of
// the generated backend client (and the attachment download) is sent.
//
// At start the transport is a direct one and the scope a fresh, uncancelled one. A proxy change replaces
// both under the one lock (Replace), so a request always takes a matching pair; requests that took the
// old pair are aborted by the cancellation of the old scope.
//
// Thread-safety: all members are thread-safe. No lock is held while a request runs.
#pragma once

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
};

class DefaultClient final : public TransportSink {
 public:
  // The process-wide instance.
  static DefaultClient& Instance();

  DefaultClient();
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

 private:
  void CancelReqLocked();

  mutable std::mutex mu_;
  std::shared_ptr<const Transport> transport_;  // guarded by mu_
  std::shared_ptr<CancelScope> scope_;          // guarded by mu_
};

}  // namespace quork::backend
