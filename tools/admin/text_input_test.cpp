#include "admin/text_input.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace quork::admin {
namespace {

TEST(ParseAuditTimeTest, FormsPeopleTypeAndWhatIsRefused) {
  // Local time one hour east of UTC (a POSIX zone: no time-zone database needed).
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved != nullptr ? saved : "";
  setenv("TZ", "XST-1", 1);
  tzset();
  const struct {
    const char* text;
    long long nanos;  // -1: refused
  } cases[] = {
      {"1709251200000000000", 1709251200000000000LL},
      {"2024-03-01T00:00:00Z", 1709251200000000000LL},
      {"2024-03-01t01:00:00+01:00", 1709251200000000000LL},
      {"2024-03-01 00:00:00z", 1709251200000000000LL},
      {"2024-03-01", 1709247600000000000LL},  // local midnight: 23:00 UTC the day before
      {"2024-02-31", -1},                     // no such day (mktime would roll it into March)
      {"2024-13-01", -1},
      {"2024-3-1", -1},
      {"yesterday", -1},
      {"99999999999999999999", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseAuditTime(c.text);
    if (c.nanos == -1) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.nanos) << c.text;
    }
  }
  if (saved != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(DecodeTextFileTest, Utf8AsItIsLegacyCodePageConvertedUtf16Refused) {
  const struct {
    std::string bytes;
    std::string text;  // empty with !ok: refused
    bool converted;
    bool ok;
  } cases[] = {
      {"Jos\xC3\xA9", "Jos\xC3\xA9", false, true},
      {"\xEF\xBB\xBFJos\xC3\xA9", "Jos\xC3\xA9", false, true},
      {"Jos\xE9 \x80 \x9F", "Jos\xC3\xA9 \xE2\x82\xAC \xC5\xB8", true, true},
      {"\xC3\x28", "\xC3\x83(", true, true},  // a broken UTF-8 sequence is no UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC", true, true},  // a surrogate is no UTF-8 either
      {"a\x81", "", false, false},               // undefined in Windows-1252
      {"\xFF\xFEj\0", "", false, false},          // UTF-16
      {"\xEF\xBB\xBF\xE9", "", false, false},     // a UTF-8 mark on other text
  };
  for (const auto& c : cases) {
    Result<DecodedText> got = DecodeTextFile(c.bytes);
    ASSERT_EQ(bool(got), c.ok) << c.bytes;
    if (!got) continue;
    EXPECT_EQ(got->text, c.text) << c.bytes;
    EXPECT_EQ(got->converted, c.converted) << c.bytes;
  }
}

}  // namespace
}  // namespace quork::admin
