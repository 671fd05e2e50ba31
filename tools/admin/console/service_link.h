// The console's road to the service: every request signed and sealed as
// quork-admin sends it, on the UI key quork-admin keeps in the credential
// store (registered afresh when the service restarted or another UI took
// the registration). Safe to use from many request threads at once: each
// call gets a client of its own on the shared keys.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "admin/client_state.h"
#include "admin/ui_client.h"

namespace quork::admin::console {

class ServiceLink {
 public:
  // `base`: the service's port, the credential directory; the timeout is
  // per call.
  explicit ServiceLink(uiclient::Options base) : base_(std::move(base)) {}

  // One request (body: JSON text, empty for none). Failure: no answer at
  // all (the service is not running, its key is missing, the answer did not
  // open with a fresh registration either).
  Result<uiclient::Answer> Do(std::string_view method, std::string_view target, std::string_view body = {},
                              std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  struct Keys {
    channel::KeyBytes service_key{};
    channel::BoxKey ui_key;
    bool confirmed = false;  // an answer opened with them
  };
  // The keys to send with: the ones in use when the service key is
  // unchanged, else the saved registration, else a fresh one.
  Result<Keys> CurrentKeys();
  Result<Keys> RegisterFresh(const channel::KeyBytes& service_key);

  uiclient::Options base_;
  std::mutex mu_;
  std::optional<Keys> keys_;  // guarded by mu_
};

}  // namespace quork::admin::console
