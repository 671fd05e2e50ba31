/*
 * Hands out shared copies of the transport and scope under one mutex, so callers keep the old
 * objects alive after a swap.
 */
#include "backend/default_client.h"

namespace quork::backend {

DefaultClient::DefaultClient(std::chrono::seconds stall_limit)
    : stall_limit_(stall_limit), transport_(Transport::Direct(stall_limit)), scope_(std::make_shared<CancelScope>()) {}

DefaultClient::Pair DefaultClient::Current() const {
  std::lock_guard lock(mu_);
  return Pair{transport_, scope_};
}

void DefaultClient::CancelReq() {
  std::lock_guard lock(mu_);
  CancelReqLocked();
}

void DefaultClient::Replace(std::shared_ptr<const Transport> transport) {
  // Built before locking, so Current() need not wait for it.
  if (!transport) transport = Transport::Direct(stall_limit_);
  std::lock_guard lock(mu_);
  CancelReqLocked();
  transport_ = std::move(transport);
}

// The caller must hold mu_; locking it again here would deadlock, since std::mutex is not
// recursive.
void DefaultClient::CancelReqLocked() {
  scope_->Cancel();
  scope_ = std::make_shared<CancelScope>();
}

}  // namespace quork::backend
