// Small text helpers of the session and account endpoints.
#pragma once

#include <string>
#include <string_view>

namespace quork::session {

// `text` without leading and trailing white space: ASCII blanks, tabs, line
// breaks, vertical tab and form feed, and the Unicode white space characters
// (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) in UTF-8. Thread-safe.
std::string_view TrimSpace(std::string_view text);

// ASCII letters lower-cased, every other byte unchanged.
std::string AsciiLower(std::string_view text);

}  // namespace quork::session
