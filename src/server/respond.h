// The one mapping from a handler's error to the HTTP answer. Every handler
// ends a failure with Error() or AuthError(); they choose the status, the log
// line (with the request's context fields) and the body.
//
// Error(c, err) applies the first test that holds, by the root cause's kinds
// (ErrorKind, fixed where the root was made; frame/error.h) and then its code:
//   1. kNoConnection (a text with "no such host", "timeout", "timed out",
//      "context canceled", "Proxy Authentication Required" or "connection
//      forbidden", a cancelled exchange, a download past its time limit):
//      warning "cannot do call: no connection", 504, no body;
//   2. kForbidden (ErrForbidden()): warning "cannot do call: forbidden", 403,
//      no body;
//   3. kAuthenticationFailed ("authentication failed", a wrong passphrase):
//      warning "cannot do call: passphrase is wrong", 401, the root cause as
//      JSON ({} for a plain text);
//   4. code 3000: warning "cannot do call: key backup missing", 400, JSON;
//   5. code 3001: warning "cannot do call: <err>", 404, JSON;
//   6. code 2003: warning "cannot do call: <err>", 500, JSON;
//   7. anything else: error "cannot do call: <err>", 500, no body.
// The code is that of the root cause when it is a coded record, else 0.
//
// AuthError(c, err): when the root cause is kNotFound (nobody is logged in),
// warning "no cached token found: <err>" and 401 with no body; otherwise as
// Error(c, err).
//
// BindFailed(c, err): the one answer to a request body that cannot be bound
// (not JSON, a member of the wrong type, a required member missing): error
// "Cannot bind request: <err>" (at `level`) and 400, without a body or, as `answer` asks,
// with {"error": <what failed>}. Bound(c, record) gives the record, or
// nullopt after BindFailed.
//
// All abort the chain after the handler; the channel's body middleware still
// sees (and encrypts) a non-empty body on the way out.
#pragma once

#include <optional>
#include <utility>

#include "frame/error.h"
#include "frame/log.h"
#include "server/router.h"

namespace quork::respond {

void Error(http::Ctx& c, const quork::Error& err);
void AuthError(http::Ctx& c, const quork::Error& err);

enum class BindAnswer { kNoBody, kDescribed };

// The configuration routes log the failure at warning, every other route at error.
void BindFailed(http::Ctx& c, const quork::Error& err, BindAnswer answer = BindAnswer::kNoBody,
                log::Level level = log::Level::kError);

template <typename R>
std::optional<R> Bound(http::Ctx& c, Result<R> record, BindAnswer answer = BindAnswer::kNoBody) {
  if (!record) {
    BindFailed(c, record.error(), answer);
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace quork::respond
