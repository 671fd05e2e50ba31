#include "backend/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "frame/header_name.h"
#include "frame/log.h"
#include "frame/url.h"

namespace quork::backend {
namespace {

constexpr std::string_view kUserAgent = "Tavernix Http Client";
constexpr std::string_view kHex = "0123456789ABCDEF";
// A response head this long or longer is logged in the short form.
constexpr size_t kMaxLoggedResponse = 4000;

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The path and query of a URL ("/a/b?c"), for the request line of the debug dump.
std::string_view RequestTarget(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return start == std::string_view::npos ? std::string_view("/") : url.substr(start);
}

// The Host of the debug dump: host and port, as on the wire; never user information.
std::string_view HostOf(std::string_view url) { return URLHostText(url); }

// Durations in the usual short form of log lines: "850ns", "1.5µs", "12.345ms", "2.5s", "1m30s".
std::string ShortDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  if (ns < 1000000000) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  const int64_t minutes = ns / 60000000000;
  const std::string seconds = trim(fmt::format("{:.9f}", (ns % 60000000000) / 1e9)) + "s";
  if (minutes == 0) return seconds;
  if (minutes < 60) return fmt::format("{}m{}", minutes, seconds);
  return fmt::format("{}h{}m{}", minutes / 60, minutes % 60, seconds);
}

std::string DumpRequest(const HttpRequest& request) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, RequestTarget(request.url),
                                HostOf(request.url));
  for (const auto& [name, value] : request.headers) {
    // The value of Authorization is a bearer token or the client credentials: never logged.
    out += name == "Authorization" ? fmt::format("{}: \r\n", name) : fmt::format("{}: {}\r\n", name, value);
  }
  out += "\r\n";
  return out;
}

std::string DumpResponseHead(const HttpResponse& response) {
  std::string out =
      fmt::format("{} {}\r\n", response.proto.empty() ? "HTTP/1.1" : response.proto, response.status);
  std::vector<std::pair<std::string, std::string>> fields = response.headers.fields();
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : fields) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  return out;
}

}  // namespace

std::string PathEscape(std::string_view value) {
  const bool only_dots = !value.empty() && value.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    // "." and ".." would be taken as "this" or "parent" segment by servers and proxies.
    const bool keep = !only_dots && (IsUnreserved(c) || std::string_view("$&+:=@").find(static_cast<char>(c)) !=
                                                            std::string_view::npos);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

Secret EncodeForm(std::vector<std::pair<std::string_view, std::string_view>> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sized once for the worst case (every byte escaped), so that no partial copy of a value is left
  // behind by a reallocation.
  size_t most = 0;
  for (const auto& [key, value] : fields) most += 3 * (key.size() + value.size()) + 2;
  std::string out;
  out.reserve(most);
  auto append = [&out](std::string_view text) {
    for (unsigned char c : text) {
      if (IsUnreserved(c)) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        AppendEscaped(out, c);
      }
    }
  };
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    append(key);
    out += '=';
    append(value);
  }
  return Secret(std::move(out));
}

Result<RequestSender::Raw> RequestSender::Send(const HeaderMap& headers, const Call& call) const {
  return SendTo(headers, call, nullptr);
}

Result<RequestSender::Raw> RequestSender::Send(const HeaderMap& headers, const Call& call,
                                               StreamTarget& target) const {
  return SendTo(headers, call, &target);
}

namespace {

// Passes the body on to the target and notes whether the target refused it.
class Refusals : public BodySink {
 public:
  explicit Refusals(RequestSender::StreamTarget& target) : target_(target) {}
  Status OnHead(const HttpResponseHead& head) override { return Note(target_.OnHead(head)); }
  Status OnData(std::string_view data) override { return Note(target_.OnData(data)); }
  const std::optional<Error>& refusal() const { return refusal_; }

 private:
  Status Note(Status s) {
    if (!s) refusal_ = s.error();
    return s;
  }
  RequestSender::StreamTarget& target_;
  std::optional<Error> refusal_;
};

}  // namespace

Result<RequestSender::Raw> RequestSender::SendTo(const HeaderMap& headers, const Call& call,
                                                 StreamTarget* target) const {
  HttpRequest request;
  request.method = call.method;
  request.url = config_.base_path + call.path;

  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : headers) fields[CanonicalHeaderKey(name)] = value;
  fields["Accept"] = "application/json";
  if (call.method == "GET") {
    fields.erase("Content-Type");
  } else {
    fields["Content-Type"] =
        call.kind == BodyKind::kForm ? "application/x-www-form-urlencoded" : "application/json";
    request.body = call.body.Clone();
  }
  fields["User-Agent"] = std::string(kUserAgent);
  request.headers.assign(fields.begin(), fields.end());

  // The transport and scope are taken once for all attempts: after a proxy change the remaining attempts
  // run, and fail, under the cancelled scope instead of slipping through to the new proxy.
  const DefaultClient::Pair pair =
      config_.default_client ? config_.default_client->Current()
                             : DefaultClient::Pair{Transport::Direct(), std::make_shared<const CancelScope>()};

  const bool debug = log::CurrentLevel() >= log::Level::kDebug;
  std::optional<HttpResponse> response;
  std::chrono::steady_clock::duration elapsed{};
  int attempt = 0;
  std::optional<Error> refused;  // the target's own error: no further attempt
  Status sent = Backoff(
      [&]() -> Status {
        ++attempt;
        if (debug) log::Debugf(nullptr, "Request: \n{}", DumpRequest(request));
        const auto start = std::chrono::steady_clock::now();
        std::optional<Refusals> sink;
        if (target != nullptr) {
          if (attempt > 1) target->Restart();
          sink.emplace(*target);
        }
        Result<HttpResponse> r = pair.transport->Send(request, *pair.scope, sink ? &*sink : nullptr);
        elapsed = std::chrono::steady_clock::now() - start;
        if (sink && sink->refusal()) {
          refused = sink->refusal();
          return {};
        }
        if (!r) {
          log::Errorf(nullptr, "Attempt: {} Failed to make call: {}", attempt, r.error());
          return std::unexpected(r.error());
        }
        response = std::move(*r);
        return {};
      },
      config_.retry_options);
  if (!sent) return std::unexpected(sent.error());
  if (refused) return std::unexpected(*refused);

  if (debug) {
    std::string dump = DumpResponseHead(*response);
    if (dump.size() >= kMaxLoggedResponse) {
      log::Debugf(nullptr, "Response - Status: {} Duration: {}\nBody: {} ", response->status,
                  ShortDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)),
                  "Too large to log...");
    } else {
      log::Debugf(nullptr, "Response: \n{}", dump);
    }
  }

  Raw raw;
  raw.response.received = true;
  raw.response.status_code = response->status_code;
  raw.response.status = std::move(response->status);
  raw.response.headers = std::move(response->headers);
  raw.body = std::move(response->body);
  return raw;
}

}  // namespace quork::backend
