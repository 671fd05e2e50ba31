// The account service: the logged-in user's own account at the backend (GET
// /me/getDetails, POST /me/addKeys). It has no endpoints of its own; the
// login and key backup endpoints use it.
//
// Thread-safety: shared by all request threads; the backend client is built
// on first use (or set before) and immutable afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/me_api.h"
#include "backend/records.h"
#include "crypto/keys.h"
#include "frame/context.h"
#include "frame/error.h"
#include "session/auth.h"

namespace quork::session {

class AccountService {
 public:
  // `api_base_url` is where the default client sends its requests, through
  // `default_client` (not owned; nullptr: backend::Configuration's).
  explicit AccountService(std::string api_base_url, backend::DefaultClient* default_client = nullptr);

  // Replaces the backend client; meant for before first use.
  void SetClient(std::shared_ptr<const backend::MeApi> client);

  // The account's record. Status other than 200: "Received an unexpected
  // status code while calling me/getDetails: <status>"; transport errors are
  // returned as they are.
  Result<backend::User> GetDetails(const Context* ctx, const backend::HeaderMap& headers);

  // Publishes the account's public keys. 204 is success; 403 fails with "key
  // already exists"; another status with "Received an unexpected status code
  // while calling me/addKey: <status>"; transport errors as they are.
  Status UploadKeys(const Context* ctx, const backend::HeaderMap& headers, const std::vector<backend::Key>& keys);

 private:
  std::shared_ptr<const backend::MeApi> Client();

  const std::string api_base_url_;
  backend::DefaultClient* const default_client_;
  std::mutex mu_;
  std::shared_ptr<const backend::MeApi> client_;  // guarded by mu_
};

// The backend's form of a key record: the ten fields copied one to one.
backend::Key ToBackendKey(const crypto::Key& key);

}  // namespace quork::session
