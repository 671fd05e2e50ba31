/*
 * Lower-cases one code point with ICU's simple mapping, independent of locale.
 */
#include <unicode/uchar.h>

#include "frame/system.h"

namespace quork::sys {

char32_t LowerCase(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

}  // namespace quork::sys
