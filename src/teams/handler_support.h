// Helpers shared by the handlers of the teams service: binding a request
// body, the session's header map, the 400 answer with a coded record, text
// trimming. Internal to src/teams.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/codec.h"
#include "frame/error.h"
#include "frame/log.h"
#include "server/respond.h"
#include "server/router.h"
#include "session/auth.h"

namespace quork::teams::internal {

// Decodes the body into R with the one binder (backend::Decode; request
// bodies may carry passwords and passphrases: its errors name a position or
// a member, never a value); a failure is answered by respond::BindFailed.
template <typename R>
std::optional<R> Bind(http::Ctx& c, respond::BindAnswer answer = respond::BindAnswer::kNoBody) {
  return respond::Bound(c, backend::Decode<R>(c.request().body), answer);
}

// The session's header map; a session failure is answered (AuthError) and
// gives nullopt.
std::optional<backend::HeaderMap> Headers(session::Auth& auth, http::Ctx& c);

// 400 with the coded record as the JSON body.
void AnswerInvalid(http::Ctx& c, const Error& invalid);

// Trimming and lower-casing by Unicode's rules (frame/unicode.h).
std::string Trim(std::string_view text);
std::string Lower(std::string text);

}  // namespace quork::teams::internal
