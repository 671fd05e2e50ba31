/*
 * Answers session failures and refused input for the team handlers, and wraps the Unicode text
 * helpers.
 */
#include "teams/handler_support.h"

#include "server/respond.h"
#include "frame/unicode.h"

namespace quork::teams::internal {

std::optional<backend::HeaderMap> Headers(session::Auth& auth, http::Ctx& c) {
  Result<backend::HeaderMap> headers = auth.Get(&c.values()).Header();
  if (!headers) {
    // The answer is written here, so a caller that gets nullopt must return without writing
    // another.
    respond::AuthError(c, headers.error());
    return std::nullopt;
  }
  return std::move(*headers);
}

void AnswerInvalid(http::Ctx& c, const Error& invalid) {
  c.JSON(400, invalid.RootJson());
  c.Abort();
}

std::string Trim(std::string_view text) { return std::string(unicode::TrimSpace(text)); }

std::string Lower(std::string text) { return unicode::ToLower(text); }

}  // namespace quork::teams::internal
