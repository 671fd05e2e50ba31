#include "frame/unicode.h"

#include <gtest/gtest.h>

namespace quork::unicode {
namespace {

TEST(UnicodeTest, ToLowerMapsEveryScript) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ÄRGER@Example.COM", "ärger@example.com"},
      {"ΣΟΦΙΑ Ωμέγα", "σοφια ωμέγα"},
      {"ПРИВЕТ", "привет"},
      {"İSTANBUL", "istanbul"},  // the simple mapping: one character for one
      {"+49 170 1234567", "+49 170 1234567"},
      {"bad \xff byte", "bad \xff byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(UnicodeTest, TrimSpaceRemovesEveryKindOfSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\r\nTeam\v\f ", "Team"},
      {"\u00a0\u00a0\u00a0", ""},                      // no-break spaces only
      {"\u3000Team\u2003A\u202f\u205f", "Team\u2003A"},  // inner spaces stay
      {"\u0085x\u2028\u2029", "x"},
      {"\u200bx", "\u200bx"},  // a zero-width space is no white space
      {"\xa0x\xc2", "\xa0x\xc2"},  // broken sequences are no space
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quork::unicode
