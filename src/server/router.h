// A thin router over the HTTP server: route groups with ordered middleware,
// a per-request context, aborting with a status, and buffered answers (a
// middleware may rewrite the answer after the handler ran, before anything
// is sent).
//
// Middleware and handlers have the same shape: they receive the request's
// Ctx and either answer and Abort(), or call Next() to run the rest of the
// chain (and may work on the answer afterwards). A handler that returns
// without calling Next() lets the chain continue with the next step, as in
// the common Go routers; Abort() stops it.
//
// The chain of a route is fixed when the route is mounted: the router's own
// middleware, then the group's middleware as it stands at that moment, then
// the handler. A path or method that matches no route is answered 404 with
// no middleware of any group run; its body is read and dropped, so that a
// kept connection stays usable.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/context.h"
#include "frame/error.h"

namespace quork::http {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method;
  std::string target;  // path and query exactly as received, not decoded
  std::string path;    // decoded path, without query
  std::string query;   // raw query text after '?', empty when none
  Headers headers;     // in the order received
  std::string body;
  std::string remote_addr;

  // The first value of the header `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of query parameter `name` (decoded), or "".
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

class Ctx {
 public:
  Ctx(Request& request, Response& response, const std::vector<const std::function<void(Ctx&)>*>& chain);

  Request& request() { return request_; }
  Response& response() { return response_; }
  // The request's key/value store (host, user_id, uri, ...).
  Context& values() { return values_; }
  const Context& values() const { return values_; }

  // Runs the remaining steps of the chain, then returns.
  void Next();
  // Runs no further step after the current one.
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }
  // Sets the status, clears the body, and aborts.
  void AbortWithStatus(int status);

  // Answers with a status and no body.
  void Status(int status);
  // Answers with a JSON body ("application/json; charset=utf-8").
  void JSON(int status, const nlohmann::json& body);
  void JSON(int status, const nlohmann::ordered_json& body);
  // Answers with raw bytes of the given content type.
  void Data(int status, std::string_view content_type, std::string body);

 private:
  Request& request_;
  Response& response_;
  Context values_;
  const std::vector<const std::function<void(Ctx&)>*>& chain_;
  size_t index_ = 0;
  bool aborted_ = false;
};

using HandlerFunc = std::function<void(Ctx&)>;

class Router;
class RouteGroup;

// A component that serves routes mounts them itself on the group it is given.
class EndpointExporter {
 public:
  virtual ~EndpointExporter() = default;
  virtual void ExportEndpoints(RouteGroup& group) = 0;
};

class RouteGroup {
 public:
  // Adds a middleware for routes mounted on this group from now on.
  void Use(HandlerFunc middleware);
  void GET(std::string_view relative_path, HandlerFunc handler);
  void POST(std::string_view relative_path, HandlerFunc handler);
  void Handle(std::string_view method, std::string_view relative_path, HandlerFunc handler);
  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Router& router_;
  std::string prefix_;
  std::vector<std::shared_ptr<HandlerFunc>> middleware_;
};

// The most request-body bytes the server reads: a little above the 5 MiB at
// which the channel cuts a body, so that bodies up to the cut behave as they
// always did. A longer body is answered 413 without being read.
inline constexpr size_t kDefaultBodyLimit = 5 * 1024 * 1024 + 64 * 1024;

class Router {
 public:
  // A router with its default request log (one line per request on standard
  // output) and its default recovery.
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a middleware for every route mounted from now on.
  void Use(HandlerFunc middleware);
  // Creates a group; the reference stays valid as long as the router.
  RouteGroup& Group(std::string prefix);

  // The request-body bound (kDefaultBodyLimit unless set), for bodies read
  // from the network; set before serving.
  void SetBodyLimit(size_t bytes);

  // Where the request log goes: one line per request, standard output by
  // default. An empty sink restores standard output.
  using RequestLogSink = std::function<void(std::string_view line)>;
  void SetRequestLog(RequestLogSink sink);

  // Runs one request through routing and the chain, in the calling thread,
  // and writes its request-log line. When `path` is empty it is taken from
  // `target` (decoded, without query), and `query` with it. Routes are mounted
  // during start-up; serving is thread-safe.
  Response Serve(Request request);

  // Listens on host:port and serves until Stop() or a failure. Returns the
  // failure (for example a port that cannot be bound); a Stop() is no failure.
  Status ListenAndServe(const std::string& host, int port);
  // Whether ListenAndServe could bind host:port now (its failures, same
  // texts); nothing stays bound.
  static Status CheckPort(const std::string& host, int port);
  // Binds a free port on host; returns it. Serve with ListenAfterBind().
  Result<int> BindToAnyPort(const std::string& host);
  Status ListenAfterBind();
  void Stop();

 private:
  friend class RouteGroup;
  struct Impl;
  void AddRoute(std::string method, std::string path, std::vector<std::shared_ptr<HandlerFunc>> chain);
  void WriteRequestLog(const std::string& line);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quork::http
