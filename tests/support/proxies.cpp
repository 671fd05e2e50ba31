/*
 * Runs tinyproxy and microsocks as child processes for tests that need a real proxy. Each
 * constructor picks a free port, passes it on with the credentials and waits until the port
 * accepts, so ready() stays false when the program could not be started. The HTTP proxy's traffic
 * is known only through its log, which Process captures and Requests parses anew on each call.
 */
#include "support/proxies.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include "frame/path.h"

namespace quork::testing {

HttpProxy::HttpProxy(const std::string& user, const std::string& password) {
  port_ = FreeLoopbackPort();
  std::filesystem::path conf_path = dir_.path() / "tinyproxy.conf";
  // The temporary stream closes at the end of this statement, so the configuration is on disk
  // before the proxy reads it.
  std::ofstream(conf_path) << fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nMaxClients 50\n"
      "Allow 127.0.0.1\nBasicAuth {} {}\nDisableViaHeader Yes\n",
      port_, user, password);
  ProcessOptions po;
  // With -d tinyproxy stays in the foreground, so Process keeps hold of it and can stop it.
  po.args = {"-d", "-c", PathText(conf_path)};
  process_ = std::make_unique<Process>("/usr/sbin/tinyproxy", po);
  if (!process_->started()) process_ = std::make_unique<Process>("/usr/bin/tinyproxy", po);
  ready_ = process_->started() && WaitForPort(port_);
}

std::vector<std::string> HttpProxy::Requests() const {
  constexpr std::string_view kMarker = "Request (file descriptor";
  std::vector<std::string> out;
  const std::string log = process_->Stdout() + process_->Stderr();
  size_t at = 0;
  while ((at = log.find(kMarker, at)) != std::string::npos) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    // "Request (file descriptor 7): POST http://... HTTP/1.1"
    size_t colon = line.find("): ");
    out.push_back(colon == std::string::npos ? line : line.substr(colon + 3));
    // Resuming at the line's end gives at most one entry per log line.
    at = end;
  }
  return out;
}

size_t HttpProxy::RequestsFor(int target_port) const {
  const std::string needle = fmt::format("127.0.0.1:{}", target_port);
  size_t n = 0;
  for (const std::string& line : Requests()) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

SocksProxy::SocksProxy(const std::string& user, const std::string& password) {
  port_ = FreeLoopbackPort();
  ProcessOptions po;
  po.args = {"-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password};
  process_ = std::make_unique<Process>("/usr/bin/microsocks", po);
  ready_ = process_->started() && WaitForPort(port_);
}

}  // namespace quork::testing
