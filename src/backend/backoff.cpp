/*
 * Runs a function repeatedly until it succeeds, an error rules out a retry, or the attempts are
 * used up. Each option is a closure that changes one field of a BackoffOptions; Backoff applies
 * them to fresh defaults, then alternates between calling and waiting. BackoffHalfWait supplies
 * the fixed part of each wait, and a random draw supplies the rest.
 */
#include "backend/backoff.h"

#include <algorithm>
#include <random>
#include <thread>

#include "frame/log.h"

namespace quork::backend {

BackoffOption MaxAttempts(int attempts) {
  return [attempts](BackoffOptions& o) { o.max_attempts = attempts; };
}
BackoffOption BaseWait(std::chrono::milliseconds wait) {
  return [wait](BackoffOptions& o) { o.base_wait = wait; };
}
BackoffOption MaxWait(std::chrono::milliseconds wait) {
  return [wait](BackoffOptions& o) { o.max_wait = wait; };
}
BackoffOption NoRetryOnNotFound() {
  return [](BackoffOptions& o) { o.no_retry_on_not_found = true; };
}
BackoffOption NoRetryOnErrorContains(std::string text) {
  return [text = std::move(text)](BackoffOptions& o) { o.no_retry_on_text = text; };
}
BackoffOption LogErrors() {
  return [](BackoffOptions& o) { o.log_as_error = true; };
}
BackoffOption LogWarnings() {
  return [](BackoffOptions& o) { o.log_as_warning = true; };
}
// Only the pointer is captured, unlike the text and callables of the other options, which the
// closures own.
BackoffOption LogContext(const Context* ctx) {
  return [ctx](BackoffOptions& o) { o.log_context = ctx; };
}
BackoffOption WithSleeper(Sleeper sleep) {
  return [sleep = std::move(sleep)](BackoffOptions& o) { o.sleep = sleep; };
}
BackoffOption WithRandom(RandomSource random) {
  return [random = std::move(random)](BackoffOptions& o) { o.random = random; };
}

std::chrono::milliseconds BackoffHalfWait(const BackoffOptions& options, int attempt) {
  // 2^attempt * base, computed so that a large attempt number cannot overflow.
  int64_t grown = options.base_wait.count();
  const int64_t cap = options.max_wait.count();
  // Stopping at the cap keeps the doubling small. With base 100, cap 2000 and attempt 5, grown
  // goes 100, 200, 400, 800, 1600, 3200; the cap then makes it 2000 and the half 1000.
  for (int i = 0; i < attempt && grown < cap; ++i) grown *= 2;
  grown = std::min(grown, cap);
  return std::chrono::milliseconds(std::max<int64_t>(grown, 0) / 2);
}

namespace {

int64_t DefaultRandom(int64_t n) {
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n - 1)(generator);
}

}  // namespace

Status Backoff(const std::function<Status()>& fn, const std::vector<BackoffOption>& options,
               std::source_location caller) {
  BackoffOptions o;
  // Applied in list order, so a later option overrides an earlier one for the same field.
  for (const BackoffOption& apply : options) apply(o);

  // Starts as success, which is what a max_attempts of zero or less returns without calling fn.
  Status last;
  for (int attempt = 0; attempt < o.max_attempts; ++attempt) {
    last = fn();
    if (last) return last;
    const Error& err = last.error();
    // Both checks come before the logging and the wait, so an error that ends the loop here leaves
    // no retry line.
    if (o.no_retry_on_not_found && IsNotFoundError(err)) return last;
    if (!o.no_retry_on_text.empty() && err.text().find(o.no_retry_on_text) != std::string::npos) return last;

    if (o.log_as_error) {
      log::Errorf(o.log_context, "Retry attempt: {} Caller: {} Error: {}", attempt, log::CallerText(caller), err);
    }
    if (o.log_as_warning) {
      log::Warningf(o.log_context, "Retry attempt: {} Caller: {} Error: {}", attempt, log::CallerText(caller),
                    err);
    }

    const std::chrono::milliseconds half = BackoffHalfWait(o, attempt);
    // A half of zero (a base wait under 2 ms) leaves no range to draw from: wait nothing extra.
    const int64_t r = half.count() > 0 ? (o.random ? o.random(half.count()) : DefaultRandom(half.count())) : 0;
    // For attempt 0 with the defaults, half is 50 and r is 0 to 49, giving 50 to 99 ms.
    const std::chrono::milliseconds wait = half + std::chrono::milliseconds(r);
    if (o.sleep) {
      o.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  return last;
}

}  // namespace quork::backend
