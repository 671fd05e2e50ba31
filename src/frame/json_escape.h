// Writing JSON text the way the backend's other clients write it: <, > and &
// and the line and paragraph separators (U+2028, U+2029) as \u escapes.
// These characters only occur inside strings, so escaping them in a finished
// JSON text (or a string's dumped form) leaves its meaning as it was.
//
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quork {

// Appends `json_text` to `out` with those characters escaped. Grows `out` in
// place: a caller that holds a secret reserves the worst case (six bytes for
// each byte of `json_text`) first, so that no partial copy is left behind.
inline void AppendHtmlEscapedJson(std::string_view json_text, std::string& out) {
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json_text.size() && json_text[i + 1] == '\x80' &&
               (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9')) {
      out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace quork
