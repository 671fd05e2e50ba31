/*
 * Wraps the Linux calls for sockets, wake-up pipes, process facts and the local time zone in plain
 * functions. Sockets travel as std::intptr_t and are narrowed to int descriptors at the system
 * call. Waiting, sending and receiving start again when a signal interrupts them, so callers do
 * not see EINTR from these. Failure details stay in errno, which ClearSocketError and
 * SocketErrorText reset and read. A Wakeup is a pipe: one side signals, and the waiter must drain
 * it or its next wait returns at once.
 */
#include "frame/system.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quork::sys {

std::string HostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so the text is terminated even if the name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Counts the cores this process may run on, which can be fewer than the machine has. A failed
// query gives 1, so the result is never 0.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The arguments in this file are separated by zero bytes, so reading up to the first one yields
// argv[0] as the program was started, possibly a relative path. The result is empty if the file
// cannot be opened.
std::string ExecutablePath() {
  std::string p;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != 0) p.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  return p;
}

std::vector<std::string> CommandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// SO_REUSEADDR only: SO_REUSEPORT would let a second service bind the same
// port and share its requests.
void SetListenSocketOptions(std::intptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Linux takes a second listen() on a listening socket as a new queue length.
void RaiseListenBacklog(std::intptr_t socket) { ::listen(static_cast<int>(socket), SOMAXCONN); }

// Tries the bind on a throwaway socket, so the answer holds only for that moment. The host must be
// a numeric IPv4 address: "localhost" gives false with EINVAL.
bool CanBind(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without this option, old connections lingering on the port could make the trial bind fail.
  SetListenSocketOptions(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
  if (!ok) errno = EINVAL;
  ok = ok && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // close() may overwrite errno, so the bind's error is saved first and restored after it. Success
  // leaves 0, for which SocketErrorText returns "".
  const int err = errno;
  ::close(fd);
  errno = ok ? 0 : err;
  return ok;
}

void ClearSocketError() { errno = 0; }

std::string SocketErrorText() { return errno != 0 ? std::strerror(errno) : ""; }

bool WaitSocket(std::intptr_t socket, bool for_writing, int timeout_ms) {
  pollfd p{static_cast<int>(socket), static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // An error or hang-up also counts as ready; the caller's next receive or send then reports it.
    // A timeout gives false, as a failed poll does.
    return n > 0;
  }
}

// False means that poll itself failed. A timeout returns true with all flags false, so callers
// must look at `ready`.
bool WaitSockets(const std::vector<std::intptr_t>& sockets, std::vector<bool>& ready, int timeout_ms) {
  std::vector<pollfd> polled(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) polled[i] = pollfd{static_cast<int>(sockets[i]), POLLIN, 0};
  ready.assign(sockets.size(), false);
  int n = 0;
  do {
    n = ::poll(polled.data(), polled.size(), timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // Any event counts, including hang-up and error, so that the caller touches the socket and
  // learns its state.
  for (size_t i = 0; i < sockets.size(); ++i) ready[i] = polled[i].revents != 0;
  return true;
}

bool OpenWakeup(Wakeup& wakeup) {
  int ends[2];
  // Non-blocking ends matter on both sides: a signal does not stall on a full pipe, and draining
  // stops when the pipe is empty instead of waiting for more.
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  wakeup.socket = ends[0];
  wakeup.signal = ends[1];
  return true;
}

void SignalWakeup(const Wakeup& wakeup) {
  const char byte = 1;
  // A full pipe already wakes the waiter.
  while (::write(static_cast<int>(wakeup.signal), &byte, 1) < 0 && errno == EINTR) {
  }
}

// Reads until nothing is left, so several signals sent before the drain collapse into one wake-up.
void DrainWakeup(const Wakeup& wakeup) {
  char sink[256];
  while (::read(static_cast<int>(wakeup.socket), sink, sizeof sink) > 0) {
  }
}

void CloseWakeup(Wakeup& wakeup) {
  if (wakeup.socket >= 0) ::close(static_cast<int>(wakeup.socket));
  if (wakeup.signal >= 0) ::close(static_cast<int>(wakeup.signal));
  // Forgets the closed numbers, which the system may hand out again for other files.
  wakeup = Wakeup{};
}

// 0 means that the peer has finished sending; a negative result leaves the reason in errno.
std::ptrdiff_t ReceiveSome(std::intptr_t socket, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(socket), data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::ptrdiff_t SendSome(std::intptr_t socket, const char* data, std::size_t size) {
  for (;;) {
    // With MSG_NOSIGNAL a closed peer shows up as EPIPE; otherwise SIGPIPE could end the process.
    // Fewer than `size` bytes may be taken, so the caller must send the rest.
    ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void ShutdownSocket(std::intptr_t socket, bool sending_only) {
  ::shutdown(static_cast<int>(socket), sending_only ? SHUT_WR : SHUT_RDWR);
}

void CloseSocket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

void SocketAddress(std::intptr_t socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  const int fd = static_cast<int>(socket);
  // On failure ip and port keep the values the caller gave them.
  if ((peer ? ::getpeername(fd, a, &len) : ::getsockname(fd, a, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  ip = text;
}

namespace {

// The part of a zone file's path after ".../zoneinfo/", or "".
std::string ZoneOfPath(std::string_view path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  // For example, "/usr/share/zoneinfo/posix/Europe/Berlin" is cut to "posix/Europe/Berlin" here
  // and to "Europe/Berlin" below.
  size_t at = path.rfind(kMarker);
  if (at == std::string_view::npos) return "";
  std::string name(path.substr(at + kMarker.size()));
  // Debian's "posix/" and "right/" trees hold the same zones.
  for (std::string_view tree : {"posix/", "right/"}) {
    if (name.starts_with(tree)) name.erase(0, tree.size());
  }
  return name;
}

// An IANA-like name: letters, digits and "/_+-" only, not empty.
bool LooksLikeZoneName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.starts_with('/')) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string LocalZoneName() {
  // A set TZ decides alone: if it names no zone the result is "", and the system files below are
  // not consulted.
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view value = tz;
    if (value.starts_with(':')) value.remove_prefix(1);
    if (value.empty()) return "UTC";  // an empty TZ is UTC
    if (value.starts_with('/')) {
      std::string name = ZoneOfPath(value);
      return LooksLikeZoneName(name) ? name : "";
    }
    // A zone name, or a POSIX rule ("CET-1CEST") that names no zone.
    return LooksLikeZoneName(value) && value.find('/') != std::string_view::npos ? std::string(value)
           : value == "UTC" || value == "GMT"                                   ? std::string(value)
                                                                                : "";
  }
  char target[512] = {};
  // readlink adds no terminator, so the length n bounds the text. If the file is a copy instead of
  // a link, the call fails and /etc/timezone is tried.
  ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    std::string name = ZoneOfPath(std::string_view(target, static_cast<size_t>(n)));
    if (LooksLikeZoneName(name)) return name;
  }
  if (FILE* f = std::fopen("/etc/timezone", "rb")) {
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::string name = read ? std::string(line) : "";
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.pop_back();
    if (LooksLikeZoneName(name)) return name;
  }
  return "";
}

void WriteStandardOutput(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the text, so the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace quork::sys
