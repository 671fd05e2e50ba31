/*
 * Tests header names byte by byte with plain ASCII comparisons and rewrites valid ones in a single
 * pass over a copy.
 */
#include "frame/header_name.h"

#include <algorithm>

namespace quork {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Any other character uses up the upper-case turn: in "x-1a" the digit takes it, so the "a"
    // stays lower case.
    upper = c == '-';
  }
  return out;
}

}  // namespace quork
