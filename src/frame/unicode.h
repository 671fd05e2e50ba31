// Unicode text rules for what users type (user names, e-mail addresses, team
// and member names), after the Unicode Character Database: simple lower-case
// mapping (from the system's tables, frame/system.h) and the White_Space
// property.
// Texts are UTF-8; a byte that is not part of a valid sequence is kept as it
// is and counts as no space.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quork::unicode {

// Every character mapped to its lower-case form ("ÄRGER" -> "ärger").
std::string ToLower(std::string_view text);

// `text` without leading and trailing white space (blanks, tabs, line
// breaks, no-break spaces, the other Unicode spaces).
std::string_view TrimSpace(std::string_view text);

// Whether `a` and `b` are equal when ASCII letters are folded to lower case
// (the JSON decoding's match of a key that differs only in letter case); other
// bytes compare as they are.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF) to `out`.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace quork::unicode
