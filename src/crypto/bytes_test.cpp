#include "crypto/bytes.h"

#include <gtest/gtest.h>

#include "crypto/random.h"

namespace quork::crypto {
namespace {

// The fast decoder must give what the constant-time one gives, bytes or
// error text, for the usual texts and for every kind of odd one.
void ExpectSameDecoding(std::string_view text) {
  Result<Bytes> slow = Base64Decode(text);
  Result<Bytes> fast = Base64DecodePublic(text);
  ASSERT_EQ(slow.has_value(), fast.has_value()) << "text: " << text;
  if (slow) {
    EXPECT_EQ(*fast, *slow) << "text: " << text;
  } else {
    EXPECT_EQ(fast.error().text(), slow.error().text()) << "text: " << text;
  }
}

TEST(Base64Test, PublicDecoderAgreesWithTheConstantTimeOne) {
  const std::string_view cases[] = {
      "", "QQ==", "QUI=", "QUJD", "QUJDRA==", "AAAA", "////", "++++",
      "QR==",      // stray bits under the padding
      "QUN=",      // the same with one padding character
      "QQ",        // padding missing
      "QQ=",       // padding short
      "QQ===",     // padding too long
      "Q===",      // one character is never a byte
      "====",      // padding alone
      "=AAA",      // padding first
      "QQ==QUJD",  // data after the padding
      "QU\r\nJD",  // line breaks are skipped
      "QUJD\n",    // a line break at the end
      "QU JD",     // a space is not
      "QUJ-",      // the URL-safe alphabet is not
      "QUJ_",
      std::string_view("QU\0D", 4),  // a NUL byte
      "QUJ\xc3\xa9",                 // a non-ASCII byte
  };
  for (std::string_view text : cases) ExpectSameDecoding(text);

  for (size_t length = 0; length < 70; ++length) {
    Result<Bytes> bytes = GetRandomBytes(length);
    ASSERT_TRUE(bytes);
    const std::string text = Base64Encode(*bytes);
    ExpectSameDecoding(text);
    EXPECT_EQ(*Base64DecodePublic(text), *bytes);
    // Every single character changed to something of interest.
    for (size_t at = 0; at < text.size(); at += 7) {
      for (char c : {'=', '\n', '*', 'A', '/'}) {
        std::string changed = text;
        changed[at] = c;
        ExpectSameDecoding(changed);
      }
    }
  }
}

}  // namespace
}  // namespace quork::crypto
