#include "frame/system.h"

#include <windows.h>

namespace quork::sys {

// The invariant locale's lower case, without the linguistic rules of a
// language (no Turkish dotless i), one code point at a time.
char32_t LowerCase(char32_t c) {
  // The capital I with dot above: Unicode's simple mapping is a plain i; the
  // invariant table keeps it (its lower case belongs to the languages).
  if (c == 0x130) return U'i';
  wchar_t in[2];
  int n = 1;
  if (c >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  wchar_t out[2];
  const int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 2, nullptr, nullptr, 0);
  if (got == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (got == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
  }
  return c;
}

}  // namespace quork::sys
