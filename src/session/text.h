// Small text helpers of the session and account endpoints.
#pragma once

#include <string>
#include <string_view>

#include "frame/unicode.h"

namespace quork::session {

// `text` without leading and trailing white space, by Unicode's rules
// (frame/unicode.h). Thread-safe.
inline std::string_view TrimSpace(std::string_view text) { return unicode::TrimSpace(text); }

}  // namespace quork::session
