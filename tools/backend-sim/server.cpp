/*
 * Answers the backend's operations and the /__sim control calls on one HTTP or HTTPS listener. An
 * operation request goes through Serve, which logs it, takes a matching fault, waits or drops the
 * connection if the fault says so, and otherwise gets a reply from the fault or from Dispatch,
 * which calls the State method. WriteReply then sends the reply, through Pump when it is a stream
 * or when the fault bends its length or ending. Registered control calls bypass Serve, so they are
 * neither logged nor hit by faults. Stop wakes waiting handlers through the fault table before it
 * stops the listener.
 */
#include "server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <utility>

namespace quork::sim {

namespace {

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

bool IsLoopback(const std::string& addr) { return addr == "127.0.0.1" || addr == "::1" || addr == "::ffff:127.0.0.1"; }

int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Closes the server side of the request's connection so the client gets no
// answer at all. The HTTP library does not hand out the socket, so it is found
// among the process's descriptors by its two port numbers.
void DropConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that opendir itself holds.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t peer_len = sizeof peer, local_len = sizeof local;
    // Descriptors that are no connected sockets, such as plain files and the listening socket,
    // fail here and are passed over.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    // Both ports must match, in this direction. If the client runs in the same process, its end of
    // the connection has the two swapped and is left alone.
    if (PortOf(peer) == req.remote_port && PortOf(local) == req.local_port) {
      // shutdown ends the connection but leaves the descriptor open, because the library still
      // owns it and closes it itself; closing it here could make that later close hit a descriptor
      // reused in the meantime.
      shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
  }
  closedir(dir);
}

std::string QueryOf(const std::string& target) {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::map<std::string, std::string> Params(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  // emplace does not overwrite, so the first value wins when a parameter is repeated.
  for (const auto& [k, v] : req.params) out.emplace(k, v);
  return out;
}

// Streams a reply's content (or half of it) through the HTTP library.
class Pump {
 public:
  // Content in memory goes to the socket in steps of this size, no copy.
  static constexpr uint64_t kInPlaceStep = 4 << 20;

  // `stall_ms`: once `limit` is sent, wait that long before closing; `flip`:
  // change the last byte sent; `endless`: once the content is sent, send this
  // text again and again; `own_pace`: send the content in steps of its own,
  // past the length the library asks for (a declared length the body exceeds).
  Pump(std::unique_ptr<ContentStream> stream, uint64_t limit, int64_t stall_ms, bool flip, FaultTable* faults,
       const std::string& endless = {}, bool own_pace = false)
      : stream_(std::move(stream)), limit_(limit), stall_ms_(stall_ms), flip_(flip), own_pace_(own_pace),
        faults_(faults) {
    // Repeats the text until the block has at least 64 KiB, so a short text does not cost one
    // write per copy. The test for an empty text also keeps the loop from running forever.
    if (!endless.empty()) {
      while (endless_.size() < (64u << 10)) endless_ += endless;
    }
  }
  // The library calls this repeatedly; each call sends at most one piece, and sent_ carries the
  // position over to the next. Returning false ends the answer, which the client sees as a broken
  // transfer if the announced length has not been reached.
  bool Feed(size_t length, httplib::DataSink& sink) {
    if (own_pace_) length = buffer_.size();
    if (sent_ >= limit_ && !endless_.empty()) {
      if (faults_ != nullptr && faults_->interrupted()) return false;  // the server stops
      return sink.write(endless_.data(), endless_.size());
    }
    if (sent_ >= limit_) {  // truncated on purpose
      // exchange sets the stall to 0, so the wait happens once even if Feed is called again.
      // Waiting through the fault table lets Stop cut it short.
      if (const int64_t ms = std::exchange(stall_ms_, 0); ms > 0 && faults_ != nullptr) faults_->Wait(ms);
      return false;
    }
    // The step is the smallest of three limits: with 10 MiB left and the library asking for all of
    // it, the content goes out as 4, 4 and 2 MiB.
    const size_t step = static_cast<size_t>(std::min<uint64_t>({length, kInPlaceStep, limit_ - sent_}));
    // A flip has to change a byte, and content lent in place must not be changed, so flipping uses
    // the copying path below. A stream that returns nullopt leads there as well.
    if (std::optional<std::string_view> ready = flip_ ? std::nullopt : stream_->NextInPlace(step)) {
      // An empty view means the content is used up. Setting limit_ to sent_ makes the repeated
      // Feed enter the endless branch at the top, so it recurses only once.
      if (ready->empty()) {
        limit_ = sent_;
        return endless_.empty() ? false : Feed(length, sink);
      }
      sent_ += ready->size();
      return sink.write(ready->data(), ready->size());
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>({length, buffer_.size(), limit_ - sent_}));
    size_t n = stream_->Next(buffer_.data(), want);
    if (n == 0) {
      limit_ = sent_;  // the content is shorter than announced
      return endless_.empty() ? false : Feed(length, sink);
    }
    sent_ += n;
    // limit_ is the number of content bytes to send, so this is the last of them. For a truncated
    // answer of 1000 bytes the limit is 500, and the 500th byte is changed.
    if (flip_ && sent_ == limit_) buffer_[n - 1] ^= 1;
    return sink.write(buffer_.data(), n);
  }

 private:
  std::unique_ptr<ContentStream> stream_;
  uint64_t limit_;
  int64_t stall_ms_;
  bool flip_;
  bool own_pace_;
  std::string endless_;  // the endless text, repeated to a block of 64 KiB or more
  FaultTable* faults_;
  uint64_t sent_ = 0;
  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
};

class StringStream : public ContentStream {
 public:
  explicit StringStream(std::string text) : text_(std::move(text)) {}
  size_t Next(char* out, size_t max) override {
    size_t n = std::min(max, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, out);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- request log

void RequestLog::Add(Entry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entry.seq = next_++;
  entries_.push_back(std::move(entry));
}

// `since` is inclusive and "next" is the number the next request will get. A caller that passes
// the last "next" as `since` sees just the newer requests: after 5 and 6 it is told 7, and then
// asks from 7. An empty `path` or `method` does not filter.
ojson RequestLog::List(int64_t since, const std::string& path, const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  ojson out;
  out["requests"] = ojson::array();
  for (const Entry& e : entries_) {
    if (e.seq < since) continue;
    if (!path.empty() && !PathMatches(path, e.path)) continue;
    if (!method.empty() && method != e.method) continue;
    ojson j;
    j["seq"] = e.seq;
    j["method"] = e.method;
    j["path"] = e.path;
    j["target"] = e.target;
    j["query"] = e.query;
    j["headers"] = ojson::array();
    for (const auto& [name, value] : e.headers) j["headers"].push_back(ojson::array({name, value}));
    j["body"] = e.body;
    out["requests"].push_back(std::move(j));
  }
  out["next"] = next_;
  return out;
}

void RequestLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // next_ goes on counting, so a `since` value from before the clearing stays usable.
  entries_.clear();
}

// ---------------------------------------------------------------- faults

Result<Fault> ParseFault(const json& body) {
  FieldReader r(body);
  Fault f;
  f.path = r.Text("path");
  f.method = r.Text("method");
  f.status = static_cast<int>(r.Int("status"));
  // Body, length and headers are fetched raw because the typed reads do not fit their rules: a
  // body may be any JSON value, and a missing length must differ from 0.
  json fault_body = r.Raw("body");
  f.delay_ms = r.Int("delay_ms");
  f.drop = r.Bool("drop");
  f.truncate = r.Bool("truncate");
  f.cut = r.Bool("cut");
  f.stall_ms = r.Int("stall_ms");
  f.flip = r.Bool("flip");
  f.endless = r.Text("endless");
  json fault_length = r.Raw("length");
  json fault_headers = r.Raw("headers");
  f.times = r.Int("times");
  if (!r.ok()) return std::unexpected(Error(r.error()));
  if (f.path.empty()) return std::unexpected(Error("a fault needs a path"));
  if (f.status != 0 && (f.status < 100 || f.status > 599)) return std::unexpected(Error("status out of range"));
  if (f.delay_ms < 0 || f.times < 0 || f.stall_ms < 0) {
    return std::unexpected(Error("delay_ms, stall_ms and times must not be negative"));
  }
  if (fault_length.is_number_integer() && fault_length.get<int64_t>() >= 0) {
    f.length = fault_length.get<int64_t>();
  } else if (!fault_length.is_null()) {
    return std::unexpected(Error("length is a number of bytes"));
  }
  // A fault that would change nothing is refused. A negative length means none was given, since 0
  // is itself a length that can be asked for.
  if (f.status == 0 && f.delay_ms == 0 && !f.drop && !f.truncate && !f.cut && f.stall_ms == 0 && !f.flip &&
      f.endless.empty() && f.length < 0) {
    return std::unexpected(
        Error("a fault needs a status, a delay, drop, truncate, cut, stall_ms, flip, endless or length"));
  }
  if (fault_headers.is_object()) {
    for (const auto& [name, value] : fault_headers.items()) {
      if (!value.is_string()) return std::unexpected(Error("fault headers are texts"));
      f.headers.emplace_back(name, value.get<std::string>());
    }
  } else if (!fault_headers.is_null()) {
    return std::unexpected(Error("fault headers are an object"));
  }
  // A text is sent as it is and other JSON in its written form. Without a body, a status of 503
  // gets {"code":503,"message":"injected fault"}; an explicit empty text stays empty, and Serve
  // then clears the content type.
  if (fault_body.is_string()) {
    f.body = fault_body.get<std::string>();
  } else if (!fault_body.is_null()) {
    f.body = fault_body.dump();
  } else if (f.status != 0) {
    f.body = ojson{{"code", f.status}, {"message", "injected fault"}}.dump();
  }
  return f;
}

void FaultTable::Add(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(fault));
}

// The first match in the order of adding wins, and only one fault applies per request. With times
// 2 the first hit leaves 1 and the second removes the entry; times 0 is never counted down, so the
// entry stays until Clear.
std::optional<Fault> FaultTable::Take(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!PathMatches(it->path, path) || (!it->method.empty() && it->method != method)) continue;
    Fault hit = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

ojson FaultTable::List() {
  std::lock_guard<std::mutex> lock(mu_);
  ojson out = ojson::array();
  for (const Fault& f : faults_) {
    out.push_back(ojson{{"path", f.path},
                        {"method", f.method},
                        {"status", f.status},
                        {"body", f.body},
                        {"delay_ms", f.delay_ms},
                        {"drop", f.drop},
                        {"truncate", f.truncate},
                        {"cut", f.cut},
                        {"stall_ms", f.stall_ms},
                        {"flip", f.flip},
                        {"endless", f.endless},
                        {"length", f.length},
                        {"times", f.times}});
  }
  return out;
}

void FaultTable::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

void FaultTable::Wait(int64_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for releases mu_ while it sleeps, so other requests can still take faults. The predicate
  // guards against spurious wake-ups and ends the wait at once if Interrupt came first.
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return interrupted_; });
}

bool FaultTable::interrupted() {
  std::lock_guard<std::mutex> lock(mu_);
  return interrupted_;
}

void FaultTable::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is set under the lock, so a Wait that is between its test and its sleep cannot miss
    // the wake-up. Clear leaves the flag alone, so later waits end at once as well.
    interrupted_ = true;
  }
  wake_.notify_all();
}

// ---------------------------------------------------------------- answers

void WriteReply(Reply reply, httplib::Response& res, const std::optional<Fault>& fault, FaultTable* faults) {
  // A stall implies truncation, since the wait sits where the half answer ends.
  const bool truncate = fault && (fault->truncate || fault->stall_ms > 0);
  const bool cut = fault && fault->cut;
  const bool flip = fault && fault->flip;
  const std::string endless = fault ? fault->endless : std::string();
  const bool declared = fault && fault->length >= 0;
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // An in-memory body that is sent whole under its real length needs no pump. cut and flip are
  // then applied to the text itself, cut first, so the changed byte is the last one sent.
  if (!reply.stream && !truncate && endless.empty() && !declared) {
    if (cut) reply.body.resize(reply.body.size() / 2);
    if (flip && !reply.body.empty()) reply.body.back() ^= 1;
    if (!reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
    return;
  }
  uint64_t size = reply.stream ? reply.stream_size : reply.body.size();
  // Unlike truncate, cut lowers the announced size too. For 1000 bytes, cut announces and sends
  // 500, truncate announces 1000 and sends 500, and both together announce 500 and send 250.
  if (cut) size /= 2;
  std::unique_ptr<ContentStream> source =
      reply.stream ? reply.stream() : std::make_unique<StringStream>(std::move(reply.body));
  // Shared because the library keeps the callback in a copyable std::function, while Pump owns its
  // stream alone; copies of the callback must also share one position.
  auto pump = std::make_shared<Pump>(std::move(source), truncate ? size / 2 : size, fault ? fault->stall_ms : 0, flip,
                                     faults, endless, declared);
  std::string type = reply.content_type.empty() ? "application/octet-stream" : reply.content_type;
  if (!endless.empty() && !declared) {
    // No length: chunks until the client goes away or the server stops.
    res.set_chunked_content_provider(type, [pump](size_t /*offset*/, httplib::DataSink& sink) {
      return pump->Feed(Pump::kInPlaceStep, sink);
    });
    return;
  }
  // Changed only after the pump got the real size: the head announces fault->length, and the pump
  // sends the content it has.
  if (declared) size = static_cast<uint64_t>(fault->length);
  res.set_content_provider(static_cast<size_t>(size), type,
                           [pump](size_t /*offset*/, size_t length, httplib::DataSink& sink) {
                             return pump->Feed(length, sink);
                           });
}

// ---------------------------------------------------------------- server

Server::Server(State& state, std::optional<Tls> tls) : state_(state) {
  if (tls) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (BIO* bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()))) {
      // Reads only the first certificate of the text. A text that cannot be parsed leaves null,
      // which Bind later reports through is_valid.
      cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    }
    if (BIO* bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()))) {
      key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    }
    http_ = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  // Pooled client connections each hold a worker while they idle, so the
  // pool is larger than the library's default of eight.
  http_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // An answer goes out in several writes (head, then the body or its chunks);
  // with Nagle's algorithm the client's delayed acknowledgement would hold
  // each small answer back for tens of milliseconds.
  http_->set_tcp_nodelay(true);
  // A pooled connection serves many requests, as a production server's does;
  // the library's default of five per connection made every fifth request of
  // a client open a new one.
  http_->set_keep_alive_max_count(1000);
}

Server::~Server() = default;

void Server::Control(const std::string& method, const std::string& path, ControlHandler handler) {
  // Only stored here. MountControl turns the entries into routes during the first Bind, so
  // handlers must be added before that.
  control_.push_back({{method, path}, std::move(handler)});
}

Result<int> Server::Bind(int port) {
  if (!http_->is_valid()) return std::unexpected(Error("the TLS certificate or key is unusable"));
  // Keeps the routes from being mounted twice when Bind is tried again after a port was taken.
  // Control calls must be mounted first: routes are tried in the order of registration, and the
  // catch-all patterns of MountOperations would otherwise take the /__sim paths.
  if (!mounted_) {
    MountControl();
    MountOperations();
    mounted_ = true;
  }
  if (port == 0) {
    int bound = http_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return std::unexpected(Error("cannot listen on 127.0.0.1"));
    return bound;
  }
  if (!http_->bind_to_port("127.0.0.1", port)) {
    return std::unexpected(Error(fmt::format("cannot listen on 127.0.0.1:{}", port)));
  }
  return port;
}

void Server::Run() { http_->listen_after_bind(); }

void Server::Stop() {
  // Wakes delayed and stalled handlers and ends endless answers first; the listener joins its
  // workers before it returns, so Run would otherwise last as long as they do.
  faults_.Interrupt();
  http_->stop();
}

void Server::MountControl() {
  auto guard = [](const httplib::Request& req, httplib::Response& res) {
    if (IsLoopback(req.remote_addr)) return true;
    WriteReply(Reply::Fail(403, "control calls are accepted from loopback only"), res);
    return false;
  };
  // Wraps a control handler with the loopback check and the parsing of its body. The wrapper
  // copies guard and handler, since it outlives this function. An empty body becomes null, from
  // which FieldReader reads only empty values, so a clock call without a body advances by 0.
  auto add = [&](const std::string& method, const std::string& path, ControlHandler handler) {
    auto fn = [guard, handler](const httplib::Request& req, httplib::Response& res) {
      if (!guard(req, res)) return;
      json body;
      if (!req.body.empty()) {
        std::optional<json> parsed = ParseJson(req.body);
        if (!parsed) return WriteReply(Reply::Fail(400, "body is not JSON"), res);
        body = std::move(*parsed);
      }
      WriteReply(handler(body, Params(req)), res);
    };
    if (method == "GET") http_->Get(path, fn);
    if (method == "POST") http_->Post(path, fn);
    if (method == "DELETE") http_->Delete(path, fn);
  };

  auto ok = [] { return Reply::Json(200, ojson{{"ok", true}}); };
  auto param = [](const std::map<std::string, std::string>& q, const std::string& name) {
    auto it = q.find(name);
    return it == q.end() ? std::string() : it->second;
  };

  add("GET", "/__sim/health", [ok](const json&, const auto&) { return ok(); });
  add("POST", "/__sim/seed", [this, ok](const json& body, const auto&) {
    Status loaded = state_.LoadSeed(body);
    return loaded ? ok() : Reply::Fail(400, loaded.error().text());
  });
  add("GET", "/__sim/state", [this](const json&, const auto&) { return Reply::Json(200, state_.Dump()); });
  add("GET", "/__sim/requests", [this, param](const json&, const auto& q) {
    int64_t since = 0;
    std::string s = param(q, "since");
    if (!s.empty()) since = std::strtoll(s.c_str(), nullptr, 10);
    return Reply::Json(200, log_.List(since, param(q, "path"), param(q, "method")));
  });
  add("DELETE", "/__sim/requests", [this, ok](const json&, const auto&) {
    log_.Clear();
    return ok();
  });
  add("POST", "/__sim/faults", [this, ok](const json& body, const auto&) {
    Result<Fault> fault = ParseFault(body);
    if (!fault) return Reply::Fail(400, fault.error().text());
    faults_.Add(std::move(*fault));
    return ok();
  });
  add("GET", "/__sim/faults", [this](const json&, const auto&) { return Reply::Json(200, faults_.List()); });
  add("DELETE", "/__sim/faults", [this, ok](const json&, const auto&) {
    faults_.Clear();
    return ok();
  });
  add("POST", "/__sim/clock", [this](const json& body, const auto&) {
    FieldReader r(body);
    int64_t advance = r.Int("advance");
    if (!r.ok()) return Reply::Fail(400, r.error());
    return Reply::Json(200, ojson{{"shift", state_.AdvanceClock(advance)}});
  });
  add("POST", "/__sim/settings", [this, ok](const json& body, const auto&) {
    FieldReader r(body);
    int64_t token = r.Int("token_lifetime");
    int64_t permission = r.Int("permission_token_lifetime");
    int64_t upload = r.Int("max_upload_size");
    if (!r.ok()) return Reply::Fail(400, r.error());
    // All three values are checked before the first is applied, so a refused call changes nothing.
    if (token < 0 || permission < 0 || upload < 0) return Reply::Fail(400, "settings must not be negative");
    // The reader gives 0 for a missing member as well, so FindMember decides whether the setting
    // was sent; an explicit 0 is applied.
    if (FindMember(body, "token_lifetime")) state_.SetTokenLifetime(token);
    if (FindMember(body, "permission_token_lifetime")) state_.SetPermissionTokenLifetime(permission);
    if (FindMember(body, "max_upload_size")) state_.SetMaxUploadSize(upload);
    return ok();
  });
  add("POST", "/__sim/users", [this](const json& body, const auto&) {
    FieldReader r(body);
    Account a;
    a.username = r.Text("username");
    a.password = r.Text("password");
    a.email = r.Text("email");
    a.firstname = r.Text("firstname");
    a.lastname = r.Text("lastname");
    std::string locale = r.Text("locale");
    std::string user_id = r.Text("user_id");
    if (!r.ok()) return Reply::Fail(400, r.error());
    if (a.username.empty() || a.password.empty()) return Reply::Fail(400, "username and password are required");
    if (state_.FindAccountByName(a.username)) return Reply::Fail(409, "user already exists");
    a.user_id = user_id.empty() ? state_.NewId("uid:") : user_id;
    if (a.email.empty()) a.email = a.username;
    if (!locale.empty()) a.locale = locale;
    a.created_at = a.modified_at = Time::Now().UTC();
    std::string id = a.user_id;
    state_.PutAccount(std::move(a));
    return Reply::Json(200, ojson{{"user_id", id}});
  });
  add("POST", "/__sim/audit", [this, ok](const json& body, const auto&) {
    FieldReader r(body);
    std::string team = r.Text("team_id");
    json elements = r.Array("elements");
    if (!r.ok()) return Reply::Fail(400, r.error());
    Status added = state_.AppendAuditElements(team, elements);
    return added ? ok() : Reply::Fail(404, added.error().text());
  });
  // Registered after the built-in calls, which win on the same method and path, and before the
  // catch-all below.
  for (auto& [key, handler] : control_) add(key.first, key.second, handler);
  // Keeps a GET with an unknown control path out of Serve, where it would be logged and could use
  // up a fault; the route after it does the same for POST.
  http_->Get("/__sim/.*", [guard](const httplib::Request& req, httplib::Response& res) {
    if (guard(req, res)) WriteReply(Reply::Fail(404, "no such control call"), res);
  });
  http_->Post("/__sim/.*", [guard](const httplib::Request& req, httplib::Response& res) {
    if (guard(req, res)) WriteReply(Reply::Fail(404, "no such control call"), res);
  });
}

void Server::MountOperations() {
  // Static because the route callbacks keep references to the entries long after this function
  // returns. The group (.+) in a path becomes call.path_value in Dispatch.
  static const Operation kOperations[] = {
      {"POST", "/auth/token", Auth::kClient, Body::kForm, &State::AuthToken},
      {"POST", "/auth/revoke", Auth::kNone, Body::kForm, &State::AuthRevoke},
      {"GET", "/me/getDetails", Auth::kBearer, Body::kNone, &State::MeGetDetails},
      {"POST", "/me/addKeys", Auth::kBearer, Body::kJson, &State::MeAddKeys},
      {"POST", "/register/register", Auth::kClient, Body::kJson, &State::RegisterUser},
      {"POST", "/register/sendpin", Auth::kClient, Body::kJson, &State::RegisterSendPin},
      {"GET", "/register/status/(.+)", Auth::kClient, Body::kNone, &State::RegisterStatus},
      {"GET", "/metadata/get/(.+)", Auth::kBearer, Body::kNone, &State::MetadataGet},
      {"POST", "/metadata/set", Auth::kBearer, Body::kJson, &State::MetadataSet},
      {"POST", "/customer/create", Auth::kBearer, Body::kJson, &State::CustomerCreate},
      {"POST", "/teams/get", Auth::kBearer, Body::kJson, &State::TeamsGet},
      {"POST", "/teams/addTeamPublicKeys", Auth::kBearer, Body::kJson, &State::TeamsAddTeamPublicKeys},
      {"POST", "/teams/addProtectedKeys", Auth::kBearer, Body::kJson, &State::TeamsAddProtectedKeys},
      {"POST", "/teams/getProtectedKeys", Auth::kBearer, Body::kJson, &State::TeamsGetProtectedKeys},
      {"POST", "/teams/myTeams", Auth::kBearer, Body::kJson, &State::TeamsMyTeams},
      {"POST", "/teams/update", Auth::kBearer, Body::kJson, &State::TeamsUpdate},
      {"POST", "/teams/getTeamMembers", Auth::kBearer, Body::kJson, &State::TeamsGetTeamMembers},
      {"POST", "/teams/inviteMember", Auth::kBearer, Body::kJson, &State::TeamsInviteMember},
      {"POST", "/teams/reinviteMember", Auth::kBearer, Body::kJson, &State::TeamsReinviteMember},
      {"POST", "/teams/revokeInvitation", Auth::kBearer, Body::kJson, &State::TeamsRevokeInvitation},
      {"POST", "/teams/getLicenseInfo", Auth::kBearer, Body::kJson, &State::TeamsGetLicenseInfo},
      {"POST", "/teams/updateUserNames", Auth::kBearer, Body::kJson, &State::TeamsUpdateUserNames},
      {"POST", "/teams/permissionToken", Auth::kBearer, Body::kJson, &State::TeamsPermissionToken},
      {"POST", "/teams/archive/groups/list", Auth::kBearer, Body::kJson, &State::TeamsListGroups},
      {"POST", "/teams/archive/messages/list", Auth::kBearer, Body::kJson, &State::TeamsListMessages},
      {"POST", "/teamadmin/subscriptionInfo", Auth::kBearer, Body::kJson, &State::TeamAdminSubscriptionInfo},
      {"POST", "/teamadmin/archiveTeamMember", Auth::kBearer, Body::kJson, &State::TeamAdminArchiveMember},
      {"POST", "/teamadmin/getKeyRestoration", Auth::kBearer, Body::kJson, &State::TeamAdminGetKeyRestoration},
      {"POST", "/teamadmin/confirmKeyRestoration", Auth::kBearer, Body::kJson,
       &State::TeamAdminConfirmKeyRestoration},
      {"POST", "/teamadmin/rejectKeyRestoration", Auth::kBearer, Body::kJson, &State::TeamAdminRejectKeyRestoration},
      {"POST", "/teamadmin/auditTeam", Auth::kBearer, Body::kJson, &State::TeamAdminAuditTeam},
      {"GET", "/sharing2/getShare", Auth::kBearer, Body::kNone, &State::SharingGetShare},
  };
  for (const Operation& op : kOperations) {
    auto fn = [this, &op](const httplib::Request& req, httplib::Response& res) { Serve(op, req, res); };
    if (std::string_view(op.method) == "GET") {
      http_->Get(op.path, fn);
    } else {
      http_->Post(op.path, fn);
    }
  }
  // Anything else is logged too and answered 404, as an unknown path of the
  // real backend would be.
  static const Operation kUnknown = {"", "", Auth::kNone, Body::kNone, nullptr};
  auto unknown = [this](const httplib::Request& req, httplib::Response& res) { Serve(kUnknown, req, res); };
  http_->Get(".*", unknown);
  http_->Post(".*", unknown);
  http_->Put(".*", unknown);
  http_->Delete(".*", unknown);
  http_->Patch(".*", unknown);
}

void Server::Serve(const Operation& op, const httplib::Request& req, httplib::Response& res) {
  RequestLog::Entry entry;
  entry.method = req.method;
  entry.path = req.path;
  entry.target = req.target;
  entry.query = QueryOf(req.target);
  for (const auto& [name, value] : req.headers) {
    // The library adds these itself; they are not part of what the client sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    entry.headers.emplace_back(name, value);
  }
  entry.body = req.body;
  // Logged before any fault acts, so delayed and dropped requests show up too.
  log_.Add(std::move(entry));

  std::optional<Fault> fault = faults_.Take(req.method, req.path);
  if (fault && fault->delay_ms > 0) faults_.Wait(fault->delay_ms);
  if (fault && fault->drop) {
    DropConnection(req);
    res.status = 500;
    return;
  }
  // An injected status replaces the operation, and its handler does not run. A fault without one
  // lets Dispatch run first: with truncate on /metadata/set the handler has done its work, and
  // only the answer is damaged.
  if (fault && fault->status != 0) {
    Reply injected;
    injected.status = fault->status;
    injected.body = fault->body;
    injected.headers = fault->headers;
    if (injected.body.empty()) injected.content_type.clear();
    return WriteReply(std::move(injected), res, fault, &faults_);
  }
  if (op.handler == nullptr) return WriteReply(Reply::Fail(404, "no such operation"), res, fault, &faults_);
  WriteReply(Dispatch(op, req), res, fault, &faults_);
}

// The bearer token is tested before the body, so a request with both wrong gets 401, not 400. Only
// bearer operations are authenticated here; for the other kinds the handler gets the headers and
// parameters in the call.
Reply Server::Dispatch(const Operation& op, const httplib::Request& req) {
  Call call;
  // Holds a reference to the request, so the Call must not outlive it.
  call.header = [&req](std::string_view name) { return req.get_header_value(std::string(name)); };
  call.params = Params(req);
  if (req.matches.size() > 1) call.path_value = req.matches[1];
  if (op.auth == Auth::kBearer) {
    Result<std::string> user = state_.Authenticate(req.get_header_value("Authorization"));
    if (!user) return Reply::Fail(401, user.error().text());
    call.user_id = *user;
  }
  if (op.body == Body::kJson) {
    std::optional<json> body = ParseJson(req.body);
    if (!body || !body->is_object()) return Reply::Fail(400, "the body is not a JSON object");
    call.body = std::move(*body);
  }
  return (state_.*op.handler)(call);
}

}  // namespace quork::sim
