// URL parsing and printing in the common Go form (the same leniency, the
// same error texts and the same normalised text), for the API URL flag.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork {

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // "scheme:opaque" URLs
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string host;  // host and port exactly as written
  std::string path;  // decoded
  std::string raw_path;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;

  // The normalised text: scheme, user information, host, escaped path,
  // query, fragment.
  std::string String() const;
  // String() with a password shown as "xxxxx".
  std::string Redacted() const;
  std::string EscapedPath() const;
};

// Parses an absolute URL or a relative reference. Errors read
// "parse \"<text>\": <reason>" with reasons such as "missing protocol scheme",
// "first path segment in URL cannot contain colon", "missing ']' in host",
// "invalid port \":x\" after host", "invalid character \" \" in host name",
// "invalid URL escape \"%zz\"", "net/url: invalid control character in URL",
// "net/url: invalid userinfo".
//
// A password in `text` is shown as "xxxxx" in the error (RedactURLText).
Result<URL> ParseURL(std::string_view text);

// `text` with the password of its user information, if any, replaced by
// "xxxxx"; everything else exactly as written. Works on any text, also one
// that does not parse, so that errors and log lines about a URL never show
// its password.
std::string RedactURLText(std::string_view text);

// The host and port of a URL text, without user information
// ("http://u:p@h:1/x" -> "h:1").
std::string_view URLHostText(std::string_view text);

}  // namespace quork
