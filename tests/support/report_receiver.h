// A loopback stand-in for the error-tracking service: accepts envelopes on
// /api/<project>/envelope/, keeps what arrived, and answers with a status the
// test chooses. It can hold answers back to play a slow or hung service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace quork::testing {

class ReportReceiver {
 public:
  static constexpr const char* kPublicKey = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kSecretKey = "fedcba9876543210fedcba9876543210";

  struct Received {
    std::string path;
    std::string auth;          // X-Sentry-Auth
    std::string content_type;
    std::string body;
    nlohmann::json envelope_header;  // null when the body did not parse
    nlohmann::json item_header;
    nlohmann::json event;
    std::string parse_error;   // empty when the envelope parsed
  };

  // Listens on host:port (port 0: any free port). Aborts the test on failure.
  explicit ReportReceiver(const std::string& host = "127.0.0.1", int port = 0);
  ~ReportReceiver();
  ReportReceiver(const ReportReceiver&) = delete;
  ReportReceiver& operator=(const ReportReceiver&) = delete;

  int port() const { return port_; }
  bool ok() const { return port_ > 0; }
  // http://<public>:<secret>@host:port/<project>
  std::string Dsn(const std::string& project = "42") const;

  // The status (and Retry-After header, when not empty) of later answers.
  void Answer(int status, std::string retry_after = "");
  // While held, requests are kept waiting without an answer.
  void Hold(bool held);

  std::vector<Received> All() const;
  size_t Count() const;
  // Waits until at least n envelopes arrived; false after the timeout.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string host_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> received_;
  int status_ = 200;
  std::string retry_after_;
  bool held_ = false;
  bool closing_ = false;
};

// Parses an envelope body into the three parts of a Received.
void ParseEnvelope(const std::string& body, ReportReceiver::Received& out);

}  // namespace quork::testing
