// Test helper: a real HTTP server on 127.0.0.1 (cpp-httplib) on a free port, running on its own thread,
// that records every request it receives. Header-only; used by the backend tests only.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quork::backend::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // the request target as sent: path and query, escapes kept
  httplib::Headers headers;
  std::string body;
  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class LoopbackServer {
 public:
  // `server` nullptr: a plain HTTP server. `scheme` is what url() starts with.
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = nullptr, std::string scheme = "http")
      : owned_(server ? std::move(server) : std::make_unique<httplib::Server>()),
        server_(*owned_),
        scheme_(std::move(scheme)) {
    // Runs once per request, after its body was read and before the answer is written, so a request is
    // on record by the time its caller has the answer.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(SeenRequest{req.method, req.target, req.headers, req.body});
    });
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  SeenRequest last() const {
    std::lock_guard lock(mu_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }

 private:
  std::unique_ptr<httplib::Server> owned_;
  httplib::Server& server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace quork::backend::testing
