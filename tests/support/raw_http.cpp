/*
 * Cuts answers out of the byte stream: Read gathers bytes in pending_ until one whole answer is
 * there, then removes just that answer. Bytes of a following answer stay for the next call, as
 * does a partial answer after a time-out.
 */
#include "support/raw_http.h"

#include <cstdlib>

namespace quork::testing {

std::optional<RawAnswer> RawConnection::Read(std::chrono::milliseconds timeout) {
  // One deadline covers head and body, so a slow trickle of bytes cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fill = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(left)) return false;
    char buf[16384];
    std::ptrdiff_t n = Receive(buf, sizeof buf);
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
  // Offset 9 is just past "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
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

}  // namespace quork::testing
