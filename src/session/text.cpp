#include "session/text.h"

namespace quork::session {
namespace {

// The length of the white space character that `text` starts with, or 0.
size_t LeadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;                                                            // U+2000-200A, 2028, 2029, 202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                  // U+3000
  }
  return 0;
}

// The length of the white space character that `text` ends with, or 0.
size_t TrailingSpace(std::string_view text) {
  for (size_t len : {1u, 2u, 3u}) {
    if (text.size() >= len && LeadingSpace(text.substr(text.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quork::session
