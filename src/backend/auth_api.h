// AuthApi: the token and revocation operations (form bodies).
//
// Every operation sends the caller's header map (normally "Authorization"), returns the decoded
// result, the response and an error as described in client.h, and never fails on a status by itself.
// A AuthApi is immutable once built and may be shared by all request threads; methods are virtual so
// that tests can put a fake in its place.
#pragma once

#include <string>
#include <utility>

#include "backend/client.h"
#include "backend/records.h"

namespace quork::backend {

// The form fields of the token request; all six are always sent, empty ones as "key=".
struct AuthTokenForm {
  std::string username;
  Secret password;
  Secret refresh_token;
  std::string assertion;
  std::string assertion_type;
  std::string grant_type;
};

class AuthApi {
 public:
  explicit AuthApi(Configuration config) : config_(std::move(config)) {}
  virtual ~AuthApi() = default;
  AuthApi(const AuthApi&) = delete;
  AuthApi& operator=(const AuthApi&) = delete;

  const Configuration& configuration() const { return config_; }

  // POST /auth/token (Basic).
  virtual ApiResult<AccessToken> AuthTokenPost(const HeaderMap& headers, const AuthTokenForm& form) const;
  // POST /auth/revoke (none needed).
  virtual ApiResult<Empty> AuthRevokePost(const HeaderMap& headers, const std::string& token) const;

 private:
  Configuration config_;
};

}  // namespace quork::backend
