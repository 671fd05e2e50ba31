/*
 * Turns logged errors into Sentry events and posts them over HTTP from one worker thread. Report
 * runs on the logging thread: it copies the event, its context and the raw stack into a Pending
 * and queues it. Run takes entries one at a time, resolves the stack, adds source lines, builds
 * the envelope and sends it with libcurl. Until Install has stored a valid DSN, Report drops what
 * it is given. One mutex guards the queue, the stop and busy flags and the installed settings; it
 * is released while an event is built and sent, so a slow server does not hold up logging.
 */
#include "app/report.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/path.h"
#include "frame/json_parse.h"
#include "frame/stack.h"
#include "frame/system.h"
#include "frame/time.h"

namespace quork::report {
namespace {

using Clock = std::chrono::steady_clock;

// Limits both the addresses captured and the frames sent; inlined calls can make the resolved list
// longer than the captured one.
constexpr size_t kMaxReportFrames = 64;
// The log and report calls between the log call and the stack capture.
constexpr size_t kMaxMachineryFrames = 24;
// Source lines shown on each side of a frame's own line.
constexpr int kContextLines = 3;
// Used after a 429 answer whose Retry-After is absent or not a short plain number.
constexpr auto kDefaultRetryAfter = std::chrono::seconds(60);

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7f can be as plain char.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty text yields false, so callers need no separate check for a missing port, project id or
// header value.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Two 64-bit draws fill the 16 bytes, which print as 32 lower-case hex digits without dashes. The
// generator is per thread, so concurrent reports need no lock here.
std::string NewEventId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8; ++j) b[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  // The high half of byte 6 becomes the version, so 0xff turns into 0x4f; the top two bits of byte
  // 8 become binary 10, so 0xff turns into 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // a version-4 UUID, as the protocol expects
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

std::string ReportHostName() { return sys::HostName(); }

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path shown for a frame: the part from the project's "src/" on, or the
// path as compiled in.
std::string ShortPath(std::string_view path) {
  // The last "/src/" counts: /src/quork/src/app/main.cpp becomes src/app/main.cpp.
  size_t at = path.rfind("/src/");
  if (at != std::string_view::npos) return std::string(path.substr(at + 1));
  return std::string(path);
}

// Frames of the logging and reporting machinery sit between the log call and
// the stack capture; the report starts at the code that logged.
bool IsMachinery(std::string_view file, std::string_view function) {
  for (std::string_view suffix :
       {"frame/log.h", "frame/log.cpp", "app/report.cpp", "frame/stack.cpp", "backward.hpp"}) {
    if (file.ends_with(suffix)) return true;
  }
  // Without a file name, as when a frame has no debug information, only the function name can
  // identify the frame.
  if (file.empty()) {
    return function.find("quork::log::") != std::string_view::npos ||
           function.find("quork::internal::CaptureStack") != std::string_view::npos ||
           function.find("quork::report::") != std::string_view::npos ||
           function.find("backward::") != std::string_view::npos;
  }
  return false;
}

struct FrameInfo {
  std::string function;
  std::string file;  // as compiled in (usually absolute)
  unsigned line = 0;
};

// Source files read for context lines, kept for the life of the sender.
class SourceCache {
 public:
  // Returns null for a file that is unreadable or empty. That result is cached as an empty vector,
  // so the file is not opened again for each frame. The pointer holds only until the next call,
  // which may clear the cache.
  const std::vector<std::string>* Lines(const std::string& file) {
    auto it = files_.find(file);
    if (it != files_.end()) return it->second.empty() ? nullptr : &it->second;
    // Bounds memory by dropping the whole cache at 64 files; files still in use are simply read
    // again.
    if (files_.size() >= 64) files_.clear();
    std::vector<std::string>& lines = files_[file];
    std::ifstream in(Utf8Path(file));
    std::string line;
    size_t bytes = 0;
    // Reading ends after about 4 MiB of text, so frames beyond that point get no source lines.
    while (in && std::getline(in, line) && bytes < (4u << 20)) {
      bytes += line.size();
      lines.push_back(std::move(line));
    }
    return lines.empty() ? nullptr : &lines;
  }

 private:
  std::map<std::string, std::vector<std::string>> files_;
};

// Claims every byte as handled. Without a write callback libcurl would print the response to
// standard output, and a smaller count would abort the transfer.
size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

// libcurl calls this once per header line, with data that is not NUL-terminated, hence the
// explicit length. The name matches in any case, and "Retry-After: 120\r\n" leaves "120" in the
// string behind `user`.
size_t ReadRetryAfter(char* data, size_t size, size_t n, void* user) {
  std::string_view header(data, size * n);
  auto* retry_after = static_cast<std::string*>(user);
  constexpr std::string_view kName = "retry-after:";
  if (header.size() > kName.size() && LowerAscii(header.substr(0, kName.size())) == kName) {
    std::string_view v = header.substr(kName.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    *retry_after = std::string(v);
  }
  // Any other count would make libcurl fail the transfer.
  return size * n;
}

// The function-local static runs the initialisation once per process, even when several reporters
// are constructed at the same time.
void GlobalCurlInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

// One event on its way from Report to the worker. It is shared by both, so a caller that stops
// waiting does not pull it away from the worker. Apart from `done`, nothing in it changes once it
// is queued.
struct SentryReporter::Pending {
  log::Level level = log::Level::kError;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string user_id;
  bool has_user = false;
  bool has_request = false;
  std::string url;
  std::string method;
  nlohmann::json headers = nlohmann::json::object();
  FrameInfo caller;
  bool server_name_excluded = false;
  std::string event_id;
  std::string timestamp;
  std::vector<void*> stack;
  bool done = false;  // guarded by the reporter's mutex
};

// Splits the text by hand into scheme, keys, host with optional port, path prefix and project id.
// The project is the last path segment: /base/42 gives project 42 and prefix /base, so EnvelopeUrl
// ends in /base/api/42/envelope/. Error texts name the faulty part but do not repeat the DSN,
// which holds keys.
Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  dsn.text = std::string(text);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Errorf("invalid DSN: missing scheme");
  dsn.scheme = LowerAscii(text.substr(0, sep));
  if (dsn.scheme != "http" && dsn.scheme != "https") return Errorf("invalid DSN: unsupported scheme");
  std::string_view rest = text.substr(sep + 3);
  // A query or fragment is cut off first, so a slash or @ inside it cannot be taken for part of
  // the address.
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Errorf("invalid DSN: missing public key");
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  dsn.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) dsn.secret_key = std::string(userinfo.substr(colon + 1));
  if (dsn.public_key.empty()) return Errorf("invalid DSN: missing public key");
  dsn.host = std::string(authority.substr(at + 1));
  if (dsn.host.empty() || dsn.host.front() == ':') return Errorf("invalid DSN: missing host");
  // A colon followed by a later ']' lies inside a bracketed IPv6 address and starts no port. A
  // colon with nothing after it is refused.
  if (size_t port = dsn.host.rfind(':'); port != std::string::npos && dsn.host.find(']', port) == std::string::npos) {
    if (!AllDigits(std::string_view(dsn.host).substr(port + 1))) return Errorf("invalid DSN: invalid port");
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  std::string_view project = last == std::string_view::npos ? std::string_view() : path.substr(last + 1);
  // This also catches a missing path, so `last` is a real position when the prefix is cut below.
  if (!AllDigits(project)) return Errorf("invalid DSN: invalid project id");
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::string Dsn::AuthHeader(std::string_view client) const {
  std::string value =
      fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
  if (!secret_key.empty()) value += fmt::format(", sentry_secret={}", secret_key);
  return value;
}

SentryReporter::SentryReporter() : SentryReporter(Options{}) {}

// The thread starts in the body, after all members are constructed, because Run uses the mutex and
// the queue at once.
SentryReporter::SentryReporter(Options options) : options_(options) {
  GlobalCurlInit();
  worker_ = std::thread([this] { Run(); });
}

SentryReporter::~SentryReporter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued events are dropped unsent, but marked done so that a Report waiting on one returns.
    // An event already being sent is finished, and join waits for it.
    for (auto& p : queue_) p->done = true;
    queue_.clear();
  }
  wake_.notify_all();
  settled_.notify_all();
  worker_.join();
}

// Returns an empty string on success and the parse problem otherwise. An empty or invalid DSN also
// removes an earlier one, which turns reporting off. Events still queued go out with the settings
// in force when the worker takes them.
std::string SentryReporter::Install(std::string_view dsn, std::string_view service, std::string_view release,
                                    std::string_view date) {
  std::shared_ptr<const Dsn> parsed;
  std::string problem;
  if (!dsn.empty()) {
    Result<Dsn> r = ParseDsn(dsn);
    if (r) {
      parsed = std::make_shared<const Dsn>(std::move(*r));
    } else {
      problem = r.error().text();
    }
  }
  std::lock_guard lock(mutex_);
  dsn_ = std::move(parsed);
  service_ = std::string(service);
  release_ = std::string(release);
  date_ = std::string(date);
  return problem;
}

// With `wait` set, the event is queued even when the queue is full, and the call blocks until the
// worker has dealt with it or `fatal_wait` has passed.
void SentryReporter::Report(const log::ReportEvent& event, bool wait) {
  {
    std::lock_guard lock(mutex_);
    // Checked before the costly stack capture, so an unconfigured reporter does almost nothing.
    if (!dsn_ || stopping_) return;
    if (!wait && queue_.size() >= options_.queue_capacity) return;  // full: drop rather than block
  }
  // Everything that belongs to the call (context, stack) is captured here, on
  // the caller's thread; resolving and sending happen on the sender's.
  auto p = std::make_shared<Pending>();
  p->stack = internal::CaptureStack(kMaxReportFrames);
  p->level = event.level;
  p->message = event.message;
  p->fields = event.fields;
  p->server_name_excluded = event.server_name_excluded;
  p->caller = FrameInfo{event.where.function_name(), event.where.file_name(), event.where.line()};
  p->event_id = NewEventId();
  p->timestamp = Time::Now().UTC().RFC3339Nano();
  if (const Context* ctx = event.context) {
    if (const std::string* user = ctx->Find("user_id")) {
      p->has_user = true;
      p->user_id = *user;
    }
    const std::string* uri = ctx->Find("uri");
    const std::string* method = ctx->Find("method");
    // The request is reported only when both parts are known.
    if (uri != nullptr && method != nullptr) {
      p->has_request = true;
      p->url = *uri;
      p->method = *method;
      // Headers, when a component stores them, are a JSON object under "headers".
      if (const std::string* headers = ctx->Find("headers")) {
        nlohmann::json parsed = ParseJsonOrDiscarded(*headers);
        if (parsed.is_object()) {
          for (auto& [name, value] : parsed.items()) {
            // Credentials stay out of the report: any name containing "authorization" in any case
            // is skipped, Proxy-Authorization included.
            if (LowerAscii(name).find("authorization") != std::string::npos) continue;
            // Values that are not strings are sent as their JSON text, so the number 5 becomes
            // "5".
            p->headers[name] = value.is_string() ? value.get<std::string>() : value.dump();
          }
        }
      }
    }
  }

  // The lock was free during the capture, so the stop flag and the capacity must be tested again.
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  if (!wait && queue_.size() >= options_.queue_capacity) return;
  queue_.push_back(p);
  wake_.notify_one();
  if (wait) {
    settled_.wait_for(lock, options_.fatal_wait, [&] { return p->done; });
  }
}

// True means that nothing is queued or in progress, not that the server accepted the events.
// `busy_` covers the event the worker has already taken off the queue.
bool SentryReporter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return settled_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
}

namespace {

// The frames of the log call, oldest first, with the log call itself last.
std::vector<FrameInfo> CallerFrames(const std::vector<void*>& stack, const FrameInfo& caller) {
  // Inlined calls come out as frames of their own, innermost first.
  std::vector<FrameInfo> innermost_first;
  for (StackFrame& f : ResolveFrames(stack)) {
    innermost_first.push_back(FrameInfo{std::move(f.function), std::move(f.file), f.line});
  }
  // The machinery comes first; where the capture itself adds frames of its
  // own (a sanitizer's interceptor of backtrace(), say), the last machinery
  // frame before the logging code still marks where the caller's part starts.
  size_t skip = 0;
  // For stack.cpp, report.cpp, log.cpp, main.cpp with the caller in main.cpp, `skip` grows to 3
  // and the search stops at main.cpp. Stopping there keeps machinery names further out from
  // cutting off the caller's frames.
  for (size_t i = 0; i < innermost_first.size() && i < kMaxMachineryFrames; ++i) {
    if (IsMachinery(innermost_first[i].file, innermost_first[i].function)) skip = i + 1;
    if (BaseName(innermost_first[i].file) == BaseName(caller.file)) break;
  }
  innermost_first.erase(innermost_first.begin(), innermost_first.begin() + static_cast<std::ptrdiff_t>(skip));
  // The logged location is known exactly; make sure the innermost frame is it.
  if (!innermost_first.empty() && BaseName(innermost_first.front().file) == BaseName(caller.file)) {
    // A return address can resolve to a neighbouring line, so the line recorded at the log call
    // replaces it.
    innermost_first.front().line = caller.line;
  } else {
    innermost_first.insert(innermost_first.begin(), caller);
  }
  // Cut while the innermost frame is still first, so the outermost ones are lost; the reversal
  // then gives the oldest-first order Sentry expects.
  if (innermost_first.size() > kMaxReportFrames) innermost_first.resize(kMaxReportFrames);
  std::reverse(innermost_first.begin(), innermost_first.end());
  return innermost_first;
}

nlohmann::json FrameJson(const FrameInfo& f, SourceCache& sources) {
  nlohmann::json j = nlohmann::json::object();
  j["function"] = f.function.empty() ? "?" : f.function;
  if (!f.file.empty()) {
    j["filename"] = ShortPath(f.file);
    j["abs_path"] = f.file;
  }
  if (f.line > 0) j["lineno"] = f.line;
  // Absolute paths outside /usr/ count as the application's own code; relative or unknown ones do
  // not.
  j["in_app"] = f.file.starts_with('/') && !f.file.starts_with("/usr/");
  if (f.line > 0 && !f.file.empty()) {
    // A line number beyond the end of the file gets no context instead of reading past the vector.
    if (const std::vector<std::string>* lines = sources.Lines(f.file); lines && f.line <= lines->size()) {
      size_t at = f.line - 1;
      nlohmann::json pre = nlohmann::json::array(), post = nlohmann::json::array();
      for (size_t i = at >= kContextLines ? at - kContextLines : 0; i < at; ++i) pre.push_back((*lines)[i]);
      for (size_t i = at + 1; i < lines->size() && i <= at + kContextLines; ++i) post.push_back((*lines)[i]);
      j["pre_context"] = std::move(pre);
      j["context_line"] = (*lines)[at];
      j["post_context"] = std::move(post);
    }
  }
  return j;
}

}  // namespace

// The worker's loop. The source cache, the curl handle and the rate-limit time are locals, touched
// by this thread alone and so without a lock.
void SentryReporter::Run() {
  SourceCache sources;
  const std::string host_name = ReportHostName();
  Clock::time_point blocked_until{};
  CURL* curl = curl_easy_init();

  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping goes before a non-empty queue, so shutdown does not work through a backlog.
    if (stopping_) break;
    std::shared_ptr<Pending> p = queue_.front();
    queue_.pop_front();
    busy_ = true;
    // Copies taken under the lock let Install replace the settings while this event is being sent.
    std::shared_ptr<const Dsn> dsn = dsn_;
    std::string service = service_, release = release_, date = date_;
    lock.unlock();

    // During a rate-limit pause, or without a curl handle, the event is discarded and not put
    // back; it still counts as done below.
    if (dsn && curl != nullptr && Clock::now() >= blocked_until) {
      std::string message = "Error: " + p->message;
      nlohmann::json frames = nlohmann::json::array();
      for (const FrameInfo& f : CallerFrames(p->stack, p->caller)) frames.push_back(FrameJson(f, sources));

      nlohmann::json tags = nlohmann::json::object();
      for (const auto& [k, v] : p->fields) tags[k] = v;
      // Set after the event's own fields, so a field named "service" or "date" cannot replace
      // these tags.
      tags["service"] = service;
      tags["date"] = date;

      nlohmann::json event = {
          {"event_id", p->event_id},
          {"timestamp", p->timestamp},
          {"level", p->level == log::Level::kFatal ? "fatal" : "error"},
          {"logger", "quork-steward"},
          {"platform", "native"},
          {"release", release},
          {"server_name", p->server_name_excluded ? std::string(" ") : host_name},
          {"message", {{"formatted", message}}},
          {"exception",
           {{"values", nlohmann::json::array({{{"type", "error"},
                                               {"value", message},
                                               {"stacktrace", {{"frames", std::move(frames)}}}}})}}},
          {"tags", std::move(tags)},
      };
      if (p->has_user) event["user"] = {{"id", p->user_id}};
      if (p->has_request) {
        event["request"] = {{"url", p->url}, {"method", p->method}, {"headers", p->headers}};
      }
      // Logged text may hold invalid UTF-8, on which dump() throws by default; `replace`
      // substitutes U+FFFD and keeps the worker alive.
      std::string payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      nlohmann::json envelope_header = {
          {"event_id", p->event_id}, {"dsn", dsn->text}, {"sent_at", Time::Now().UTC().RFC3339Nano()}};
      nlohmann::json item_header = {
          {"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
      // An envelope is a header line, an item header line and the payload. `length` counts the
      // payload's bytes without the closing newline, so the payload must not change after the item
      // header is made.
      std::string body = envelope_header.dump() + "\n" + item_header.dump() + "\n" + payload + "\n";

      std::string url = dsn->EnvelopeUrl();
      std::string auth = "X-Sentry-Auth: " + dsn->AuthHeader(kClientName);
      std::string agent = "User-Agent: " + std::string(kClientName);
      curl_slist* headers = nullptr;
      headers = curl_slist_append(headers, auth.c_str());
      headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
      headers = curl_slist_append(headers, agent.c_str());
      std::string retry_after;
      // Clears the options of the previous event but keeps open connections, so a series of
      // reports can reuse one.
      curl_easy_reset(curl);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      // libcurl keeps only the pointer, so `body` must live until curl_easy_perform has returned;
      // the same holds for `headers`.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // Keeps libcurl from using signals for timeouts, which does not suit a process with several
      // threads.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.send_timeout.count()));
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.send_timeout.count()));
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReadRetryAfter);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &retry_after);
      // libcurl does not read the OpenSSL variables itself.
      if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
      if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
      // Failures are dropped without a log line: a logged error would report itself.
      if (curl_easy_perform(curl) == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 429) {
          // At most six digits are accepted, which std::stol can always hold: "120" pauses for 120
          // seconds, while an HTTP date or a seven-digit number gives the default 60.
          auto wait = std::chrono::seconds(AllDigits(retry_after) && retry_after.size() < 7
                                               ? std::chrono::seconds(std::stol(retry_after))
                                               : kDefaultRetryAfter);
          blocked_until = Clock::now() + wait;
        }
      }
      curl_slist_free_all(headers);
    }

    lock.lock();
    // Set whether the event was sent, failed or was skipped, so that a waiting Report is released
    // in each case.
    p->done = true;
    busy_ = false;
    // Report and Flush wait on the same condition with different tests, so all waiters must wake.
    settled_.notify_all();
  }
  lock.unlock();
  if (curl != nullptr) curl_easy_cleanup(curl);
}

}  // namespace quork::report
