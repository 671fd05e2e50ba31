// Real outbound proxies for end-to-end tests, each on a free loopback port
// and stopped by its destructor: tinyproxy (an HTTP proxy with basic
// authentication) and microsocks (SOCKS5 with user name and password).
//
// Not thread-safe: one test thread drives each proxy.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quork::testing {

class HttpProxy {
 public:
  HttpProxy(const std::string& user, const std::string& password);
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // The request lines the proxy took on, as it logged them: "CONNECT
  // 127.0.0.1:N HTTP/1.1" for a tunnel, "POST http://127.0.0.1:N/path
  // HTTP/1.1" for a forwarded plain-HTTP request.
  std::vector<std::string> Requests() const;
  // How many of them name 127.0.0.1:<target_port>.
  size_t RequestsFor(int target_port) const;

 private:
  TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Process> process_;
};

class SocksProxy {
 public:
  SocksProxy(const std::string& user, const std::string& password);
  bool ready() const { return ready_; }
  int port() const { return port_; }
  void Stop() { process_.reset(); }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Process> process_;
};

}  // namespace quork::testing
