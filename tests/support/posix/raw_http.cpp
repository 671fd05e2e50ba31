/*
 * Supplies the POSIX socket calls under RawConnection: connecting to loopback, sending, and
 * polling for what the peer does. Readable and Receive are the primitives that Read builds its
 * answers from. The object owns the descriptor, and -1 marks a failed connection that the
 * destructor must not close.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quork::testing {

bool RawConnection::Readable(std::chrono::milliseconds timeout) const {
  pollfd p{static_cast<int>(fd_), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::ptrdiff_t RawConnection::Receive(char* data, size_t size) {
  return ::recv(static_cast<int>(fd_), data, size, 0);
}

RawConnection::RawConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  fd_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and by default end the test
    // program.
    ssize_t n = ::send(static_cast<int>(fd_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t RawConnection::SendUntilAnswered(size_t total) {
  const std::string piece(64 * 1024, 'x');
  size_t sent = 0;
  while (sent < total) {
    // End of stream also counts as readable, so a closing peer ends the loop too.
    if (Readable(std::chrono::milliseconds(0))) break;
    pollfd p{static_cast<int>(fd_), POLLOUT, 0};
    // The short wait returns to the check above, so an answer is noticed even while the peer reads
    // nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::send(static_cast<int>(fd_), piece.data(), std::min(piece.size(), total - sent),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

bool RawConnection::PeerClosed(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return false;
  if (!Readable(timeout)) return false;
  char c;
  // Peeking leaves a byte that did arrive for the next Read; 0 means an orderly close, a negative
  // result an error such as a reset.
  return ::recv(static_cast<int>(fd_), &c, 1, MSG_PEEK) <= 0;
}

}  // namespace quork::testing
