#include "crypto/base85.h"

#include <gtest/gtest.h>

#include "crypto/random.h"

namespace quork::crypto {
namespace {

struct Case {
  std::string bytes;
  std::string text;
};

TEST(Base85Test, EncodesGroupsAndShortTails) {
  const Case cases[] = {
      {"", ""},
      {"a", "VE"},
      {"abc", "VPaz"},
      {"abcd", "VPa!s"},
      {std::string(4, '\0'), "00000"},
      {std::string(1, '\0'), "00"},
      {"\xff\xff\xff\xff", "|NsC0"},
      {"abcdabc", "VPa!sVPaz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base85Encode(AsBytes(c.bytes)), c.text) << "bytes of " << c.text;
    EXPECT_EQ(ToString(Base85Decode(c.text)), c.bytes) << c.text;
  }
}

TEST(Base85Test, AlphabetUsesReplacedCharacters) {
  // Digits 62..84 are the punctuation of the alphabet, "&<>" never appear.
  Bytes all;
  for (int i = 0; i < 85 * 4; ++i) all.push_back(static_cast<uint8_t>(i * 37));
  const std::string text = Base85Encode(all);
  EXPECT_EQ(text.find_first_of("&<>\"'\\. \n"), std::string::npos);
  EXPECT_EQ(Base85Decode(text), all);
  // 84 is the last digit "~"; 0x0000003E (62) ends in "!".
  EXPECT_EQ(Base85Encode(Bytes{0, 0, 0, 62}), "0000!");
  EXPECT_EQ(Base85Encode(Bytes{0, 0, 0, 84}), "0000~");
  EXPECT_EQ(Base85Encode(Bytes{0, 0, 0, 66}), "0000,");
  EXPECT_EQ(Base85Encode(Bytes{0, 0, 0, 73}), "0000[");
  EXPECT_EQ(Base85Encode(Bytes{0, 0, 0, 75}), "0000]");
}

TEST(Base85Test, DecoderNeverFails) {
  const Case cases[] = {
      {"abcd", "VPa!sV"},        // one character left over is ignored
      {"", "V"},                 // a single character gives nothing
      {std::string(4, '\0'), "0000&"},  // outside the alphabet counts as "0"
      {std::string(4, '\0'), "   \n "},  // white space is not skipped, it is digit 0 too
      {"\x08\x78\x0e\xc4", "~~~~~"},      // 85^5-1 wraps modulo 2^32
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToString(Base85Decode(c.text)), c.bytes) << c.text;
  }
}

TEST(Base85Test, RoundTripsEveryLength) {
  for (int n = 0; n <= 40; ++n) {
    Result<Bytes> data = GetRandomBytes(n);
    ASSERT_TRUE(data);
    const std::string text = Base85Encode(*data);
    EXPECT_EQ(text.size(), static_cast<size_t>(n / 4 * 5 + (n % 4 ? n % 4 + 1 : 0)));
    EXPECT_EQ(Base85Decode(text), *data) << n;
  }
}

}  // namespace
}  // namespace quork::crypto
