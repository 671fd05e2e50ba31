/*
 * Requests are filtered by Route before their bodies are read: it checks Host and Origin, answers
 * launches and page files itself, and lets only /api/ requests with the session cookie and the
 * console's header go on to ApiRequest, which hands them to the Api. Spending the launch token
 * creates the cookie, and one mutex guards both, so a Server accepts one launch. Listen must come
 * before Run: it binds the socket and stores the port that Host and Origin are compared with.
 * Stop, called from another thread, ends Run.
 */
#include "admin/console/server.h"

#include <sodium.h>

#include <atomic>
#include <mutex>

#include <httplib.h>

#include "admin/console/api.h"
#include "admin/console/assets.h"
#include "admin/scrubbed.h"

namespace quork::admin::console {
namespace {

constexpr std::string_view kCookieName = "quork_console";
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
constexpr size_t kSecretBytes = 32;  // 256 bits

std::string ErrorBody(std::string_view sentence) { return nlohmann::json{{"error", sentence}}.dump(); }

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or empty.
std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = header.find(';');
    std::string_view part = header.substr(0, end);
    // Without a further ";" the rest must become empty: npos + 1 wraps to 0, and substr(0) would
    // give the same header again without end.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size test keeps part[name.size()] in range, and the "=" test rejects longer names that
    // merely start with this one. The first match wins.
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
  }
  return {};
}

// The media type of a Content-Type value, without parameters, lower case.
std::string MediaType(std::string_view value) {
  // Without a ";" find gives npos and the whole value is kept. "Application/JSON ; charset=utf-8"
  // is cut to "Application/JSON ", then trimmed and lowered to "application/json".
  std::string type(value.substr(0, value.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

}  // namespace

Secret RandomHex(size_t bytes) {
  Secret raw = Secret::Zeros(bytes);
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex also writes a terminating zero, so 32 bytes need 65 places, shrunk to 64
  // afterwards.
  Secret hex = Secret::Zeros(bytes * 2 + 1);
  sodium_bin2hex(reinterpret_cast<char*>(hex.data()), hex.size(), raw.data(), raw.size());
  hex.Shrink(bytes * 2);  // the terminating zero
  return hex;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // sodium_memcmp reads a.size() bytes of both, so the sizes must agree first. Empty texts never
  // match: a request without a cookie can't equal a cookie not yet set.
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Server::Impl {
  explicit Impl(Api& a) : api(a) {}

  Api& api;
  httplib::Server http;
  Secret token;   // the launch token; emptied once spent
  Secret cookie;  // the session cookie's value, set at launch
  std::mutex mu;  // guards token and cookie
  int port = 0;

  bool HostAllowed(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }
  bool OriginAllowed(const httplib::Request& req) const {
    // Browsers leave Origin out of ordinary navigations, so its absence must pass. The text "null"
    // counts as sent and is refused below.
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
  }

  void Launch(const httplib::Request& req, httplib::Response& res) {
    std::string given = req.get_param_value("token");
    const Scrubbed scrub_given(given);
    // Held from the comparison until the cookie is set, so of two simultaneous launches with the
    // same token the second finds it empty.
    std::lock_guard lock(mu);
    if (token.empty() || !SameSecret(given, token)) {
      res.status = 403;
      res.set_content("This launch address is not valid (it works once). Start the console again with "
                      "\"quork-admin console\".\n",
                      "text/plain; charset=utf-8");
      return;
    }
    token.Clear();
    cookie = RandomHex(kSecretBytes);
    // 303 makes the browser fetch / with GET, which takes the token out of the address shown.
    res.status = 303;
    res.set_header("Location", "/");
    res.set_header("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookieName, cookie.view()));
    res.set_header("Cache-Control", "no-store");
  }

  // The checks of an /api/ request, made on its head before its body is
  // read; false when they refused it (the answer is set).
  bool ApiAllowed(const httplib::Request& req, httplib::Response& res) {
    // Set before the checks so that refusals carry it too.
    res.set_header("Cache-Control", "no-store");
    auto refuse = [&](int status, std::string_view sentence) {
      res.status = status;
      res.set_content(ErrorBody(sentence), "application/json");
      return false;
    };
    {
      // The block frees the lock before the remaining checks. `given` is a view into `header` and
      // must not outlive it.
      std::lock_guard lock(mu);
      std::string header = req.get_header_value("Cookie");
      const Scrubbed scrub_header(header);
      const std::string_view given = CookieValue(header, kCookieName);
      if (cookie.empty() || !SameSecret(given, cookie)) {
        return refuse(401, "This page has no console session. Open the console with the address that "
                           "\"quork-admin console\" printed.");
      }
    }
    // An HTML form can't set this header, and a script of another origin needs a CORS preflight
    // first, which gets no permission here.
    if (req.get_header_value("X-Quork-Console") != "1") return refuse(403, "The request lacks the console's header.");
    const std::string length = req.get_header_value("Content-Length");
    // A chunked body has no Content-Length, so Transfer-Encoding counts as a body as well. With
    // "Content-Length: 0" and no Content-Type a request passes without a type.
    const bool has_body = (!length.empty() && length != "0") || req.has_header("Transfer-Encoding");
    if ((has_body || req.has_header("Content-Type")) &&
        MediaType(req.get_header_value("Content-Type")) != "application/json") {
      return refuse(415, "The console takes JSON bodies only (Content-Type: application/json).");
    }
    return true;
  }

  void ApiRequest(const httplib::Request& req, httplib::Response& res) {
    // The body may carry a password or passphrase: it is not kept.
    const Scrubbed body(const_cast<std::string&>(req.body));
    // Dropping four characters turns "/api/status" into "/status"; the route pattern guarantees
    // that the prefix is there.
    Reply reply = api.Handle(req.method, std::string_view(req.path).substr(4), req.body);
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, "application/json");
  }

  void File(const httplib::Request& req, httplib::Response& res) {
    const Asset* asset = req.method == "GET" || req.method == "HEAD" ? FindAsset(req.path) : nullptr;
    if (asset == nullptr) {
      res.status = 404;
      res.set_content("Not found.\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::string(asset->bytes), std::string(asset->content_type));
  }

  // Handled ends the request with the answer set here; Unhandled lets httplib read the body and
  // look for a handler. Host and Origin come first, so they also cover /launch and the page's
  // files.
  httplib::Server::HandlerResponse Route(const httplib::Request& req, httplib::Response& res) {
    if (!HostAllowed(req) || !OriginAllowed(req)) {
      res.status = 403;
      res.set_content("Forbidden.\n", "text/plain; charset=utf-8");
    } else if (req.path == "/launch") {
      if (req.method == "GET") {
        Launch(req, res);
      } else {
        res.status = 405;
      }
    } else if (req.path.starts_with("/api/")) {
      // Passed: the body is read and the request handled by ApiRequest.
      if (ApiAllowed(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    } else {
      File(req, res);
    }
    return httplib::Server::HandlerResponse::Handled;
  }
};

Server::Server(Api& api) : impl_(std::make_unique<Impl>(api)) {
  impl_->token = RandomHex(kSecretBytes);
  impl_->http.set_default_headers({
      {"Content-Security-Policy", std::string(kCsp)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  });
  // 4 << 20 is 4,194,304 bytes, or 4 MiB.
  impl_->http.set_payload_max_length(4 << 20);
  impl_->http.set_read_timeout(30, 0);
  // An idle connection is kept for 2 s: the server's stop waits for the
  // connections a browser keeps open, each until its keep-alive ends.
  impl_->http.set_keep_alive_timeout(2);
  // Head and body go out in separate writes: without this, Nagle and the
  // browser's delayed ACK hold each answer for ~40 ms.
  impl_->http.set_tcp_nodelay(true);
  // The raw pointer stays valid because the Impl it points to owns `http`, which holds these
  // handlers.
  impl_->http.set_pre_routing_handler(
      [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { return impl->Route(req, res); });
  auto api_handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->ApiRequest(req, res);
  };
  impl_->http.Get("/api/.*", api_handler);
  impl_->http.Post("/api/.*", api_handler);
}

// Stopping does not join the thread inside Run; its owner must do so before the Server is
// destroyed.
Server::~Server() { Stop(); }

Status Server::Listen(int port) {
  if (port == 0) {
    port = impl_->http.bind_to_any_port("127.0.0.1");
    if (port < 0) return Errorf("cannot listen on 127.0.0.1");
  } else if (!impl_->http.bind_to_port("127.0.0.1", port)) {
    return Errorf("cannot listen on 127.0.0.1:{} (is the port taken?)", port);
  }
  // Both copies are written before Run starts, since request threads read Impl's port without a
  // lock.
  port_ = port;
  impl_->port = port;
  return {};
}

std::string Server::LaunchAddress() const {
  // A launch on a server thread may clear the token meanwhile. After a launch the address ends in
  // "token=".
  std::lock_guard lock(impl_->mu);
  return fmt::format("http://127.0.0.1:{}/launch?token={}", port_, impl_->token.view());
}

void Server::Run() { impl_->http.listen_after_bind(); }

void Server::Stop() { impl_->http.stop(); }

}  // namespace quork::admin::console
