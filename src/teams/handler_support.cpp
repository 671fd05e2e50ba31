#include "teams/handler_support.h"

#include <algorithm>
#include <cctype>

#include "frame/json_parse.h"
#include "frame/respond.h"

namespace quork::teams::internal {

Result<backend::Json> ParseRequestJson(const std::string& body) { return ParseJson(body); }

std::optional<backend::HeaderMap> Headers(session::Auth& auth, http::Ctx& c) {
  Result<session::HeaderMap> headers = auth.Get(&c.values()).Header();
  if (!headers) {
    respond::AuthError(c, headers.error());
    return std::nullopt;
  }
  return std::move(*headers);
}

void AnswerInvalid(http::Ctx& c, const Error& invalid) {
  c.JSON(400, invalid.RootJson());
  c.Abort();
}

std::string Trim(std::string_view text) {
  auto space = [](unsigned char ch) { return std::isspace(ch) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

}  // namespace quork::teams::internal
