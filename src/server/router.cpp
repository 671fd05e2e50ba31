#include "server/router.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <optional>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "frame/log.h"
#include "frame/secret.h"
#include "frame/system.h"

namespace quork::http {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
constexpr std::string_view kNotFoundBody = "404 page not found";
// Worker threads of the server. The management UI keeps a few connections
// open and an export holds its request for a long time, so the library's
// default of eight is on the small side.
constexpr size_t kWorkerThreads = 24;

// Set while Serve() runs on a server thread, so that the library's logger
// writes a line only for the requests it answered by itself (a malformed
// request, say).
thread_local bool t_served = false;

// The connection of the request the current server thread is reading.
struct Connection;
thread_local Connection* t_connection = nullptr;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

// A Content-Length value: decimal digits only, no sign, within 64 bits.
std::optional<uint64_t> ParseLength(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; with `plus_is_space` also '+' as a blank (query texts).
// A malformed escape is kept as written.
std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::string JoinPaths(std::string_view prefix, std::string_view relative) {
  std::string out(prefix);
  if (relative.empty()) return out.empty() ? "/" : out;
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  out.push_back('/');
  out.append(relative);
  return out;
}

std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(R"(\^$.|?*+()[]{}-/)", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The failed bind's system text, starting lower-case like the rest of our texts.
std::string BindErrorText() {
  std::string text = sys::SocketErrorText();
  if (text.empty()) return "cannot bind";
  text[0] = Lower(text[0]);
  return text;
}

// "[HTTP] 2006/01/02 - 15:04:05 | 200 |    1.234ms |       127.0.0.1 | GET      "/path?x=1""
std::string RequestLogLine(const Request& request, int status, std::chrono::nanoseconds latency) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  double ms = static_cast<double>(latency.count()) / 1e6;
  std::string target = request.target.empty() ? request.path : request.target;
  return fmt::format("[HTTP] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} \"{}\"\n", when, status, ms,
                     request.remote_addr, request.method, target);
}


// Milliseconds of a library time-out given as seconds and microseconds.
int TimeoutMs(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// Waits until the socket is readable (or writable); false on time-out or failure.
bool WaitFor(socket_t fd, bool for_writing, int timeout_ms) {
  return sys::WaitSocket(static_cast<std::intptr_t>(fd), for_writing, timeout_ms);
}

// The first bytes of a request, up to the end of its head, may take this long
// in all (not per byte): a peer that sends its head a byte at a time is cut
// off here. The same deadline holds for the body that follows the head: the
// whole request is here within this time of its first byte. The keep-alive
// wait before the first byte is the library's.
constexpr auto kHeadDeadline = std::chrono::seconds(5);
// The most bytes a request head may take; a longer one is answered 431.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// Connections waiting for a request head at once; past this, the one that has
// waited longest is closed (a peer that is really sending is served in
// milliseconds).
constexpr size_t kMaxWaitingConnections = 512;
// Requests handed to a worker before their body is here (a body that does not
// fit the head's buffer, or a chunked one), served at once; the others wait in
// the lobby for a turn, so that slow bodies cannot hold every worker.
constexpr size_t kMaxBodyReaders = 16;
// Worker threads beyond kWorkerThreads, started when every worker is busy
// (long requests, exports above all), so that the UI is still served.
constexpr size_t kMaxWorkerThreads = 128;

using Clock = std::chrono::steady_clock;

// One accepted connection, read through a buffer that lives as long as the
// connection (so bytes read ahead belong to the next request, not lost), with
// a budget for the body of the current request: once the budget is spent,
// reads fail, the library gives up on the body, and the connection is closed
// after the answer. While a request head is read, every wait ends at the
// head's deadline.
struct Connection final : httplib::Stream {
  Connection(socket_t fd, int read_timeout_ms, int write_timeout_ms, size_t requests_left)
      : fd(fd), read_timeout_ms(read_timeout_ms), write_timeout_ms(write_timeout_ms), requests_left(requests_left) {}
  ~Connection() override {
    sys::ShutdownSocket(static_cast<std::intptr_t>(fd), /*sending_only=*/false);
    sys::CloseSocket(static_cast<std::intptr_t>(fd));
  }

  bool is_readable() const override { return begin < end || WaitFor(fd, false, ReadWaitMs()); }
  bool is_writable() const override { return WaitFor(fd, true, write_timeout_ms); }

  ssize_t read(char* ptr, size_t size) override {
    if (budget == 0) {
      over_budget = true;
      return -1;
    }
    size = std::min(size, budget);
    ssize_t n = ReadRaw(ptr, size);
    if (n > 0 && budget != kUnlimited) budget -= static_cast<size_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return sys::SendSome(static_cast<std::intptr_t>(fd), ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sys::SocketAddress(static_cast<std::intptr_t>(fd), /*peer=*/true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sys::SocketAddress(static_cast<std::intptr_t>(fd), /*peer=*/false, ip, port);
  }
  socket_t socket() const override { return fd; }

  // Reads and drops exactly `n` bytes; false when the peer does not send them.
  bool Discard(size_t n) {
    char sink[16384];
    while (n > 0) {
      ssize_t got = ReadRaw(sink, std::min(n, sizeof sink));
      if (got <= 0) return false;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // Waiting for a head: from now, the keep-alive time for its first byte.
  void AwaitHead(std::chrono::seconds keep_alive) {
    head_deadline.reset();
    idle_deadline = Clock::now() + keep_alive;
    if (begin < end) StartHead();
  }
  // The head's first byte is here: the head's deadline runs.
  void StartHead() {
    if (!head_deadline) head_deadline = Clock::now() + kHeadDeadline;
  }
  // The head has been read (the library is past it): the body that follows
  // has what is left of the head's deadline.
  void EndHead() { StartHead(); }
  Clock::time_point deadline() const { return head_deadline ? *head_deadline : idle_deadline; }
  // What the buffer holds of the next request.
  enum class Buffered {
    kPart,        // not yet the whole head, or a body that fits the buffer is still coming
    kWhole,       // the head and its body (or a head the router will refuse)
    kBodyToRead,  // the head; its body is read by the worker (larger than the buffer, or chunked)
  };
  Buffered RequestBuffered() const {
    std::string_view pending(buffer.data() + begin, end - begin);
    size_t head_end = pending.find("\r\n\r\n");
    size_t blank = 4;
    if (size_t lf = pending.find("\n\n"); lf != std::string_view::npos && (head_end == std::string_view::npos || lf < head_end)) {
      head_end = lf;
      blank = 2;
    }
    if (head_end == std::string_view::npos) return Buffered::kPart;
    const std::string_view head = pending.substr(0, head_end);
    std::optional<uint64_t> length;
    for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
      std::string_view line = head.substr(at + 1);
      line = line.substr(0, line.find('\n'));
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      for (char& ch : name) ch = Lower(ch);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      // A chunked body, or one the peer sends only after a "100 Continue".
      if (name == "transfer-encoding" || name == "expect") return Buffered::kBodyToRead;
      if (name != "content-length") continue;
      std::string_view text = line.substr(colon + 1);
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
      std::optional<uint64_t> value = ParseLength(text);
      // A malformed or second, differing length is the router's to refuse.
      if (!value || (length && *length != *value)) return Buffered::kWhole;
      length = value;
    }
    const uint64_t request = head_end + blank + length.value_or(0);
    if (request <= pending.size()) return Buffered::kWhole;
    return request <= kMaxHeadBytes ? Buffered::kPart : Buffered::kBodyToRead;
  }
  // Reads what the socket has into the buffer, without waiting: the bytes
  // read, 0 when the peer has ended, -1 on failure or when the head has
  // outgrown kMaxHeadBytes (`head_too_long`).
  ssize_t Fill() {
    if (begin == end) begin = end = 0;
    if (end - begin >= kMaxHeadBytes) {
      head_too_long = true;
      return -1;
    }
    if (end == buffer.size()) {
      if (begin > 0) {
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      } else {
        buffer.resize(std::min(buffer.size() * 2, kMaxHeadBytes));
      }
    }
    ssize_t n = Recv(buffer.data() + end, buffer.size() - end);
    if (n > 0) {
      end += static_cast<size_t>(n);
      StartHead();
    }
    return n;
  }

  // True once the library asked for more body than the budget allowed.
  bool budget_spent() const { return over_budget; }
  bool has_buffered() const { return begin < end; }

  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
  const socket_t fd;
  const int read_timeout_ms;
  const int write_timeout_ms;
  size_t requests_left;        // on this connection, the library's keep-alive count
  size_t budget = kUnlimited;  // body bytes the library may still read
  bool over_budget = false;
  bool close_after_answer = false;
  bool head_too_long = false;
  bool body_reader = false;  // served while its body is still coming (kMaxBodyReaders)

 private:
  // The wait of one read: the read time-out, or less when the head's deadline is nearer.
  int ReadWaitMs() const {
    if (!head_deadline) return read_timeout_ms;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*head_deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, read_timeout_ms));
  }
  ssize_t ReadRaw(char* ptr, size_t size) {
    if (begin == end) {
      // Past the deadline a request gets no more bytes, even when some are waiting.
      if (head_deadline && Clock::now() >= *head_deadline) return -1;
      if (!WaitFor(fd, false, ReadWaitMs())) return -1;
      // Large reads go straight to the caller; small ones (the library reads
      // request lines byte by byte) through the buffer.
      if (size >= buffer.size()) return Recv(ptr, size);
      ssize_t n = Recv(buffer.data(), buffer.size());
      if (n <= 0) return n;
      begin = 0;
      end = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end - begin);
    std::memcpy(ptr, buffer.data() + begin, n);
    begin += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Recv(char* ptr, size_t size) { return sys::ReceiveSome(static_cast<std::intptr_t>(fd), ptr, size); }

  std::vector<char> buffer = std::vector<char>(4096);
  size_t begin = 0;
  size_t end = 0;
  std::optional<Clock::time_point> head_deadline;  // set once the head's first byte is here
  Clock::time_point idle_deadline;
};

// Worker threads: kWorkerThreads from the start, more (up to
// kMaxWorkerThreads) when a job finds every one of them busy.
class WorkerPool {
 public:
  WorkerPool() {
    for (size_t i = 0; i < kWorkerThreads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~WorkerPool() { Shutdown(); }

  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < kMaxWorkerThreads) {
      threads_.emplace_back([this] { Work(); });
    }
    ready_.notify_one();
  }
  // Runs the jobs still queued, then joins every thread.
  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

// One thread that holds every connection waiting for a request (a new
// connection, or a kept one between requests) and hands a connection to the
// workers only once its head is here whole, and its body too when it fits the
// head's buffer. A peer that sends slowly holds a socket and a small buffer,
// never a worker; one whose body a worker must read waits for one of
// kMaxBodyReaders turns, and each byte of its request comes within the head's
// deadline.
class Lobby {
 public:
  using Dispatch = std::function<void(std::unique_ptr<Connection>)>;
  explicit Lobby(Dispatch dispatch) : dispatch_(std::move(dispatch)) {
    // Without a wake-up (the system refused one) the lobby looks for new connections every 10 ms.
    woken_ = sys::OpenWakeup(wakeup_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Lobby() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (woken_) sys::SignalWakeup(wakeup_);
    thread_.join();
    if (woken_) sys::CloseWakeup(wakeup_);
  }

  // Takes `connection` in (from any thread); after the stop it is closed.
  void Add(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      arriving_.push_back(std::move(connection));
    }
    if (woken_) sys::SignalWakeup(wakeup_);
  }

  // A request that was served while its body was coming is done: the next one may go.
  void EndBodyReader() {
    body_readers_.fetch_sub(1);
    if (woken_) sys::SignalWakeup(wakeup_);
  }

 private:
  // Hands on the requests whose body a worker reads, oldest first, while
  // fewer than kMaxBodyReaders are served; the others keep their turn.
  void HandOnInTurn(std::vector<std::unique_ptr<Connection>>& in_turn) {
    size_t handed = 0;
    while (handed < in_turn.size() && body_readers_.load() < kMaxBodyReaders) {
      body_readers_.fetch_add(1);
      in_turn[handed]->body_reader = true;
      dispatch_(std::move(in_turn[handed++]));
    }
    in_turn.erase(in_turn.begin(), in_turn.begin() + static_cast<std::ptrdiff_t>(handed));
  }

  void Run() {
    std::vector<std::unique_ptr<Connection>> waiting;  // oldest first
    // Whole heads whose body a worker is to read, waiting for their turn (not
    // read further meanwhile); oldest first.
    std::vector<std::unique_ptr<Connection>> in_turn;
    std::vector<std::intptr_t> sockets;
    std::vector<bool> ready;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        for (auto& c : arriving_) waiting.push_back(std::move(c));
        arriving_.clear();
      }
      const Clock::time_point now = Clock::now();
      // Past its deadline, or crowded out by newer ones: closed.
      for (auto* list : {&waiting, &in_turn}) {
        std::erase_if(*list, [&](const std::unique_ptr<Connection>& c) { return c->deadline() <= now; });
        if (list->size() > kMaxWaitingConnections) {
          list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(list->size() - kMaxWaitingConnections));
        }
      }
      HandOnInTurn(in_turn);
      Clock::time_point next = now + (woken_ ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(10));
      const size_t first = woken_ ? 1 : 0;  // where the connections start in `sockets`
      sockets.clear();
      if (woken_) sockets.push_back(wakeup_.socket);
      for (const auto& c : waiting) {
        sockets.push_back(static_cast<std::intptr_t>(c->fd));
        next = std::min(next, c->deadline());
      }
      for (const auto& c : in_turn) next = std::min(next, c->deadline());
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      if (!sys::WaitSockets(sockets, ready, static_cast<int>(wait))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (woken_ && ready[0]) sys::DrainWakeup(wakeup_);
      // Read what came, and hand on the connections whose head is whole.
      std::vector<std::unique_ptr<Connection>> kept;
      kept.reserve(waiting.size());
      for (size_t i = 0; i < waiting.size(); ++i) {
        std::unique_ptr<Connection>& c = waiting[i];
        if (!ready[first + i]) {
          kept.push_back(std::move(c));
          continue;
        }
        const ssize_t n = c->Fill();
        if (n <= 0 && !c->head_too_long) continue;  // ended or failed: closed
        const Connection::Buffered buffered =
            c->head_too_long ? Connection::Buffered::kWhole : c->RequestBuffered();
        if (buffered == Connection::Buffered::kWhole) {
          dispatch_(std::move(c));
        } else if (buffered == Connection::Buffered::kBodyToRead) {
          in_turn.push_back(std::move(c));
        } else {
          kept.push_back(std::move(c));
        }
      }
      waiting.swap(kept);
      HandOnInTurn(in_turn);
    }
  }

  Dispatch dispatch_;
  sys::Wakeup wakeup_;
  bool woken_ = false;  // wakeup_ is open
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> arriving_;  // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::atomic<size_t> body_readers_{0};                // requests served while their body is coming
  std::thread thread_;                                 // last: started once the members above exist
};

// Runs a function where the library's task queue would queue it: the
// library's accept loop hands each new socket straight to the lobby.
class InlineQueue final : public httplib::TaskQueue {
 public:
  explicit InlineQueue(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { on_shutdown_(); }

 private:
  std::function<void()> on_shutdown_;
};

// The library's server with our own connection loop: heads are awaited in the
// lobby, requests served by the workers, and an answer given before the body
// was read can drop the connection instead of leaving the body's bytes to be
// parsed as the next request.
class ConnectionServer final : public httplib::Server {
 public:
  ConnectionServer() {
    new_task_queue = [this] {
      Start();
      return new InlineQueue([this] { Shutdown(); });
    };
  }
  ~ConnectionServer() override { Shutdown(); }

  // After the bind: a longer queue of connections not yet accepted.
  void RaiseBacklog() {
    if (svr_sock_ != INVALID_SOCKET) sys::RaiseListenBacklog(static_cast<std::intptr_t>(svr_sock_.load()));
  }

 private:
  // The lobby and the workers, for one run of the accept loop.
  void Start() {
    std::lock_guard lock(run_mu_);
    pool_ = std::make_unique<WorkerPool>();
    lobby_ = std::make_unique<Lobby>([this](std::unique_ptr<Connection> c) { Dispatch(std::move(c)); });
  }
  // Closes the waiting connections, lets the requests being served finish.
  void Shutdown() {
    std::unique_ptr<Lobby> lobby;
    std::unique_ptr<WorkerPool> pool;
    {
      std::lock_guard lock(run_mu_);
      lobby = std::move(lobby_);
      pool = std::move(pool_);
    }
    lobby.reset();
    if (pool) pool->Shutdown();
  }

  // Called by the accept loop (through InlineQueue) for each new socket.
  bool process_and_close_socket(socket_t sock) override {
    auto connection = std::make_unique<Connection>(sock, TimeoutMs(read_timeout_sec_, read_timeout_usec_),
                                                   TimeoutMs(write_timeout_sec_, write_timeout_usec_),
                                                   keep_alive_max_count_);
    connection->AwaitHead(std::chrono::seconds(keep_alive_timeout_sec_));
    std::lock_guard lock(run_mu_);
    if (lobby_) lobby_->Add(std::move(connection));
    return true;
  }

  void Dispatch(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(run_mu_);
    if (!pool_) return;
    auto* raw = connection.release();
    pool_->Submit([this, raw] { Serve(std::unique_ptr<Connection>(raw)); });
  }

  // Serves the requests of a connection whose head is here, then hands it
  // back to the lobby for the next one (or closes it).
  void Serve(std::unique_ptr<Connection> connection) {
    if (connection->head_too_long) {
      constexpr std::string_view kRefusal =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      (void)connection->write(kRefusal.data(), kRefusal.size());
      LingeringClose(connection->fd);
      return;
    }
    t_connection = connection.get();
    for (;;) {
      connection->budget = Connection::kUnlimited;
      connection->over_budget = false;
      connection->StartHead();
      bool closed = false;
      const bool ok = process_request(*connection, connection->requests_left == 1, closed, nullptr);
      --connection->requests_left;
      if (connection->body_reader) {
        connection->body_reader = false;
        std::lock_guard lock(run_mu_);
        if (lobby_) lobby_->EndBodyReader();
      }
      const bool refused = connection->close_after_answer || connection->budget_spent();
      if (!ok || closed || refused || connection->requests_left == 0 || svr_sock_ == INVALID_SOCKET) {
        t_connection = nullptr;
        if (refused) LingeringClose(connection->fd);
        return;  // closed with the connection
      }
      connection->AwaitHead(std::chrono::seconds(keep_alive_timeout_sec_));
      // Served on here only when the next request is here whole.
      if (connection->RequestBuffered() != Connection::Buffered::kWhole) break;
    }
    t_connection = nullptr;
    std::lock_guard lock(run_mu_);
    if (lobby_) lobby_->Add(std::move(connection));
  }

  // The answer has been written but the peer may still be sending the body we
  // refused. Closing at once would reset the connection and could destroy the
  // answer before the peer reads it; so stop sending, and drop what arrives for
  // a short while before closing.
  static void LingeringClose(socket_t fd) {
    sys::ShutdownSocket(static_cast<std::intptr_t>(fd), /*sending_only=*/true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    size_t dropped = 0;
    while (dropped < (1u << 20)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitFor(fd, false, static_cast<int>(left.count()))) return;
      ssize_t n = sys::ReceiveSome(static_cast<std::intptr_t>(fd), sink, sizeof sink);
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  std::mutex run_mu_;  // guards lobby_ and pool_ (not what they do)
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<Lobby> lobby_;
};

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = Lower(a[i]);
    char y = Lower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Request::HasHeader(std::string_view name) const { return headers.find(std::string(name)) != headers.end(); }

std::string Request::Query(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
  }
  return "";
}

// ---------------------------------------------------------------------------
// Ctx

Ctx::Ctx(Request& request, Response& response, const std::vector<const std::function<void(Ctx&)>*>& chain)
    : request_(request), response_(response), chain_(chain) {}

void Ctx::Next() {
  while (!aborted_ && index_ < chain_.size()) {
    const HandlerFunc* step = chain_[index_++];
    (*step)(*this);
  }
}

void Ctx::AbortWithStatus(int status) {
  Status(status);
  Abort();
}

void Ctx::Status(int status) {
  response_.status = status;
  response_.body.clear();
  response_.headers.erase("Content-Type");
}

void Ctx::JSON(int status, const nlohmann::json& body) {
  Data(status, kJsonContentType, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Ctx::JSON(int status, const nlohmann::ordered_json& body) {
  Data(status, kJsonContentType, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Ctx::Data(int status, std::string_view content_type, std::string body) {
  response_.status = status;
  response_.headers.erase("Content-Type");
  response_.headers.emplace("Content-Type", std::string(content_type));
  response_.body = std::move(body);
}

// ---------------------------------------------------------------------------
// Router

struct Router::Impl {
  struct Route {
    std::vector<std::shared_ptr<HandlerFunc>> owned;
    std::vector<const HandlerFunc*> chain;
  };

  ConnectionServer server;
  size_t body_limit = kDefaultBodyLimit;
  mutable std::shared_mutex mutex;  // guards routes, middleware, groups
  std::map<std::pair<std::string, std::string>, Route> routes;  // (method, path)
  std::vector<std::shared_ptr<HandlerFunc>> middleware;
  std::deque<std::unique_ptr<RouteGroup>> groups;
  std::mutex log_mutex;
  RequestLogSink request_log;
  std::atomic<bool> listening{false};
  std::atomic<bool> stop_requested{false};

  bool HasRoute(const std::string& method, const std::string& path) const {
    std::shared_lock lock(mutex);
    return routes.contains({method, path});
  }
};

namespace {

Request FromLibrary(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.target = in.target;
  out.path = in.path;
  size_t q = in.target.find('?');
  if (q != std::string::npos) out.query = in.target.substr(q + 1);
  for (const auto& [k, v] : in.headers) {
    // The library adds these itself; they were not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    out.headers.emplace(k, v);
  }
  out.body = in.body;
  out.remote_addr = in.remote_addr;
  return out;
}

void ToLibrary(Response&& in, httplib::Response& out) {
  out.status = in.status;
  for (auto& [k, v] : in.headers) out.headers.emplace(k, v);
  out.body = std::move(in.body);
}

}  // namespace

Router::Router() : impl_(std::make_unique<Impl>()) {
  httplib::Server& server = impl_->server;
  // Answers leave in one piece as soon as they are written; with Nagle's
  // algorithm and the peer's delayed ACK every round trip took some 40 ms.
  server.set_tcp_nodelay(true);
  // The UI sends many small requests over one connection.
  server.set_keep_alive_max_count(1000);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // service bind the same port and share its requests. Only SO_REUSEADDR.
  server.set_socket_options([](socket_t sock) { sys::SetListenSocketOptions(static_cast<std::intptr_t>(sock)); });
  // Before the library reads a body: refuse one beyond the bound without
  // reading it, and answer unknown routes (with no middleware of any group).
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using Outcome = httplib::Server::HandlerResponse;
    Connection* connection = t_connection;
    if (connection != nullptr) connection->EndHead();
    auto refuse = [&](int status) {
      res.status = status;
      res.set_header("Connection", "close");
      if (connection != nullptr) connection->close_after_answer = true;
      return Outcome::Handled;
    };
    bool chunked = Lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    std::optional<uint64_t> length;
    if (req.has_header("Content-Length")) {
      length = ParseLength(req.get_header_value("Content-Length"));
      if (!length) return refuse(400);
      // Two lengths that differ leave the body's end open to either reading: malformed.
      for (auto [it, end] = req.headers.equal_range("Content-Length"); it != end; ++it) {
        if (ParseLength(it->second) != length) return refuse(400);
      }
      if (*length > impl_->body_limit) return refuse(413);
    }
    if (!impl_->HasRoute(req.method, req.path)) {
      // The body is nobody's; it must not stay on a kept connection.
      if (chunked || connection == nullptr) {
        if (connection != nullptr) connection->close_after_answer = true;
      } else if (length.value_or(0) > 0 && !connection->Discard(*length)) {
        connection->close_after_answer = true;
      }
      ToLibrary(Serve(FromLibrary(req)), res);
      if (connection != nullptr && connection->close_after_answer) res.set_header("Connection", "close");
      return Outcome::Handled;
    }
    if (connection != nullptr) connection->budget = impl_->body_limit;
    return Outcome::Unhandled;
  });
  // An error the library answers by itself (a malformed request, a body it
  // gave up reading) leaves unknown bytes on the connection: end it after the
  // answer. A chunked body that ran over its budget is answered 413.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (t_served || t_connection == nullptr) return httplib::Server::HandlerResponse::Unhandled;
    if (t_connection->budget_spent()) {
      res.status = 413;
      res.body.clear();
    }
    t_connection->close_after_answer = true;
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (t_served) {
      t_served = false;
      return;
    }
    Request r;
    r.method = req.method;
    r.target = req.target;
    r.remote_addr = req.remote_addr;
    WriteRequestLog(RequestLogLine(r, res.status, std::chrono::nanoseconds(0)));
  });
  // Serve() already recovers; this only guards the conversion around it.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
  });
}

Router::~Router() { Stop(); }

void Router::Use(HandlerFunc middleware) {
  std::unique_lock lock(impl_->mutex);
  impl_->middleware.push_back(std::make_shared<HandlerFunc>(std::move(middleware)));
}

RouteGroup& Router::Group(std::string prefix) {
  std::unique_lock lock(impl_->mutex);
  impl_->groups.push_back(std::unique_ptr<RouteGroup>(new RouteGroup(*this, std::move(prefix))));
  return *impl_->groups.back();
}

void Router::SetBodyLimit(size_t bytes) { impl_->body_limit = bytes; }

void Router::SetRequestLog(RequestLogSink sink) {
  std::lock_guard lock(impl_->log_mutex);
  impl_->request_log = std::move(sink);
}

void Router::AddRoute(std::string method, std::string path, std::vector<std::shared_ptr<HandlerFunc>> chain) {
  Impl::Route route;
  {
    std::unique_lock lock(impl_->mutex);
    route.owned = impl_->middleware;
  }
  route.owned.insert(route.owned.end(), chain.begin(), chain.end());
  for (const auto& step : route.owned) route.chain.push_back(step.get());

  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    ToLibrary(Serve(FromLibrary(req)), res);
  };
  std::string pattern = RegexEscape(path);
  {
    std::unique_lock lock(impl_->mutex);
    auto [it, inserted] = impl_->routes.try_emplace({method, path}, std::move(route));
    if (!inserted) {
      log::Errorf(nullptr, "route {} {} is mounted twice; the first one stays", method, path);
      return;
    }
  }
  httplib::Server& server = impl_->server;
  if (method == "GET") server.Get(pattern, dispatch);
  else if (method == "POST") server.Post(pattern, dispatch);
  else if (method == "PUT") server.Put(pattern, dispatch);
  else if (method == "PATCH") server.Patch(pattern, dispatch);
  else if (method == "DELETE") server.Delete(pattern, dispatch);
  else if (method == "OPTIONS") server.Options(pattern, dispatch);
}

Response Router::Serve(Request request) {
  auto started = std::chrono::steady_clock::now();
  // A UI request's body is its plain text once the channel has opened it (a password, a passphrase).
  const ScrubOnExit body_wiped(request.body);
  if (request.path.empty() && !request.target.empty()) {
    std::string_view target = request.target;
    size_t q = target.find('?');
    request.path = Unescape(target.substr(0, q), false);
    if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
  }
  if (request.target.empty()) request.target = request.query.empty() ? request.path : request.path + "?" + request.query;

  // Copy the chain under the lock; the handlers run without it.
  std::vector<std::shared_ptr<HandlerFunc>> owned;
  std::vector<const HandlerFunc*> chain;
  bool found = false;
  {
    std::shared_lock lock(impl_->mutex);
    auto it = impl_->routes.find({request.method, request.path});
    if (it != impl_->routes.end()) {
      owned = it->second.owned;
      found = true;
    } else {
      owned = impl_->middleware;
    }
  }
  auto not_found = std::make_shared<HandlerFunc>([](Ctx& c) {
    c.Data(404, "text/plain", std::string(kNotFoundBody));
  });
  if (!found) owned.push_back(not_found);
  for (const auto& step : owned) chain.push_back(step.get());

  Response response;
  {
    Ctx ctx(request, response, chain);
    // The router's own recovery: the last guard when a fault escapes
    // everything the program installed.
    try {
      ctx.Next();
    } catch (...) {
      log::Error(nullptr, "a request failed abruptly outside any recovery middleware; answered 500");
      response = Response{};
      response.status = 500;
    }
  }

  WriteRequestLog(RequestLogLine(request, response.status, std::chrono::steady_clock::now() - started));
  t_served = true;
  return response;
}

void Router::WriteRequestLog(const std::string& line) {
  std::lock_guard lock(impl_->log_mutex);
  if (impl_->request_log) {
    impl_->request_log(line);
  } else {
    sys::WriteStandardOutput(line);
  }
}

Status Router::ListenAndServe(const std::string& host, int port) {
  if (port < 0 || port > 65535) {
    return std::unexpected(Error(fmt::format("listen tcp: address {}:{}: invalid port", host, port)));
  }
  sys::ClearSocketError();
  if (!impl_->server.bind_to_port(host, port)) {
    return std::unexpected(Error(fmt::format("listen tcp {}:{}: bind: {}", host, port, BindErrorText())));
  }
  impl_->server.RaiseBacklog();
  return ListenAfterBind();
}

Status Router::CheckPort(const std::string& host, int port) {
  if (port < 0 || port > 65535) {
    return std::unexpected(Error(fmt::format("listen tcp: address {}:{}: invalid port", host, port)));
  }
  sys::ClearSocketError();
  if (!sys::CanBind(host, port)) {
    return std::unexpected(Error(fmt::format("listen tcp {}:{}: bind: {}", host, port, BindErrorText())));
  }
  return {};
}

Result<int> Router::BindToAnyPort(const std::string& host) {
  sys::ClearSocketError();
  int port = impl_->server.bind_to_any_port(host);
  if (port < 0) {
    return std::unexpected(Error(fmt::format("listen tcp {}:0: bind: {}", host, BindErrorText())));
  }
  impl_->server.RaiseBacklog();
  return port;
}

Status Router::ListenAfterBind() {
  impl_->listening = true;
  bool ok = !impl_->stop_requested && impl_->server.listen_after_bind();
  impl_->listening = false;
  if (!ok && !impl_->stop_requested) return std::unexpected(Error("http server stopped: cannot accept"));
  return {};
}

void Router::Stop() {
  if (!impl_) return;
  impl_->stop_requested = true;
  // A listener that has not yet started would miss the stop; wait for it.
  while (impl_->listening && !impl_->server.is_running()) std::this_thread::yield();
  if (impl_->server.is_running()) impl_->server.stop();
}

// ---------------------------------------------------------------------------
// RouteGroup

void RouteGroup::Use(HandlerFunc middleware) {
  middleware_.push_back(std::make_shared<HandlerFunc>(std::move(middleware)));
}

void RouteGroup::GET(std::string_view relative_path, HandlerFunc handler) {
  Handle("GET", relative_path, std::move(handler));
}

void RouteGroup::POST(std::string_view relative_path, HandlerFunc handler) {
  Handle("POST", relative_path, std::move(handler));
}

void RouteGroup::Handle(std::string_view method, std::string_view relative_path, HandlerFunc handler) {
  std::vector<std::shared_ptr<HandlerFunc>> chain = middleware_;
  chain.push_back(std::make_shared<HandlerFunc>(std::move(handler)));
  router_.AddRoute(std::string(method), JoinPaths(prefix_, relative_path), std::move(chain));
}

}  // namespace quork::http
