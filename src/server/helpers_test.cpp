/*
 * Checks the helpers against fixed inputs and exact expected texts, including the full wording of
 * the date errors. The date cases run in two tables, one for values that parse and one for those
 * that must fail, and parsed times are compared in their RFC3339Nano form. GetCaller is the
 * exception: what it should return depends on whether the platform's frames have source lines.
 */
#include "server/helpers.h"

#include <gtest/gtest.h>

#include "frame/stack.h"

namespace quork {
namespace {

TEST(HelpersTest, GetCallerNamesTheCallingLine) {
  int line = __LINE__ + 1;
  // This call has to stay directly below the line that computes __LINE__ + 1, or the expected
  // number no longer fits.
  std::string here = GetCaller(0);
  // Where frames have no source lines (Windows), the caller is unknown.
  EXPECT_EQ(here, internal::FramesHaveSourceLines() ? "helpers_test.cpp:" + std::to_string(line) : "???:0");
  // Far more frames than the stack has, so the count runs out.
  EXPECT_EQ(GetCaller(100000), "???:0");
  EXPECT_EQ(GetCaller(-1), "???:0");
}

TEST(HelpersTest, SortHeaderKeysByByteValue) {
  http::Headers h;
  h.emplace("x-tavernix-date", "1");
  h.emplace("Content-Type", "2");
  h.emplace("X-Tavernix-Date", "3");
  h.emplace("Authorization", "4");
  h.emplace("accept", "5");
  h.emplace("accept", "6");
  // Upper-case letters come before lower-case ones in byte order, and the name "accept" appears
  // once although it was added twice.
  EXPECT_EQ(SortHeaderKeys(h), (std::vector<std::string>{"Authorization", "Content-Type", "X-Tavernix-Date",
                                                        "accept", "x-tavernix-date"}));
  EXPECT_TRUE(SortHeaderKeys({}).empty());
}

TEST(HelpersTest, IndentedJsonUsesFourBlanks) {
  EXPECT_EQ(IndentedJSON(nlohmann::json{{"a", {1, 2}}}), "{\n    \"a\": [\n        1,\n        2\n    ]\n}");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = "x";
  EXPECT_EQ(IndentedJSON(o), "{\n    \"z\": 1,\n    \"a\": \"x\"\n}");
  // A lone 0xFF byte is not valid UTF-8; it comes out as the three bytes of U+FFFD and does not
  // empty the result.
  EXPECT_EQ(IndentedJSON(nlohmann::json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

TEST(HelpersTest, BasicAuthHeader) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{"QuorkWorkStewardProduction1.0", "secret"}, "Basic UXVvcmtXb3JrU3Rld2FyZFByb2R1Y3Rpb24xLjA6c2VjcmV0"},
      {{"user", "pass", "ignored"}, "Basic dXNlcjpwYXNz"},
      {{"only-user"}, "Basic Og=="},
      {{}, "Basic Og=="},
  };
  // Only the first two elements count, so "ignored" leaves no trace. A lone user name is dropped
  // as well, which gives the same header as an empty list: the encoding of a bare colon.
  for (const Case& c : cases) {
    auto h = BasicAuth(c.in);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h["Authorization"], c.want);
  }
}

TEST(HelpersTest, GetDateForStringParsesLayouts) {
  struct Case {
    std::string value, layout, want;
  } cases[] = {
      {"Tue, 17 Jul 2018 08:29:12 GMT", std::string(kLayoutRFC1123), "2018-07-17T08:29:12Z"},
      {"Tue, 17 Jul 2018 08:29:12 UTC", std::string(kLayoutRFC1123), "2018-07-17T08:29:12Z"},
      {"Tue, 17 Jul 2018 08:29:12 +0200", std::string(kLayoutRFC1123Z), "2018-07-17T08:29:12+02:00"},
      {"2018-07-17T08:29:12.52+02:00", std::string(kLayoutRFC3339), "2018-07-17T08:29:12.52+02:00"},
      {"2018-07-17T08:29:12Z", std::string(kLayoutRFC3339), "2018-07-17T08:29:12Z"},
      {"2024-02-29_01:02:03PM", "2006-01-02_03:04:05PM", "2024-02-29T13:02:03Z"},
      {"2024-02-29_12:02:03AM", "2006-01-02_03:04:05PM", "2024-02-29T00:02:03Z"},
      {"March 5, 99 7:08:09.123", "January 2, 06 15:04:05.000", "1999-03-05T07:08:09.123Z"},
  };
  // The cases cover a fraction that the RFC 3339 layout does not mention, both AM/PM conversions
  // (01 PM to 13, 12 AM to 00), a leap day, and the two-digit year 99 read as 1999.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto t = GetDateForString(c.value, c.layout);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->RFC3339Nano(), c.want);
  }
}

TEST(HelpersTest, GetDateForStringErrors) {
  struct Case {
    std::string value, layout, want;
  } cases[] = {
      {"", std::string(kLayoutRFC1123), "Can't get date from empty string"},
      {"17 Jul 2018", std::string(kLayoutRFC1123),
       R"(parsing time "17 Jul 2018" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse "17 Jul 2018" as "Mon")"},
      {"Tue, 17 Jul 2018 08:29 GMT", std::string(kLayoutRFC1123),
       R"(parsing time "Tue, 17 Jul 2018 08:29 GMT" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse " GMT" as ":")"},
      {"Tue, 31 Feb 2018 08:29:12 GMT", std::string(kLayoutRFC1123),
       R"(parsing time "Tue, 31 Feb 2018 08:29:12 GMT": day out of range)"},
      {"Tue, 17 Jul 2018 25:29:12 GMT", std::string(kLayoutRFC1123),
       R"(parsing time "Tue, 17 Jul 2018 25:29:12 GMT": hour out of range)"},
      {"Tue, 17 Jul 2018 08:29:12 GMT and more", std::string(kLayoutRFC1123),
       R"(parsing time "Tue, 17 Jul 2018 08:29:12 GMT and more": extra text: " and more")"},
  };
  // The quoted rest shows where parsing stopped. For "08:29 GMT" the minutes are read as 29, and
  // the literal ":" before the seconds then meets " GMT". Range errors name the field and leave
  // out the layout.
  for (const Case& c : cases) {
    auto t = GetDateForString(c.value, c.layout);
    ASSERT_FALSE(t) << c.value;
    EXPECT_EQ(t.error().text(), c.want);
  }
}

}  // namespace
}  // namespace quork
