/*
 * Sends one request to the service under a shared pair of keys and recovers once when another UI
 * has taken the registration. Do gets the pair from CurrentKeys and sends on a client of its own;
 * at a sign of a lost registration it takes newer keys another thread has stored or calls
 * RegisterFresh, then sends at most once more. The cached keys_ is touched only under mu_, which
 * is free while Do sends but held during a registration.
 */
#include "admin/console/service_link.h"

namespace quork::admin::console {

// Both callers hold mu_, so this must not lock it: std::mutex is not recursive. The service key is
// loaded again and compared with the caller's, so that no keys are stored for a service that
// changed in between.
Result<ServiceLink::Keys> ServiceLink::RegisterFresh(const channel::KeyBytes& service_key) {
  uiclient::Options opts = base_;
  opts.timeout = std::chrono::seconds(30);
  uiclient::UiClient client(opts);
  if (auto loaded = client.LoadServiceKey(); !loaded) return std::unexpected(loaded.error());
  if (*client.service_key() != service_key) return Errorf("the service restarted during the registration");
  if (auto ok = client.Register(); !ok) return std::unexpected(ok.error());
  Keys keys{*client.service_key(), *client.ui_key(), true};
  if (auto dir = client.CredentialsDirectory()) {
    // Not being able to save only costs quork-admin a registration later.
    (void)SaveRegistration(*dir, {keys.service_key, keys.ui_key}, base_.credential_user);
  }
  keys_ = keys;
  return keys;
}

Result<ServiceLink::Keys> ServiceLink::CurrentKeys() {
  uiclient::UiClient probe(base_);
  if (auto loaded = probe.LoadServiceKey(); !loaded) return std::unexpected(loaded.error());
  const channel::KeyBytes service_key = *probe.service_key();
  std::lock_guard lock(mu_);
  if (keys_ && keys_->service_key == service_key) return *keys_;
  if (auto dir = probe.CredentialsDirectory()) {
    if (auto saved = LoadRegistration(*dir, base_.credential_user); saved && saved->service_key == service_key) {
      keys_ = Keys{saved->service_key, saved->ui_key, false};
      return *keys_;
    }
  }
  return RegisterFresh(service_key);
}

Result<uiclient::Answer> ServiceLink::Do(std::string_view method, std::string_view target, std::string_view body,
                                         std::chrono::seconds timeout) {
  if (base_.plain) {
    uiclient::Options opts = base_;
    opts.timeout = timeout;
    uiclient::UiClient client(opts);
    return client.Do(method, target, body);
  }
  auto keys = CurrentKeys();
  if (!keys) return std::unexpected(keys.error());
  uiclient::Options opts = base_;
  opts.timeout = timeout;
  uiclient::UiClient client(opts);
  client.UseKeys(keys->service_key, keys->ui_key);
  auto answer = client.Do(method, target, body);
  // Another UI registered after ours: the service opened nothing of ours
  // (400 before any handler) or sealed its answer for the other key.
  // Register again; resend when nothing was carried out or the call reads.
  const bool refused = answer && answer->status == 400 && answer->body.empty() && !body.empty();
  const bool unopened = !answer && answer.error().RootIs(uiclient::ErrAnswerNotOpened());
  if (!refused && !unopened) {
    // An empty error answer confirms nothing: a 400 without a body to a request that had none
    // either does not count as refused above, yet may mean the same.
    if (answer && !keys->confirmed && (answer->ok() || !answer->body.empty())) {
      std::lock_guard lock(mu_);
      if (keys_ && keys_->service_key == keys->service_key) keys_->confirmed = true;
    }
    return answer;
  }
  Result<Keys> fresh;
  {
    // If threads A and B both fail on one UI key, A registers a new one under the lock; B then
    // finds that keys_ differs from what it sent with and takes that key instead of registering
    // over it.
    std::lock_guard lock(mu_);
    // Another request may have registered again already.
    if (keys_ && keys_->ui_key.sk != keys->ui_key.sk && keys_->service_key == keys->service_key) {
      fresh = *keys_;
    } else {
      fresh = RegisterFresh(keys->service_key);
    }
  }
  if (!fresh) return std::unexpected(fresh.error());
  if (!refused && method != "GET") {
    return Errorf("the request was carried out, but its answer was sealed for another UI that registered since");
  }
  client.UseKeys(fresh->service_key, fresh->ui_key);
  return client.Do(method, target, body);
}

}  // namespace quork::admin::console
