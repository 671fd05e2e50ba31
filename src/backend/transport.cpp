#include "backend/transport.h"

#include "backend/trust.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "frame/header_name.h"
#include "frame/url.h"
#include "frame/unicode.h"

namespace quork::backend {

// ---- Headers ----

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return unicode::EqualFoldAscii(f.first, name); });
  Add(std::move(name), std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (unicode::EqualFoldAscii(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return unicode::EqualFoldAscii(f.first, name); });
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// ---- CancelScope ----

void CancelScope::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  for (Waiter* w : waiters_) w->Wake();
}

void CancelScope::Attach(Waiter* waiter) const {
  std::lock_guard lock(mu_);
  waiters_.push_back(waiter);
}

void CancelScope::Detach(Waiter* waiter) const {
  std::lock_guard lock(mu_);
  std::erase(waiters_, waiter);
}

// ---- Transport ----

namespace {

// Bounds of every exchange. A backend that accepts no connection within 30 s, or that sends nothing for
// 30 s in the middle of an answer, would otherwise hold the UI request's thread for ever; a low-speed
// limit rather than a total time limit keeps long downloads and streams that are still moving alive.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedLimitBytes = 1;
// Idle connection slots kept per transport; slots beyond this are closed when released.
constexpr size_t kMaxIdleSlots = 32;
// Receive buffer of streamed answers (archive message lists, attachments): libcurl reads and hands on up
// to this much at once instead of its default 16 KiB, a sixteenth of the system calls and callbacks.
constexpr long kStreamReceiveBuffer = 512 * 1024;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// One multi handle with its easy handle. The multi handle owns the connection cache, so keeping the
// slot between requests keeps its connections open for the next request that takes it.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

std::string CurlMethodWord(std::string_view method) {
  // "POST" -> "Post", as error texts name the call.
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out += i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// A host name (letters, digits, "-", "_", ".", or any byte of a non-ASCII name) or an IP address, IPv6
// with or without brackets. Nothing that a URL parser could read as another part of the URL.
bool IsHostText(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  bool ipv6 = host.find(':') != std::string_view::npos;
  for (unsigned char c : host) {
    bool ok = ipv6 ? (std::isxdigit(c) || c == ':' || c == '.')
                   : (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c >= 0x80);
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> ProxyAddress(const ProxySettings& proxy) {
  if (!IsHostText(proxy.host)) return std::nullopt;
  std::string_view scheme = proxy.type == ProxySettings::Type::kHttp    ? "http"
                            : proxy.type == ProxySettings::Type::kHttps ? "https"
                                                                        : "socks5h";
  bool ipv6 = proxy.host.find(':') != std::string::npos && proxy.host.front() != '[';
  return fmt::format("{}://{}{}{}:{}", scheme, ipv6 ? "[" : "", proxy.host, ipv6 ? "]" : "", proxy.port);
}

const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

struct Exchange : CancelScope::Waiter {
  CURLM* multi = nullptr;
  void Wake() override { curl_multi_wakeup(multi); }

  BodySink* sink = nullptr;
  HttpResponse response;
  bool head_delivered = false;
  bool in_head = false;
  std::optional<Error> sink_error;

  Status DeliverHead() {
    if (head_delivered) return {};
    head_delivered = true;
    if (sink) return sink->OnHead(response);
    return {};
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response head (an interim 1xx, or the next hop of a followed redirect).
      HttpResponse& r = self->response;
      r.headers = Headers();
      const size_t sp1 = line.find(' ');
      r.proto = std::string(line.substr(0, sp1));
      std::string_view rest = sp1 == std::string_view::npos ? std::string_view() : line.substr(sp1 + 1);
      const size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
      while (!reason.empty() && reason.back() == ' ') reason.remove_suffix(1);
      r.status_code = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        r.status_code = r.status_code * 10 + (c - '0');
      }
      if (reason.empty()) reason = StatusText(r.status_code);
      r.status = reason.empty() ? std::string(code) : fmt::format("{} {}", code, reason);
      self->in_head = true;
      return size * n;
    }
    if (line.empty()) {
      self->in_head = false;
      return size * n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && self->in_head) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      self->response.headers.Add(CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const size_t total = size * n;
    if (Status s = self->DeliverHead(); !s) {
      self->sink_error = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
    if (self->sink) {
      if (Status s = self->sink->OnData(std::string_view(data, total)); !s) {
        self->sink_error = s.error();
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      self->response.body.append(data, total);
    }
    return total;
  }
};

// A line break in a header (a token from an answer, a caller's value) would let it add headers of its own.
Status CheckHeaders(const std::string& call, const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); })) {
      return Errorf("{}: invalid header field name \"{}\"", call, name);
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Errorf("{}: invalid header field value for \"{}\"", call, name);
    }
  }
  return {};
}

// What every exchange sets: protocols, timeouts, certificate checks and trust.
void SetCommonOptions(CURL* easy, const HttpRequest& request, BodySink* sink, char* errbuf,
                      std::chrono::seconds stall_limit) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Path values are escaped by the caller; "." and ".." segments must reach the server as sent.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_limit.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (sink != nullptr) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kStreamReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  UseSystemTrust(easy);
  // Libcurl does not read the OpenSSL variables itself; honour them so that a corporate or test
  // authority can be trusted without turning checks off.
  if (const char* file = EnvOrNull("SSL_CERT_FILE")) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = EnvOrNull("SSL_CERT_DIR")) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, dir);
  }
}

// The proxy, or none (and no proxy from the environment). `address` is the
// proxy URL of our making (ProxyAddress) and outlives the exchange.
void SetProxy(CURL* easy, const ProxySettings& proxy, const std::string& address) {
  switch (proxy.type) {
    case ProxySettings::Type::kNone:
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      break;
    case ProxySettings::Type::kHttp:
    case ProxySettings::Type::kHttps:
    case ProxySettings::Type::kSocks5: {
      const long type = proxy.type == ProxySettings::Type::kHttp    ? CURLPROXY_HTTP
                        : proxy.type == ProxySettings::Type::kHttps ? CURLPROXY_HTTPS
                                                                    : CURLPROXY_SOCKS5_HOSTNAME;
      curl_easy_setopt(easy, CURLOPT_PROXY, address.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
      curl_easy_setopt(easy, CURLOPT_PROXYTYPE, type);
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
      curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      if (!proxy.username.empty() || !proxy.password.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.username.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
        if (proxy.type != ProxySettings::Type::kSocks5) {
          curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
      }
      break;
    }
  }
}

// The caller's headers and nothing else: no default Accept, no form
// Content-Type, no 100-continue wait. The list is the caller's to free after
// the exchange.
struct curl_slist* SetHeaders(CURL* easy, const HttpRequest& request) {
  struct curl_slist* header_list = nullptr;
  bool has_content_type = false;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's form of a header with an empty value ("Name:" would remove it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list = curl_slist_append(header_list, line.c_str());
    has_content_type = has_content_type || unicode::EqualFoldAscii(name, "Content-Type");
    has_accept = has_accept || unicode::EqualFoldAscii(name, "Accept");
  }
  if (!has_accept) header_list = curl_slist_append(header_list, "Accept:");
  if (!has_content_type) header_list = curl_slist_append(header_list, "Content-Type:");
  header_list = curl_slist_append(header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  return header_list;
}

// The method, and the body of the methods that carry one.
void SetMethod(CURL* easy, const HttpRequest& request) {
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    const bool with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                           request.method == "PATCH";
    if (with_body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// How the transfer loop ended.
struct Performed {
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  std::string multi_error;
};

// Drives the transfer until it is done, fails or the scope is cancelled.
Performed Perform(CURLM* multi, const CancelScope& scope) {
  Performed out;
  for (;;) {
    if (scope.cancelled()) {
      out.cancelled = true;
      return out;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      out.multi_error = curl_multi_strerror(mc);
      return out;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) out.result = msg->data.result;
      }
      return out;
    }
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      out.multi_error = curl_multi_strerror(mc);
      return out;
    }
  }
}

// A failed transfer: libcurl's message, with the marker of a lost
// connection when libcurl's text lacks it, and its kind (kNoConnection for
// every lost connection; the text's own kinds are added by Error).
struct Failure {
  std::string detail;
  std::optional<ErrorKind> kind;
};
Failure DescribeFailure(CURLcode result, const char* errbuf, long connect_code, long proxy_error, bool via_proxy) {
  Failure out{errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)), std::nullopt};
  std::string& detail = out.detail;
  auto with_marker = [&](std::string_view marker) {
    if (detail.find(marker) == std::string::npos) detail += fmt::format(": {}", marker);
    out.kind = ErrorKind::kNoConnection;
  };
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      with_marker("no such host");
      break;
    case CURLE_OPERATION_TIMEDOUT:
      with_marker("timed out");
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      with_marker("context canceled");
      break;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy, the connection that failed is the one to the
      // proxy: the backend cannot be reached (504, as a lost connection).
      // A backend refusing a direct call keeps curl's text (500).
      if (via_proxy) {
        detail += ": proxy unreachable: refused or timed out";
        out.kind = ErrorKind::kNoConnection;
      }
      break;
    default:
      if (connect_code == 407) {
        with_marker("Proxy Authentication Required");
      } else if (connect_code == 403 || proxy_error == CURLPX_REPLY_NOT_ALLOWED) {
        with_marker("connection forbidden");
      } else if (proxy_error == CURLPX_RESOLVE_HOST) {
        with_marker("no such host");
      }
      break;
  }
  return out;
}

}  // namespace


struct Transport::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;  // guarded by mu

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    return std::make_unique<Slot>();
  }

  void Give(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(slot));
  }
};

std::shared_ptr<const Transport> Transport::Direct(std::chrono::seconds stall_limit) {
  return WithProxy(ProxySettings{}, stall_limit);
}

std::shared_ptr<const Transport> Transport::WithProxy(ProxySettings proxy, std::chrono::seconds stall_limit) {
  GlobalInit();
  return std::shared_ptr<const Transport>(new Transport(std::move(proxy), stall_limit));
}

Transport::Transport(ProxySettings proxy, std::chrono::seconds stall_limit)
    : proxy_(std::move(proxy)), stall_limit_(stall_limit), pool_(std::make_unique<Pool>()) {}

Transport::~Transport() = default;

Result<HttpResponse> Transport::Send(const HttpRequest& request, const CancelScope& scope, BodySink* sink) const {
  // Every error of the exchange starts with this text; a password in the URL is never part of it.
  const std::string call = fmt::format("{} \"{}\"", CurlMethodWord(request.method), RedactURLText(request.url));
  if (scope.cancelled()) return KindErrorf(ErrorKind::kNoConnection, "{}: context canceled", call);
  if (Status s = CheckHeaders(call, request); !s) return std::unexpected(s.error());

  // The proxy is given to libcurl as a URL of our making, its scheme fixed by the type: the host text is
  // a host, never a scheme, user information or path of its own.
  std::string proxy_address;
  if (proxy_.type != ProxySettings::Type::kNone) {
    std::optional<std::string> address = ProxyAddress(proxy_);
    if (!address) return Errorf("{}: proxyconnect tcp: the proxy host is not a host name or address", call);
    proxy_address = std::move(*address);
  }

  std::unique_ptr<Slot> slot = pool_->Take();
  if (!slot->multi || !slot->easy) return Errorf("{}: cannot create an HTTP handle", call);
  CURL* easy = slot->easy;
  curl_easy_reset(easy);

  Exchange ex;
  ex.multi = slot->multi;
  ex.sink = sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SetCommonOptions(easy, request, sink, errbuf, stall_limit_);
  SetProxy(easy, proxy_, proxy_address);
  struct curl_slist* header_list = SetHeaders(easy, request);
  SetMethod(easy, request);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);

  scope.Attach(&ex);
  curl_multi_add_handle(slot->multi, easy);
  const Performed performed = Perform(slot->multi, scope);
  curl_multi_remove_handle(slot->multi, easy);
  scope.Detach(&ex);
  curl_slist_free_all(header_list);

  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  long proxy_error = 0;
  curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &proxy_error);
  // The handle must not keep pointers into this frame when it is reused.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  pool_->Give(std::move(slot));

  if (performed.cancelled) return KindErrorf(ErrorKind::kNoConnection, "{}: context canceled", call);
  if (!performed.multi_error.empty()) return Errorf("{}: {}", call, performed.multi_error);
  if (ex.sink_error) return std::unexpected(*ex.sink_error);
  if (performed.result != CURLE_OK) {
    Failure failure = DescribeFailure(performed.result, errbuf, connect_code, proxy_error,
                                      proxy_.type != ProxySettings::Type::kNone);
    std::string text = fmt::format("{}: {}", call, failure.detail);
    return std::unexpected(failure.kind ? Error(*failure.kind, std::move(text)) : Error(std::move(text)));
  }
  if (Status s = ex.DeliverHead(); !s) return std::unexpected(s.error());
  return std::move(ex.response);
}

}  // namespace quork::backend
