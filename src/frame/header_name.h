// Header names as HTTP writes them: the token characters a name may hold and
// the canonical letter case of a name ("content-type" -> "Content-Type").
// The backend transport (answers' headers, the request headers it checks)
// and the channel's request signature (the canonical request) both use these
// rules, so they agree on what a name is.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quork {

// True for a byte HTTP allows in a header name (a token character): an ASCII
// letter or digit, or one of !#$%&'*+-.^_`|~. Independent of the locale.
bool IsTokenChar(unsigned char c);

// The canonical form of a header name: the first letter and each letter after
// "-" upper case, the rest lower case ("x-tavernix-date" -> "X-Tavernix-Date").
// A name holding a byte that is not a token character is returned unchanged,
// as the HTTP server keeps it.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace quork
