// The HTTP transport of backend calls (libcurl underneath).
//
// A Transport is an immutable value: how to reach the network (directly, through an HTTP(S) proxy with
// optional basic authorisation, or through a SOCKS5 proxy with optional RFC 1929 authentication) plus
// a pool of open connections shared by every request sent through it. A CancelScope aborts every
// request running under it. Send() performs one HTTP exchange.
//
// Fixed for every exchange: TLS peer and host checks on, against the system's certificate store or the
// file/folder named by SSL_CERT_FILE / SSL_CERT_DIR when set (also for an HTTPS proxy); HTTP and HTTPS
// only; no cookies kept; redirects not followed unless the request asks for it; proxy settings of the
// environment never consulted; a connect time-out and a low-speed limit (see transport.cpp).
//
// Failures are errors whose texts carry the markers the error mapping looks for: "no such host" (name
// resolution of host or proxy), "timed out", "context canceled" (cancelled scope), "Proxy Authentication
// Required" (a proxy refusing a CONNECT tunnel with 407), "connection forbidden" (a CONNECT refused with
// 403, a SOCKS5 "not allowed by ruleset" reply). A status that a proxy answers to a forwarded plain-HTTP
// request is a response like any other.
//
// Thread-safety: Transport and CancelScope are safe to share between threads; Send() may run on many
// threads at once on the same transport and scope.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/error.h"
#include "frame/secret.h"

namespace quork::backend {

// HTTP header fields in the order received; names compare without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  // The first value of the field, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The standard reason phrase of a status ("Not Found"), or the empty text.
std::string_view StatusText(int code);

struct ProxySettings {
  enum class Type { kNone, kHttp, kHttps, kSocks5 };
  Type type = Type::kNone;
  // kHttp/kHttps: the proxy's host and port, reached over plain TCP or over TLS. Targets reached over
  // TLS go through a CONNECT tunnel; plain HTTP requests are forwarded.
  // kSocks5: the SOCKS5 server; host names of targets are resolved by the server.
  std::string host;
  int port = 0;
  // Sent as basic proxy authorisation (HTTP) or RFC 1929 user name/password (SOCKS5) when either is set.
  // Taken as they are, without percent-decoding. Never logged.
  std::string username;
  std::string password;
};

// A cancellation scope: once cancelled, every exchange running under it ends at once with a
// "context canceled" error, and every later exchange under it fails the same way.
class CancelScope {
 public:
  CancelScope() = default;
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  void Cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Used by Send(): wakes a waiting exchange on Cancel().
  class Waiter {
   public:
    virtual ~Waiter() = default;
    virtual void Wake() = 0;
  };
  void Attach(Waiter* waiter) const;
  void Detach(Waiter* waiter) const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  mutable std::vector<Waiter*> waiters_;  // guarded by mu_
};

// One HTTP request.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given (names as written), in order. Libcurl adds Host and Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  Secret body;  // sent when non-empty or when the method is POST/PUT/PATCH; wiped when the request goes
  bool follow_redirects = false;
};

// The head of an HTTP response.
struct HttpResponseHead {
  int status_code = 0;
  std::string status;  // "200 OK": code and reason phrase (the standard phrase when the server sent none)
  std::string proto;   // "HTTP/1.1", "HTTP/2"
  Headers headers;     // names as the server wrote them
};

struct HttpResponse : HttpResponseHead {
  std::string body;  // empty when the body went to a BodySink
};

// Receives a response as it arrives. OnHead is called once (for the final response), then OnData for
// each piece of the body. An error from either aborts the exchange, and Send() returns that error.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Status OnHead(const HttpResponseHead& head) = 0;
  virtual Status OnData(std::string_view data) = 0;
};

// How long an answer may send nothing before its exchange fails as timed out,
// unless the build says otherwise (the environment's backend defaults).
inline constexpr std::chrono::seconds kDefaultStallLimit{30};

class Transport {
 public:
  // A transport that connects straight to the targets; an answer that sends
  // nothing for `stall_limit` fails its exchange ("... timed out").
  static std::shared_ptr<const Transport> Direct(std::chrono::seconds stall_limit = kDefaultStallLimit);
  // A transport through the given proxy (kNone gives a direct one).
  static std::shared_ptr<const Transport> WithProxy(ProxySettings proxy,
                                                    std::chrono::seconds stall_limit = kDefaultStallLimit);

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const ProxySettings& proxy() const { return proxy_; }
  std::chrono::seconds stall_limit() const { return stall_limit_; }

  // Performs one exchange under `scope`. Without a sink the whole body is read into the response;
  // with one, the body goes to the sink and the returned response has an empty body. Returns an error
  // when no complete response arrived (see the top of this file for the texts).
  Result<HttpResponse> Send(const HttpRequest& request, const CancelScope& scope, BodySink* sink = nullptr) const;

 private:
  struct Pool;
  Transport(ProxySettings proxy, std::chrono::seconds stall_limit);
  ProxySettings proxy_;
  std::chrono::seconds stall_limit_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace quork::backend
