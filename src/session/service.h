// The authentication service: the administrator's OAuth token pair in
// memory, refreshed shortly before it expires, the logged-in user's record,
// and the anonymous per-login id that request logs carry instead of the real
// user id.
//
// Thread-safety: one Service is shared by all request threads. The stored
// token, the current user and the anonymous id are read and replaced under
// one lock, each as a whole value; no lock is held across a backend call.
// A refreshed token is stored only while the token it refreshed is still the
// stored one: a logout or login that finished during the refresh stands, and
// of two requests that refresh at once the first answer wins.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "backend/auth_api.h"
#include "backend/codec.h"
#include "backend/records.h"
#include "frame/context.h"
#include "frame/env.h"
#include "frame/error.h"
#include "frame/secret.h"
#include "server/request_context.h"
#include "frame/time.h"
#include "session/auth.h"

namespace quork::session {

// The body of POST /login. JSON keys "Username" and "Password", matched
// without regard to letter case. Decoded with backend::Decode: anything but
// an object (or null) whose two members, when present, are strings fails;
// the error text never holds a value.
struct LoginRequest {
  static constexpr std::string_view kName = "LoginRequest";
  std::string username;
  Secret password;

  static constexpr auto Fields() {
    using backend::Member;
    return std::tuple{Member("Username", &LoginRequest::username), Member("Password", &LoginRequest::password)};
  }

  // Lower-cases the user name and, when it parses as one e-mail address
  // (display name allowed), replaces it with the bare address. Anything else
  // (user names, phone numbers) stays exactly as it came, letter case
  // included.
  void Normalize();
};

// Lower-case the text, and when it parses as one e-mail address give the
// bare address; otherwise the text unchanged. Shared by login and
// registration.
std::string NormalizeUserName(std::string_view text);

// Where the token lives. Calls are serialised by the Service.
class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  // The stored token; nullptr with no error means "none stored" for
  // providers that report it so.
  virtual Result<std::shared_ptr<const Token>> GetToken(const Context* ctx) = 0;
  // Stores `token`; nullptr clears.
  virtual Status SetToken(const Context* ctx, std::shared_ptr<const Token> token) = 0;
};

// One token in memory. GetToken with none held fails with ErrNotFound().
// Not synchronised on its own: the Service's lock guards it.
class MemoryStorageProvider final : public StorageProvider {
 public:
  Result<std::shared_ptr<const Token>> GetToken(const Context* ctx) override;
  Status SetToken(const Context* ctx, std::shared_ptr<const Token> token) override;

 private:
  std::shared_ptr<const Token> token_;
};

// The token requests. Implementations are shared by all request threads.
class Client {
 public:
  virtual ~Client() = default;
  // Password grant. 401 fails with ErrUnauthorized(); another non-2xx
  // status with "Login failed"; transport errors are returned as they are.
  virtual Result<backend::AccessToken> GetAccessToken(const Context* ctx, std::string_view username,
                                                      std::string_view password, std::string_view client_id,
                                                      std::string_view client_secret) = 0;
  // Refresh grant; answers as GetAccessToken.
  virtual Result<backend::AccessToken> GetAccessTokenWithRefreshToken(const Context* ctx,
                                                                      std::string_view refresh_token,
                                                                      std::string_view client_id,
                                                                      std::string_view client_secret) = 0;
  // Revokes `token`. Only a transport failure is an error; any status counts
  // as done.
  virtual Status RevokeToken(const Context* ctx, std::string_view token) = 0;
};

// The token client used when none was set: the backend's /auth operations
// under `api_base_url`, through `default_client` (not owned; the session
// service hands in its environment's). Defined in token_client.cpp.
std::shared_ptr<Client> NewBackendTokenClient(std::string api_base_url, backend::DefaultClient* default_client);
// The same over a given AuthApi (tests hand in one with their own settings).
std::shared_ptr<Client> NewBackendTokenClient(std::shared_ptr<const backend::AuthApi> api);

class Service final : public Auth, public http::RandomIdSource {
 public:
  // `client_id` and `client_secret` are the service's OAuth client
  // credentials; `api_base_url` is where the default token client sends its
  // requests. `env`'s clock dates the tokens; it must outlive the service.
  Service(const Env& env, std::unique_ptr<StorageProvider> storage, std::string client_id,
          std::string client_secret, std::string api_base_url);

  // Replaces the token client; meant for before first use.
  void SetClient(std::shared_ptr<Client> client);

  // Password grant; stores the answer with IssuedAt = now, replacing any
  // token without revoking it. Token client errors are returned unchanged.
  Status Login(const Context* ctx, const LoginRequest& request);

  // The session over the stored token. When IssuedAt + (Expires - 5 s) lies
  // strictly before now, refreshes first ("refreshing token" at info level);
  // a failed refresh gives a session holding its error and keeps the old
  // token. With nobody logged in: a session holding ErrNotFound().
  Session Get(const Context* ctx) override;

  // Clears the anonymous id, forgets the token and then revokes its refresh
  // token. Nobody logged in: ErrNotFound(). A revocation transport error is
  // returned after the local logout is complete. The current user stays.
  Status Logout(const Context* ctx);

  // Stores the user's record; makes a new anonymous id when there is none.
  void SetCurrentUser(const Context* ctx, backend::User user);
  // The last record stored, if any.
  std::optional<backend::User> GetCurrentUser(const Context* ctx) const;
  // "uid:anon:" followed by a version-1 UUID while someone is logged in (from
  // the first SetCurrentUser after a login to the logout); else empty.
  std::string GetRandomID() const override;

 private:
  std::shared_ptr<Client> EnsureClient();
  Time Now() const;  // UTC

  const Env& env_;
  const std::string client_id_;
  const std::string client_secret_;
  const std::string api_base_url_;

  mutable std::mutex mu_;
  std::unique_ptr<StorageProvider> storage_;   // guarded by mu_
  std::shared_ptr<Client> client_;             // guarded by mu_
  std::optional<backend::User> current_user_;  // guarded by mu_
  std::string random_id_;                      // guarded by mu_
};

// True when a token received at `issued_at` with a lifetime of
// `expires_in` seconds must be refreshed at `now`.
bool TokenDue(const Time& issued_at, int64_t expires_in, const Time& now);

}  // namespace quork::session
