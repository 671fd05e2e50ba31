// The administrator's session as the other components see it.
//
// `Auth::Get` hands out a `Session`: a snapshot of the cached OAuth token
// (refreshed first when it was about to expire) or the error that stood in
// the way, for example ErrNotFound() ("not found") while nobody is logged in.
// A handler takes one session per request, asks it for the header map and
// passes that map to every backend call it makes:
//
//   session::Session s = auth.Get(&c.values());
//   Result<backend::HeaderMap> headers = s.Header();
//   if (!headers) return respond::AuthError(c, headers.error());
//
// Sessions are immutable values, cheap to copy and safe to share between
// threads. Implementations of `Auth` are shared by all request threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend/client.h"
#include "backend/records.h"
#include "frame/context.h"
#include "frame/error.h"
#include "frame/time.h"

namespace quork::session {

// The cached token pair: the backend's token answer and the moment (UTC) it
// was received. `access_token` is empty only with a faulty storage provider.
struct Token {
  std::optional<backend::AccessToken> access_token;
  Time issued_at;
};

class Session {
 public:
  // A session that yields `error` from every call.
  static Session WithError(Error error) { return Session(std::move(error)); }
  // A session over `token` (nullptr counts as a missing token).
  static Session WithToken(std::shared_ptr<const Token> token) { return Session(std::move(token)); }

  // A new map holding one entry: "Authorization" = "Bearer <access token>".
  // Fails with the session's error, or with "invalid session" when the token
  // or its answer is missing.
  Result<backend::HeaderMap> Header() const;
  // The access token alone; fails as Header() does.
  Result<std::string> Token() const;

  // The error the session holds, if any.
  const std::optional<Error>& error() const { return error_; }

 private:
  explicit Session(Error error) : error_(std::move(error)) {}
  explicit Session(std::shared_ptr<const session::Token> token) : token_(std::move(token)) {}
  // Fails with the held error or "invalid session"; else the token answer.
  Result<const backend::AccessToken*> Valid() const;

  std::optional<Error> error_;
  std::shared_ptr<const session::Token> token_;
};

// What the team, archive and attachment components depend on.
class Auth {
 public:
  virtual ~Auth() = default;
  // The current administrator's session; never throws. `ctx` carries the
  // request's log fields and may be nullptr.
  virtual Session Get(const Context* ctx) = 0;
};

}  // namespace quork::session
