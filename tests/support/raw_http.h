// A bare HTTP/1.1 connection for tests that must control the bytes on the
// wire: several requests over one connection, bodies that are never sent,
// a peer that goes on sending after the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quork::testing {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all bytes; false when the peer stopped taking them.
  bool Send(std::string_view bytes);
  // Sends `total` filler bytes in pieces and stops early when the peer
  // answers or stops reading; returns the bytes sent.
  size_t SendUntilAnswered(size_t total);
  // Reads one answer (its body by Content-Length); nothing on time-out or
  // when the connection ended first.
  std::optional<RawAnswer> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer has closed the connection (nothing more to read).
  bool PeerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer has sent something (an answer, or a part of one) or closed the connection.
  bool PeerSentOrClosed(std::chrono::milliseconds timeout) const { return !pending_.empty() || Readable(timeout); }

 private:
  // The system's side (support/posix, support/windows).
  bool Readable(std::chrono::milliseconds timeout) const;
  std::ptrdiff_t Receive(char* data, size_t size);

  std::intptr_t fd_ = -1;  // a socket; on Windows a SOCKET handle
  std::string pending_;  // bytes read past the last answer
};

}  // namespace quork::testing
