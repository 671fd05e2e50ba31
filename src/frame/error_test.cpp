/*
 * Checks how an error's text, root and kinds hold up as it is wrapped, combined and traced, and
 * that a log line names the place that wrote it. The error tests build roots from plain text,
 * service records or shared values, add phrases, then question the outermost error. The log test
 * replaces the process-wide sink and puts the default back before it ends.
 */
#include "frame/error.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "frame/log.h"

namespace quork {
namespace {

TEST(ErrorTest, WrapKeepsRootAndText) {
  Error root = NewSimpleServiceError(3000, "key backup not found");
  // Each Wrap puts its phrase in front of the text so far, so the last one applied reads first,
  // while the code and the root's JSON still come from the innermost record.
  Error outer = root.Wrap("cannot get keyring").Wrap("cannot do it");
  EXPECT_EQ(outer.text(), "cannot do it: cannot get keyring: Code: [3000] SubCode: [0] Message: [key backup not found]");
  EXPECT_EQ(outer.Code(), 3000);
  EXPECT_EQ(outer.RootJson().dump(), R"({"Code":3000,"Subcode":0,"Message":"key backup not found","Details":null})");
}

TEST(ErrorTest, SharedValuesCompareByIdentity) {
  Error wrapped = ErrForbidden().Wrap("cannot list");
  EXPECT_TRUE(wrapped.RootIs(ErrForbidden()));
  // Equal text is not enough for RootIs: an error built anew from "forbidden" is a different root
  // from the shared value.
  EXPECT_FALSE(Error("forbidden").RootIs(ErrForbidden()));
  EXPECT_TRUE(IsNotFoundError(Error("secret Not Found in keyring").Wrap("x")));
  EXPECT_TRUE(IsNotFoundError(ErrNotFound()));
  EXPECT_FALSE(IsNotFoundError(Error("forbidden")));
}

TEST(ErrorTest, KindsAreFixedAtTheRootAndKeptByWrapping) {
  constexpr auto kNone = ErrorKind::kNoConnection;
  constexpr auto kMissing = ErrorKind::kNotFound;
  constexpr auto kPass = ErrorKind::kAuthenticationFailed;
  constexpr auto kForbid = ErrorKind::kForbidden;
  struct Case {
    const char* text;
    std::vector<ErrorKind> kinds;
  };
  // The near misses pin the matching rules: "authentication failed" counts only as the whole text,
  // since a word before or after it gives no kind, while "lookup timeout: entry not found" carries
  // two kinds at once.
  const Case cases[] = {
      {"dial tcp: lookup api.example: no such host", {kNone}},
      {"Get x: timeout awaiting headers", {kNone}},
      {"read: Connection timed out", {kNone}},
      {"context canceled", {kNone}},
      {"CONNECT tunnel failed: Proxy Authentication Required", {kNone}},
      {"socks connect: connection forbidden", {kNone}},
      {"Operation Timed Out", {}},  // the markers' letter case counts
      {"proxy authentication required", {}},
      {"authentication failed", {kPass}},
      {"authentication failed twice", {}},
      {"message authentication failed", {}},
      {"secret Not Found in keyring", {kMissing}},
      {"lookup timeout: entry not found", {kNone, kMissing}},
      {"forbidden", {}},  // only ErrForbidden() is forbidden
      {"boom", {}},
  };
  for (const Case& c : cases) {
    // The added phrase holds the marker "timeout" on purpose: "boom" must still have no kind after
    // it, which shows that only the root's text is read.
    for (const Error& err : {Error(c.text), Error(c.text).Wrap("cannot do it").Wrap("timeout in the phrase")}) {
      for (ErrorKind kind : {kNone, kMissing, kPass, kForbid}) {
        const bool want = std::find(c.kinds.begin(), c.kinds.end(), kind) != c.kinds.end();
        EXPECT_EQ(err.Is(kind), want) << c.text << " kind " << static_cast<int>(kind);
      }
    }
  }
  // Given kinds add to the text's; coded records are read like texts.
  EXPECT_TRUE(Error(kNone, "the download did not complete").Is(kNone));
  EXPECT_TRUE(NewSimpleServiceError(3000, "backend timeout").Is(kNone));
  EXPECT_TRUE(records::NotFoundError().Is(kMissing));
  EXPECT_TRUE(ErrForbidden().Wrap("x").Is(kForbid));
  EXPECT_TRUE(ErrNotFound().Is(kMissing));

  Error combined = CombinedError({Error("export cancelled"), Error("GET x: timed out").Wrap("cannot list")});
  EXPECT_EQ(combined.text(), "[0] export cancelled [1] cannot list: GET x: timed out");
  EXPECT_TRUE(combined.Is(kNone));
  EXPECT_EQ(combined.cause(), nullptr);
  // Unlike the connection kind above, the forbidden kind does not pass from a member to the
  // combination.
  EXPECT_FALSE(CombinedError({ErrForbidden()}).Is(kForbid));
}

TEST(ErrorTest, TraceNamesEveryLink) {
  Error e = Error("inner").Wrap("outer");
  std::string trace = e.TraceText();
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(trace.rfind("outer: inner\n", 0), 0u);
  EXPECT_NE(trace.find("error_test.cpp"), std::string::npos);
}

TEST(LogTest, FormatCompilesWithLocation) {
  std::string captured;
  log::SetSink([&](std::string_view line) { captured += line; });
  log::Warningf(nullptr, "value {} and {}", 1, std::string("two"));
  // The sink refers to the local string, so it has to go before the test returns.
  log::SetSink({});
  EXPECT_NE(captured.find("\"msg\":\"value 1 and two\""), std::string::npos);
  EXPECT_NE(captured.find("error_test.cpp"), std::string::npos);
}

}  // namespace
}  // namespace quork
