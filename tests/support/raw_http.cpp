#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quork::testing {
namespace {

bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
    if (Readable(fd_, std::chrono::milliseconds(0))) break;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::send(fd_, piece.data(), std::min(piece.size(), total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

std::optional<RawAnswer> RawConnection::Read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fill = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd_, left)) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  RawAnswer answer;
  answer.head = pending_.substr(0, end);
  if (answer.head.size() > 12) answer.status = std::atoi(answer.head.c_str() + 9);
  size_t length = 0;
  for (std::string_view name : {"Content-Length: ", "content-length: "}) {
    size_t at = answer.head.find(name);
    if (at != std::string::npos) length = std::strtoull(answer.head.c_str() + at + name.size(), nullptr, 10);
  }
  while (pending_.size() < end + 4 + length) {
    if (!fill()) return std::nullopt;
  }
  answer.body = pending_.substr(end + 4, length);
  pending_.erase(0, end + 4 + length);
  return answer;
}

bool RawConnection::PeerClosed(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return false;
  if (!Readable(fd_, timeout)) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

}  // namespace quork::testing
