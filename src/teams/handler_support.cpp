#include "teams/handler_support.h"

#include <algorithm>
#include <cctype>

#include "frame/respond.h"

namespace quork::teams::internal {

Result<backend::Json> ParseRequestJson(const std::string& body) {
  try {
    return backend::Json::parse(body);
  } catch (const backend::Json::parse_error& e) {
    return Errorf("invalid JSON: syntax error at byte {}", e.byte);
  } catch (const backend::Json::exception&) {
    return Errorf("invalid JSON");
  }
}

Error WithoutNumberValue(const Error& decode_error) {
  const std::string& text = decode_error.text();
  constexpr std::string_view kNumber = "json: cannot unmarshal number";
  if (size_t into = text.find(" into "); text.starts_with(kNumber) && into != std::string::npos) {
    return Error(std::string(kNumber) + text.substr(into));
  }
  return decode_error;
}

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
