/*
 * Pins down the signing and checking of UI requests from the canonical text up to the whole
 * verdict. The early tests feed fixed inputs to the text builder, the MAC and the date parser. The
 * later ones sign with SignatureHeaders, alter one thing and ask HmacValidate for its answer. The
 * clock is passed in as a fixed Time, so results do not depend on when the tests run. Refusals are
 * also checked through their log text, which LogCapture collects while it is in scope.
 */
#include "channel/hmac.h"

#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/log.h"

namespace quork::channel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Collects log lines for as long as the object lives. It installs itself as the log sink, so a
// second capture in the same scope would take over from the first.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so the object must stay where it is until the
    // destructor has removed the sink.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Clearing the sink here keeps later log calls from writing into a destroyed object.
  ~LogCapture() { log::SetSink({}); }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string all;
    // Lines are joined without a separator, which is enough for substring and emptiness checks.
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each case compares the whole text, so a missing newline or a wrong order fails as well. In the
// case without a dash, X-Tavernix-Date sorts before X-Tavernixfoo because '-' (0x2D) is a smaller
// byte than 'f' (0x66).
TEST(CanonicalRequestTest, BuildsTheTextFromMethodPathAndSignedHeaders) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::string want;
  } cases[] = {
      {"date only",
       {{"X-Tavernix-Date", "Tue, 17 Jul 2018 08:29:12 GMT"}},
       "Method: POST\nResource: /team/create\nX-Tavernix-Date: Tue, 17 Jul 2018 08:29:12 GMT\n"},
      {"lower-case names are canonicalised and sorted by their canonical form",
       {{"x-tavernix-trace", "abc"}, {"x-tavernix-date", "D"}, {"X-TAVERNIX-ALPHA", "a"}},
       "Method: POST\nResource: /team/create\nX-Tavernix-Alpha: a\nX-Tavernix-Date: D\nX-Tavernix-Trace: abc\n"},
      {"a name without dash after the prefix takes part",
       {{"X-Tavernixfoo", "1"}, {"X-Tavernix-Date", "D"}},
       "Method: POST\nResource: /team/create\nX-Tavernix-Date: D\nX-Tavernixfoo: 1\n"},
      {"only the first value of a repeated header",
       {{"X-Tavernix-Trace", "first"}, {"x-tavernix-trace", "second"}},
       "Method: POST\nResource: /team/create\nX-Tavernix-Trace: first\n"},
      {"other headers never take part",
       {{"Content-Type", "application/json"}, {"Authorization", "abc"}, {"X-Tavern", "no"}, {"Host", "h"}},
       "Method: POST\nResource: /team/create\n"},
      {"an empty value still takes part", {{"X-Tavernix", ""}}, "Method: POST\nResource: /team/create\nX-Tavernix: \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildCanonicalRequest("POST", "/team/create", c.headers).text, c.want) << c.name;
  }
  // Both headers come twice in different letter case. The first received must win, whichever
  // spelling it has.
  auto req = BuildCanonicalRequest("GET", "/x", {{"x-tavernix-date", "d1"}, {"X-Tavernix-Date", "d2"},
                                                 {"authorization", "m1"}, {"Authorization", "m2"}});
  EXPECT_EQ(req.date, "d1");
  EXPECT_EQ(req.mac, "m1");
  EXPECT_FALSE(BuildCanonicalRequest("GET", "/x", {}).date);
}

// The header names' canonical form itself is frame/header_name_test.cpp's.
TEST(CanonicalRequestTest, SignedHeaders) {
  // This name has exactly the 10 characters of the prefix, the shortest that counts; the next one
  // stops after 8.
  EXPECT_TRUE(IsSignedHeader("x-TaVeRnIx"));
  EXPECT_FALSE(IsSignedHeader("x-tavern"));
}

TEST(MacTest, IsHmacSha256InLowerCaseHex) {
  KeyBytes key{};
  // Fills the key with 00 to 1f, the bytes the known answer was computed for.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  // Known answer computed independently (Python's hmac module) for the key 00 01 ... 1f.
  EXPECT_EQ(ComputeMAC(key, "Method: POST\nResource: /session/register\nX-Tavernix-Date: Tue, 17 Jul 2018 08:29:12 GMT\n"),
            "1c1ce22814cc302da4dc287e327bbf6eca7f054bd256b3dd09c43e6371e6c20b");
}

TEST(HttpDateTest, ParsesRfc1123InGmtOrUtc) {
  const Time want = Time::FromUnix(1531816152);  // 2018-07-17T08:29:12Z
  // Letter case of day and month does not matter, and the hour may have one digit. All four
  // spellings must give the same instant.
  for (std::string_view ok : {"Tue, 17 Jul 2018 08:29:12 GMT", "Tue, 17 Jul 2018 08:29:12 UTC",
                              "tue, 17 jul 2018 08:29:12 GMT", "Tue, 17 Jul 2018 8:29:12 GMT"}) {
    auto d = ParseHTTPDate(ok);
    ASSERT_TRUE(d) << ok << ": " << d.error().text();
    EXPECT_EQ(d->time, want) << ok;
  }
  // These fail for different reasons: nothing to parse, ISO form, no zone, a numeric offset, a day
  // that does not exist, a missing comma, hour 25, and the older form with a full weekday and
  // dashes.
  for (std::string_view bad : {"", "2018-07-17T08:29:12Z", "Tue, 17 Jul 2018 08:29:12", "Tue, 17 Jul 2018 08:29:12 +0000",
                               "Tue, 31 Feb 2018 08:29:12 GMT", "Tue 17 Jul 2018 08:29:12 GMT",
                               "Tue, 17 Jul 2018 25:29:12 GMT", "Tuesday, 17-Jul-18 08:29:12 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
  EXPECT_EQ(FormatHTTPDate(want), "Tue, 17 Jul 2018 08:29:12 GMT");
  EXPECT_EQ(FormatHTTPDate(Time::FromUnix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(DateLogText(*ParseHTTPDate("Tue, 17 Jul 2018 08:29:12 GMT")), "2018-07-17 08:29:12 +0000 GMT");
}

TEST(IsDateNowTest, WindowOfThirtySecondsWithBoundsIncluded) {
  const Time now = Time::FromUnix(1531816152);
  struct Case {
    const char* name;
    std::optional<std::string> date;
    bool want;
    std::string log;
  } cases[] = {
      {"now", FormatHTTPDate(now), true, ""},
      {"exactly 30 s before", FormatHTTPDate(Time::FromUnix(now.UnixSeconds() - 30, now.Nanos())), true, ""},
      {"31 s before", FormatHTTPDate(Time::FromUnix(now.UnixSeconds() - 31)), false,
       "Date of request is invalid 2018-07-17 08:28:41 +0000 GMT"},
      {"30 s ahead", FormatHTTPDate(Time::FromUnix(now.UnixSeconds() + 30)), true, ""},
      {"31 s ahead", FormatHTTPDate(Time::FromUnix(now.UnixSeconds() + 31)), false, "Date of request is invalid"},
      {"no date", std::nullopt, false, "Authorization FAILED: Date is not set"},
      {"empty date", "", false, "Authorization FAILED: Date could not be parsed"},
      {"garbage", "yesterday", false, "Authorization FAILED: Date could not be parsed"},
  };
  // A fresh capture per case keeps one case's log lines from satisfying the next one's check.
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(IsDateNow(nullptr, c.date, now), c.want) << c.name;
    if (!c.log.empty()) {
      EXPECT_THAT(logs.All(), HasSubstr(c.log)) << c.name;
    }
    // An accepted date must leave the log empty, so ordinary requests add no noise.
    if (c.want) {
      EXPECT_EQ(logs.All(), "") << c.name;
    }
  }
  // The clock has nanoseconds: the bound is exact, not rounded to seconds.
  const Time later = Time::FromUnix(1531816152, 250000000);
  // The clock stands at 08:29:12.25, so the earliest valid date is 08:28:42.25. A date of 42.249
  // is one millisecond too old, and plain 42 is 250 milliseconds too old; rounding to whole
  // seconds would wrongly accept them.
  EXPECT_TRUE(IsDateNow(nullptr, std::string("Tue, 17 Jul 2018 08:28:42.25 GMT"), later));
  EXPECT_FALSE(IsDateNow(nullptr, std::string("Tue, 17 Jul 2018 08:28:42.249 GMT"), later));
  EXPECT_FALSE(IsDateNow(nullptr, std::string("Tue, 17 Jul 2018 08:28:42 GMT"), later));
}

TEST(HmacValidateTest, AcceptsOurSignatureAndRefusesEveryAlteration) {
  KeyBytes key{};
  key.fill(7);
  const Time now = Time::FromUnix(1531816152);
  const HeaderList extra = {{"x-tavernix-trace", "abc"}, {"Content-Type", "application/json"}};
  // Signs a path with a query, while the cases validate the bare path. The first case therefore
  // passes only if signing drops "?x=1".
  HeaderList sig = SignatureHeaders("POST", "/team/get?x=1", extra, key, now);
  // Appends to the original headers, so a repeated name added here is the second value and must
  // not change the canonical text.
  auto with = [&](HeaderList more) {
    HeaderList all = extra;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // SignatureHeaders returns the date at index 0 and Authorization at index 1; the cases below
  // rely on that order.
  const std::string mac = sig[1].second;
  std::string upper = mac;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  KeyBytes other_key = key;
  // One flipped bit, turning the first byte from 7 to 6, is enough to make a different key.
  other_key[0] ^= 1;

  struct Case {
    const char* name;
    std::string method, resource;
    HeaderList headers;
    const KeyBytes* key;
    bool want;
  } cases[] = {
      {"as signed, the query not part of the resource", "POST", "/team/get", with(sig), &key, true},
      {"upper-case MAC", "POST", "/team/get", with({sig[0], {"Authorization", upper}}), &key, false},
      {"Bearer prefix", "POST", "/team/get", with({sig[0], {"Authorization", "Bearer " + mac}}), &key, false},
      {"no MAC", "POST", "/team/get", with({sig[0]}), &key, false},
      {"other method", "GET", "/team/get", with(sig), &key, false},
      {"other path", "POST", "/team/create", with(sig), &key, false},
      {"added signed header", "POST", "/team/get", with({sig[0], sig[1], {"X-Tavernixfoo", "1"}}), &key, false},
      {"added unsigned header", "POST", "/team/get", with({sig[0], sig[1], {"Accept", "*/*"}}), &key, true},
      {"second value of a signed header", "POST", "/team/get", with({sig[0], sig[1], {"X-Tavernix-Trace", "z"}}),
       &key, true},
      {"key of an earlier run", "POST", "/team/get", with(sig), &other_key, false},
  };
  // The date stays valid throughout, so each refusal comes from the MAC step and must show that
  // step's log line.
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(HmacValidate(nullptr, c.method, c.resource, c.headers, *c.key, now), c.want) << c.name;
    const std::string all = logs.All();
    if (!c.want) {
      EXPECT_THAT(all, HasSubstr("Authorization FAILED: AuthKey: * HMAC: * RequestKey: Method: ")) << c.name;
      // Nothing in the log lets a reader sign: neither the key nor the expected MAC.
      const std::string expected =
          ComputeMAC(*c.key, BuildCanonicalRequest(c.method, c.resource, c.headers).text);
      // The expected value is computed from the altered request and the case's own key, so it is
      // the very MAC that would have been accepted.
      EXPECT_THAT(all, Not(HasSubstr(expected))) << c.name;
      EXPECT_THAT(all, Not(HasSubstr(HexEncode(*c.key)))) << c.name;
    }
  }
}

TEST(HmacValidateTest, RefusedDateSkipsTheMacCheck) {
  KeyBytes key{};
  const Time now = Time::FromUnix(1531816152);
  // The signature is correct for its own date, which is 31 seconds old. Only the date can cause
  // the refusal, and the absent "AuthKey" shows that the MAC step was not reached.
  HeaderList sig = SignatureHeaders("GET", "/x", {}, key, Time::FromUnix(now.UnixSeconds() - 31));
  LogCapture logs;
  EXPECT_FALSE(HmacValidate(nullptr, "GET", "/x", sig, key, now));
  EXPECT_THAT(logs.All(), HasSubstr("Date of request is invalid"));
  EXPECT_THAT(logs.All(), Not(HasSubstr("AuthKey")));
}

}  // namespace
}  // namespace quork::channel
