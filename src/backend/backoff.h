// Backoff: calls a function until it succeeds, with growing, jittered waits between failures.
//
//   Status s = Backoff([&]() -> Status { return Upload(); }, {NoRetryOnErrorContains("conflict")});
//
// Defaults: 3 attempts, base wait 100 ms, maximum wait 2000 ms. After the failed attempt n (counted from
// 0) the wait is half + r milliseconds, where grown = min(maximum, 2^n * base), half = grown / 2 (whole
// milliseconds) and r is drawn uniformly from [0, half - 1] (0 when half is 0). The wait also follows
// the last failed attempt. The loop ends early, without a wait, on an error that counts as not found
// (when NoRetryOnNotFound is given) or whose text contains the NoRetryOnErrorContains text.
//
// Thread-safety: Backoff keeps no state between calls; its waits block only the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"

namespace quork::backend {

using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Returns a number drawn uniformly from [0, n - 1]; n > 0.
using RandomSource = std::function<int64_t(int64_t n)>;

struct BackoffOptions {
  int max_attempts = 3;
  std::chrono::milliseconds base_wait{100};
  std::chrono::milliseconds max_wait{2000};
  bool no_retry_on_not_found = false;
  std::string no_retry_on_text;  // empty: off
  bool log_as_error = false;     // "Retry attempt: {} Caller: {} Error: {}" at error level
  bool log_as_warning = false;   // the same line at warning level
  const Context* log_context = nullptr;
  Sleeper sleep;          // empty: std::this_thread::sleep_for
  RandomSource random;    // empty: a thread-local generator
};

using BackoffOption = std::function<void(BackoffOptions&)>;

BackoffOption MaxAttempts(int attempts);
BackoffOption BaseWait(std::chrono::milliseconds wait);
BackoffOption MaxWait(std::chrono::milliseconds wait);
BackoffOption NoRetryOnNotFound();
BackoffOption NoRetryOnErrorContains(std::string text);
BackoffOption LogErrors();
BackoffOption LogWarnings();
// The context whose fields the retry log lines carry; it must outlive the Backoff call.
BackoffOption LogContext(const Context* ctx);
// Waits through `sleep` instead of sleeping (tests, or a caller with its own clock).
BackoffOption WithSleeper(Sleeper sleep);
BackoffOption WithRandom(RandomSource random);

// Calls `fn` as described above and returns its last error, or success. `caller` is the call site
// named by the retry log lines.
Status Backoff(const std::function<Status()>& fn, const std::vector<BackoffOption>& options = {},
               std::source_location caller = std::source_location::current());

// The fixed half of the wait after failed attempt `attempt` (from 0): min(maximum, 2^attempt * base) / 2.
std::chrono::milliseconds BackoffHalfWait(const BackoffOptions& options, int attempt);

}  // namespace quork::backend
