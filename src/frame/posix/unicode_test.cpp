// The shared Unicode rules against ICU, which Linux builds carry: the same
// white space and the same valid sequences for every code point.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include "frame/unicode.h"

namespace quork::unicode {
namespace {

TEST(UnicodeIcuTest, WhiteSpaceAndLowerCaseAgreeWithIcuForEveryCodePoint) {
  int spaces = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    const std::string one(buf, static_cast<size_t>(n));
    const bool space = TrimSpace("x" + one).size() == 1;
    ASSERT_EQ(space, u_isUWhiteSpace(c) != 0) << std::hex << c;
    ASSERT_EQ(TrimSpace(one + "x").size() == 1, space) << std::hex << c;
    spaces += space;
    n = 0;
    U8_APPEND_UNSAFE(buf, n, u_tolower(c));
    ASSERT_EQ(ToLower(one), std::string(buf, static_cast<size_t>(n))) << std::hex << c;
  }
  EXPECT_EQ(spaces, 25);
}

TEST(UnicodeIcuTest, BrokenSequencesStayAsIcuSeesThem) {
  // Overlong forms, surrogates, beyond U+10FFFF, cut short, stray bytes.
  const std::string cases[] = {"\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x80",
                               "\x80",     "\xf8\x88\x80\x80\x80", "A\xc3"};
  for (const std::string& s : cases) {
    EXPECT_EQ(ToLower(s + "\u00c4"), (s == "A\xc3" ? "a\xc3" : s) + "\u00e4") << s;
    EXPECT_EQ(TrimSpace("\u00a0" + s + "\u00a0"), s);
  }
}

}  // namespace
}  // namespace quork::unicode
