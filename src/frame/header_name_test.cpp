/*
 * Runs fixed tables of names and bytes through the two header name functions, covering both
 * accepted and refused input.
 */
#include "frame/header_name.h"

#include <gtest/gtest.h>

namespace quork {
namespace {

TEST(HeaderNameTest, CanonicalKeys) {
  // "x-1a_b.c~d" shows that "_", "." and "~" are valid but start no new word; the empty name
  // passes through as empty.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-tavernix-date", "X-Tavernix-Date"},
      {"X-TAVERNIX-no-encryption", "X-Tavernix-No-Encryption"},
      {"x-tavernixfoo", "X-Tavernixfoo"},
      {"accept", "Accept"},
      {"www-authenticate", "Www-Authenticate"},
      {"x-1a_b.c~d", "X-1a_b.c~d"},
      // A name with a byte outside the token set stays as it is.
      {"bad name", "bad name"},
      {"bad:name", "bad:name"},
      {"caf\xc3\xa9-name", "caf\xc3\xa9-name"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalHeaderKey(in), out) << in;
}

TEST(HeaderNameTest, TokenCharacters) {
  for (unsigned char c : std::string_view("azAZ09!#$%&'*+-.^_`|~")) EXPECT_TRUE(IsTokenChar(c)) << c;
  for (unsigned char c : std::string_view(" \t\"(),/:;<=>?@[\\]{}\x7f")) EXPECT_FALSE(IsTokenChar(c)) << int(c);
  for (int c = 0; c < 0x20; ++c) EXPECT_FALSE(IsTokenChar(static_cast<unsigned char>(c))) << c;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int c = 0x80; c < 0x100; ++c) EXPECT_FALSE(IsTokenChar(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace quork
