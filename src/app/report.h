// The error-report client: sends error and fatal log messages to an
// error-tracking service that speaks the envelope protocol, over libcurl.
//
// Report() never blocks a request thread on the network: it captures what it
// needs from the call (message, fields, user, request, the stack of the log
// call) and hands the event to one background sender through a bounded queue.
// When the queue is full the event is dropped. A fatal report waits for its
// delivery, at most Options::fatal_wait.
//
// Delivery failures are never logged (a logged error would report itself);
// the keys of the DSN are never logged or put into an error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "frame/error.h"
#include "frame/log.h"

namespace quork::report {

// The address of an error-tracking project:
// SCHEME://PUBLIC_KEY[:SECRET_KEY]@HOST[:PORT][/PATH]/PROJECT_ID.
struct Dsn {
  std::string text;        // the DSN as given (a credential)
  std::string scheme;      // "http" or "https"
  std::string public_key;
  std::string secret_key;  // may be empty
  std::string host;        // host, with ":port" when written
  std::string path;        // "" or "/prefix", without a trailing slash
  std::string project_id;  // decimal digits

  // SCHEME://HOST[:PORT][/PATH]/api/PROJECT_ID/envelope/
  std::string EnvelopeUrl() const;
  // The value of the X-Sentry-Auth header for a client called `client`.
  std::string AuthHeader(std::string_view client) const;
};

// Parses a DSN. Fails for a scheme other than http/https, a missing public
// key or host, or a project id that is not a number. The error text names
// what is wrong and never contains the keys.
Result<Dsn> ParseDsn(std::string_view text);

// The client name sent in the auth header and as User-Agent.
inline constexpr std::string_view kClientName = "quork-steward-report/1.0";

class SentryReporter final : public log::Reporter {
 public:
  struct Options {
    size_t queue_capacity = 64;                       // events waiting to be sent
    std::chrono::milliseconds fatal_wait{5000};       // bound of a fatal report's wait
    std::chrono::milliseconds send_timeout{10000};    // bound of one delivery
  };

  SentryReporter();
  explicit SentryReporter(Options options);
  // Stops the sender; events still queued are dropped.
  ~SentryReporter() override;
  SentryReporter(const SentryReporter&) = delete;
  SentryReporter& operator=(const SentryReporter&) = delete;

  // Installs the destination, the default tags `service` and `date`, and the
  // release. An empty DSN installs no destination (reports are dropped) and
  // is no error; an unusable one returns the reason and installs none.
  std::string Install(std::string_view dsn, std::string_view service, std::string_view release,
                      std::string_view date) override;

  // Queues one event (drops it when the queue is full or no destination is
  // installed). With `wait`, returns once the event was delivered or failed,
  // or after Options::fatal_wait. Thread-safe.
  void Report(const log::ReportEvent& event, bool wait) override;

  // Waits until nothing is queued or being sent, at most `timeout`. Returns
  // true when the queue drained. Thread-safe.
  bool Flush(std::chrono::milliseconds timeout);

  struct Pending;  // an event captured by Report(), sent by the worker

 private:
  void Run();

  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;     // the worker waits for events or stop
  std::condition_variable settled_;  // Flush() and fatal reports wait for progress
  std::deque<std::shared_ptr<Pending>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::shared_ptr<const Dsn> dsn_;  // null: no destination
  std::string service_;
  std::string release_;
  std::string date_;
  std::thread worker_;
};

}  // namespace quork::report
