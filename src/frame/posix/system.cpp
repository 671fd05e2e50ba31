#include "frame/system.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quork::sys {

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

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

void ClearSocketError() { errno = 0; }

std::string SocketErrorText() { return errno != 0 ? std::strerror(errno) : ""; }

bool WaitSocket(std::intptr_t socket, bool for_writing, int timeout_ms) {
  pollfd p{static_cast<int>(socket), static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::ptrdiff_t ReceiveSome(std::intptr_t socket, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(socket), data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::ptrdiff_t SendSome(std::intptr_t socket, const char* data, std::size_t size) {
  for (;;) {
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

}  // namespace quork::sys
