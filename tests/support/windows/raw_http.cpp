// Winsock's side of the bare test connection.
#include "support/raw_http.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace quork::testing {
namespace {

SOCKET AsSocket(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

// True means that a call on the socket has something to report, which may be an error or a hang-up
// as well as data, since WSAPoll flags those unasked. A timeout (0) and a failed poll (negative)
// both give false.
bool Wait(std::intptr_t fd, SHORT events, int timeout_ms) {
  WSAPOLLFD p{AsSocket(fd), events, 0};
  return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

}  // namespace

bool RawConnection::Readable(std::chrono::milliseconds timeout) const {
  return Wait(fd_, POLLRDNORM, static_cast<int>(timeout.count()));
}

std::ptrdiff_t RawConnection::Receive(char* data, size_t size) {
  const int n = ::recv(AsSocket(fd_), data, static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// A failed socket or connect returns without setting fd_. The object still counts as constructed,
// so its destructor runs and WSACleanup balances WSAStartup.
RawConnection::RawConnection(int port) {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return;
  }
  fd_ = static_cast<std::intptr_t>(s);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::closesocket(AsSocket(fd_));
  ::WSACleanup();
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send takes an int length and may accept fewer bytes than offered, so the size is capped at 1
    // << 30 and the loop drops just the n bytes taken.
    const int n = ::send(AsSocket(fd_), bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t RawConnection::SendUntilAnswered(size_t total) {
  const std::string piece(64 * 1024, 'x');
  // A blocking send would hang once the peer stops reading, and its early answer would go unseen.
  // For a total of 100000 the pieces are at most 65536 and then 34464 bytes.
  u_long nonblocking = 1;
  ::ioctlsocket(AsSocket(fd_), FIONBIO, &nonblocking);
  size_t sent = 0;
  while (sent < total) {
    if (Readable(std::chrono::milliseconds(0))) break;
    if (!Wait(fd_, POLLWRNORM, 100)) continue;
    const int n = ::send(AsSocket(fd_), piece.data(), static_cast<int>(std::min(piece.size(), total - sent)), 0);
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Send treats a would-block result as failure, so the socket must be blocking again before it is
  // used.
  nonblocking = 0;
  ::ioctlsocket(AsSocket(fd_), FIONBIO, &nonblocking);
  return sent;
}

bool RawConnection::PeerClosed(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return false;
  if (!Readable(timeout)) return false;
  char c;
  // MSG_PEEK leaves the byte queued for a later Receive; 0 is an orderly close and a negative
  // result, such as a reset, counts as closed too.
  return ::recv(AsSocket(fd_), &c, 1, MSG_PEEK) <= 0;
}

}  // namespace quork::testing
