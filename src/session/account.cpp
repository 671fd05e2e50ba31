/*
 * Calls the backend for the logged-in user's account and turns each answer into a Result or
 * Status, looking at the transport error first and the status code second. Both requests take
 * their client from Client(), which builds one on first use unless SetClient stored one before.
 */
#include "session/account.h"

#include <utility>

namespace quork::session {

AccountService::AccountService(std::string api_base_url, backend::DefaultClient* default_client)
    : api_base_url_(std::move(api_base_url)), default_client_(default_client) {}

// A request already running keeps the client it holds; later ones get the new one.
void AccountService::SetClient(std::shared_ptr<const backend::MeApi> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

// Checking and building under one lock keeps two first callers from building two clients. The lock
// ends on return, so it is not held during the request.
std::shared_ptr<const backend::MeApi> AccountService::Client() {
  std::lock_guard lock(mu_);
  if (!client_) {
    backend::Configuration config;
    config.base_path = api_base_url_;
    config.default_client = default_client_;
    client_ = std::make_shared<const backend::MeApi>(std::move(config));
  }
  return client_;
}

Result<backend::User> AccountService::GetDetails(const Context*, const backend::HeaderMap& headers) {
  backend::ApiResult<backend::User> answer = Client()->MeGetDetailsGet(headers);
  if (answer.error) return std::unexpected(*answer.error);
  if (answer.response.status_code != 200) {
    return Errorf("Received an unexpected status code while calling me/getDetails: {}", answer.response.status_code);
  }
  // The explicit move is needed, since returning a member would copy it.
  return std::move(answer.result);
}

Status AccountService::UploadKeys(const Context*, const backend::HeaderMap& headers, const std::vector<backend::Key>& keys) {
  backend::AddKeysRequest request;
  request.keys = keys;
  backend::ApiResult<backend::Empty> answer = Client()->MeAddKeysPost(headers, request);
  if (answer.error) return std::unexpected(*answer.error);
  const int status = answer.response.status_code;
  // Only 204 counts as success; even a 200 ends in the error below.
  if (status == 204) return {};
  if (status == 403) return std::unexpected(Error("key already exists"));
  return Errorf("Received an unexpected status code while calling me/addKey: {}", status);
}

backend::Key ToBackendKey(const crypto::Key& key) {
  backend::Key out;
  out.key_id = key.key_id;
  out.key = key.key;
  out.usage = key.usage;
  out.subject = key.subject;
  out.protocol = key.protocol;
  out.encoding = key.encoding;
  out.fingerprint = key.fingerprint;
  out.description = key.description;
  out.created_at = key.created_at;
  out.expires_at = key.expires_at;
  return out;
}

}  // namespace quork::session
