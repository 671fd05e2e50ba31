/*
 * Plays the report server in tests: an HTTP server on its own thread stores and parses each
 * envelope posted to it, then answers with the status the test chose. The handler, the setters and
 * the waiting test share their state under one mutex and one condition variable. A request is
 * stored before its answer may be held back, so a test can see it arrive while the sender still
 * waits.
 */
#include "support/report_receiver.h"

#include <chrono>
#include <thread>

#include <httplib.h>

#include <fmt/format.h>

namespace quork::testing {

void ParseEnvelope(const std::string& body, ReportReceiver::Received& out) {
  size_t first = body.find('\n');
  if (first == std::string::npos) {
    out.parse_error = "no envelope header line";
    return;
  }
  size_t second = body.find('\n', first + 1);
  if (second == std::string::npos) {
    out.parse_error = "no item header line";
    return;
  }
  // Passing false as the last argument turns a failed parse into a discarded value instead of an
  // exception, hence the checks below.
  out.envelope_header = nlohmann::json::parse(body.substr(0, first), nullptr, false);
  out.item_header = nlohmann::json::parse(body.substr(first + 1, second - first - 1), nullptr, false);
  if (out.envelope_header.is_discarded() || out.item_header.is_discarded() || !out.item_header.is_object()) {
    out.parse_error = "headers are not JSON";
    return;
  }
  if (!out.item_header.contains("length") || !out.item_header["length"].is_number_unsigned()) {
    out.parse_error = "item header has no length";
    return;
  }
  size_t length = out.item_header["length"].get<size_t>();
  if (second + 1 + length > body.size()) {
    out.parse_error = "payload shorter than its length";
    return;
  }
  // The payload is cut by its stated length, not by a line feed. For {}, {"length":2} and {} on
  // three lines, second is 15 and the payload is the 2 bytes from 16.
  out.event = nlohmann::json::parse(body.substr(second + 1, length), nullptr, false);
  if (out.event.is_discarded()) out.parse_error = "payload is not JSON";
}

ReportReceiver::ReportReceiver(const std::string& host, int port)
    : host_(host), server_(std::make_unique<httplib::Server>()) {
  server_->Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
    Received r;
    r.path = req.path;
    r.auth = req.get_header_value("X-Sentry-Auth");
    r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    ParseEnvelope(req.body, r);
    std::unique_lock lock(mutex_);
    received_.push_back(std::move(r));
    // Wakes WaitFor, which shares this condition variable with held handlers; notify_all is needed
    // because both kinds of waiter may be present.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_ || closing_; });
    // Read after the wait, so an Answer call made during a hold also applies to the requests being
    // held.
    res.status = status_;
    if (!retry_after_.empty()) res.set_header("Retry-After", retry_after_);
    res.set_content(R"({"id":"ok"})", "application/json");
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port(host_);
  } else {
    port_ = server_->bind_to_port(host_, port) ? port : -1;
  }
  // A failed bind leaves port_ negative and starts no thread, which is why the destructor checks
  // joinable().
  if (port_ > 0) {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a server that is not running yet, so a receiver
    // destroyed early would wait in accept() for ever.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ReportReceiver::~ReportReceiver() {
  {
    std::lock_guard lock(mutex_);
    // Set before the server stops, so that held handlers finish; otherwise the join below could
    // wait for them without end.
    closing_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ReportReceiver::Dsn(const std::string& project) const {
  return fmt::format("http://{}:{}@{}:{}/{}", kPublicKey, kSecretKey, host_, port_, project);
}

void ReportReceiver::Answer(int status, std::string retry_after) {
  std::lock_guard lock(mutex_);
  status_ = status;
  retry_after_ = std::move(retry_after);
}

void ReportReceiver::Hold(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  changed_.notify_all();
}

std::vector<ReportReceiver::Received> ReportReceiver::All() const {
  std::lock_guard lock(mutex_);
  return received_;
}

size_t ReportReceiver::Count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

// Counts all requests since construction, not since this call, so it returns at once when n have
// already arrived.
bool ReportReceiver::WaitFor(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

}  // namespace quork::testing
