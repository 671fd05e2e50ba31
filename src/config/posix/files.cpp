#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quork::config {
namespace {

Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

Error TooLarge(const std::filesystem::path& path) {
  return Error(fmt::format("read {}: larger than {} bytes", path.string(), kMaxConfigFileBytes));
}

}  // namespace

Result<std::string> ReadWhole(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting
  // for a writer; the type is checked on the open file, not on the name.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(ErrNotFound());
    return std::unexpected(SysError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(SysError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error(fmt::format("read {}: not a regular file", path.string())));
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxConfigFileBytes) {
    ::close(fd);
    return std::unexpected(TooLarge(path));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(SysError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxConfigFileBytes) {  // grew while read
      ::close(fd);
      return std::unexpected(TooLarge(path));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes a temporary file beside `path` and renames it into place, so the
// file holds either the old or the new content, also after a crash.
Status WriteAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::string tmp = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  auto fail = [&](std::string_view op, int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(SysError(op, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    put += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(SysError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(SysError("rename", path, err));
  }
  return {};
}

}  // namespace quork::config
