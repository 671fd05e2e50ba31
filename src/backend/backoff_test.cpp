/*
 * Checks Backoff for its number of calls and waits, the length of each wait, and its log lines.
 * Script plays a fixed list of failures and counts the calls, while an injected sleeper replaces
 * real sleeping, so the tests run without delay. The wait lengths become exact by also replacing
 * the random source with its lowest or highest draw.
 */
#include "backend/backoff.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "frame/log.h"

namespace quork::backend {
namespace {

using std::chrono::milliseconds;

// A function failing with the given errors in turn, then succeeding.
struct Script {
  std::vector<Error> failures;
  int calls = 0;
  // The returned function captures this, so the Script must outlive it; the call count is read
  // from the same object afterwards.
  std::function<Status()> fn() {
    return [this]() -> Status {
      const int i = calls++;
      if (i < static_cast<int>(failures.size())) return std::unexpected(failures[i]);
      return {};
    };
  }
};

TEST(BackoffTest, StopsAndWaitsAsConfigured) {
  struct Case {
    const char* name;
    std::vector<Error> failures;
    std::vector<BackoffOption> options;
    int want_calls;
    size_t want_waits;
    bool want_ok;
  };
  const Error boom("boom");
  // The two not-found rows cover both ways an error counts as such: a wrapped ErrNotFound, and
  // plain text in a different letter case.
  const Case cases[] = {
      {"first call succeeds", {}, {}, 1, 0, true},
      {"second call succeeds after one wait", {boom}, {}, 2, 1, true},
      {"three failures, a wait after each", {boom, boom, boom}, {}, 3, 3, false},
      {"more attempts", {boom, boom, boom}, {MaxAttempts(5)}, 4, 3, true},
      {"text stops at once", {Error("a conflict here"), boom}, {NoRetryOnErrorContains("conflict")}, 1, 0, false},
      {"other text retried", {boom}, {NoRetryOnErrorContains("conflict")}, 2, 1, true},
      {"not found stops at once", {ErrNotFound().Wrap("get key")}, {NoRetryOnNotFound()}, 1, 0, false},
      {"not found by text stops", {Error("key Not Found")}, {NoRetryOnNotFound()}, 1, 0, false},
      {"not found retried without the option", {ErrNotFound()}, {}, 2, 1, true},
  };
  for (const Case& c : cases) {
    Script script{c.failures};
    std::vector<milliseconds> waits;
    std::vector<BackoffOption> options = c.options;
    // Added after the case's own options, so this sleeper is the one that takes effect.
    options.push_back(WithSleeper([&](milliseconds d) { waits.push_back(d); }));
    Status s = Backoff(script.fn(), options);
    EXPECT_EQ(s.has_value(), c.want_ok) << c.name;
    EXPECT_EQ(script.calls, c.want_calls) << c.name;
    EXPECT_EQ(waits.size(), c.want_waits) << c.name;
    if (!c.want_ok) {
      // Each call of a failing case used up one failure, so the last error returned is at calls -
      // 1.
      EXPECT_TRUE(s.error().SameAs(c.failures[script.calls - 1])) << c.name << ": last error returned";
    }
  }
}

TEST(BackoffTest, WaitIsHalfOfTheGrownWaitPlusJitterBelowHalf) {
  struct Case {
    std::vector<BackoffOption> options;
    int attempts;
    std::vector<int64_t> low;   // the draw giving 0
    std::vector<int64_t> high;  // the draw giving half - 1
  };
  // In the first row, attempt 2 grows 100 to 400, so half is 200 and the draws 0 and 199 give 200
  // and 399. In the last row the halves are 0 and 1; a draw from a range of one can only be 0, so
  // low and high agree.
  const Case cases[] = {
      {{}, 3, {50, 100, 200}, {99, 199, 399}},
      {{MaxAttempts(6)}, 6, {50, 100, 200, 400, 800, 1000}, {99, 199, 399, 799, 1599, 1999}},
      {{MaxAttempts(2), BaseWait(milliseconds(1000)), MaxWait(milliseconds(1500))}, 2, {500, 750}, {999, 1499}},
      // A half of zero leaves nothing to draw from.
      {{MaxAttempts(2), BaseWait(milliseconds(1))}, 2, {0, 1}, {0, 1}},
  };
  for (const Case& c : cases) {
    for (bool high : {false, true}) {
      std::vector<int64_t> waits;
      std::vector<BackoffOption> options = c.options;
      options.push_back(WithSleeper([&](milliseconds d) { waits.push_back(d.count()); }));
      options.push_back(WithRandom([&](int64_t n) { return high ? n - 1 : 0; }));
      // As many failures as attempts, so the script never reaches success and there is one wait
      // per attempt.
      Script script{std::vector<Error>(static_cast<size_t>(c.attempts), Error("x"))};
      EXPECT_FALSE(Backoff(script.fn(), options));
      EXPECT_EQ(waits, high ? c.high : c.low);
    }
  }
}

TEST(BackoffTest, LogOptionsWriteOneLinePerFailureWithCallerAndContext) {
  std::vector<nlohmann::json> lines;
  log::SetContextFields({"user_id"});
  log::SetSink([&](std::string_view line) { lines.push_back(nlohmann::json::parse(line)); });
  Context ctx;
  ctx.Set("user_id", "uid:7");
  Script script{{Error("first"), Error("second")}};
  // Must stay directly above the Backoff call: the defaulted caller argument records the line of
  // that call, and the expected messages are built from this number.
  const int line = __LINE__ + 1;
  Status s = Backoff(script.fn(), {LogWarnings(), LogContext(&ctx), WithSleeper([](milliseconds) {})});
  // Fails once without a log option; the count of two lines below shows that it wrote nothing.
  Script quiet{{Error("unlogged")}};
  Status q = Backoff(quiet.fn(), {WithSleeper([](milliseconds) {})});
  // Reset before the ASSERTs, which return from the test on failure; the sink refers to the local
  // lines and must not stay installed after them.
  log::SetSink({});
  log::SetContextFields({});
  ASSERT_TRUE(s);
  ASSERT_TRUE(q);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "warning");
  EXPECT_EQ(lines[0]["msg"], fmt::format("Retry attempt: 0 Caller: backoff_test.cpp:{} Error: first", line));
  EXPECT_EQ(lines[1]["msg"], fmt::format("Retry attempt: 1 Caller: backoff_test.cpp:{} Error: second", line));
  EXPECT_EQ(lines[0]["user_id"], "uid:7");
}

}  // namespace
}  // namespace quork::backend
