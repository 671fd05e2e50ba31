#include "platform/lockfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quork::platform {
namespace {

// Retries of a takeover before giving up; each round removes one stale file,
// so more rounds than this mean others keep writing stale files.
constexpr int kMaxAttempts = 32;

std::string LockErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, LockErrnoText(err)));
}

// The process id of a lock file's content: decimal digits, optionally
// surrounded by blanks, then a line feed or the end.
bool ParsePid(const std::string& content, pid_t& pid) {
  size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
  bool negative = false;
  if (i < content.size() && (content[i] == '+' || content[i] == '-')) negative = content[i++] == '-';
  size_t digits_start = i;
  int64_t value = 0;
  while (i < content.size() && content[i] >= '0' && content[i] <= '9') {
    value = value * 10 + (content[i] - '0');
    if (value > 0x7fffffff) return false;
    ++i;
  }
  if (i == digits_start) return false;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\r')) ++i;
  if (i < content.size() && content[i] != '\n') return false;
  if (negative || value <= 0) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

// Reads the file; on failure `missing` tells whether it does not exist.
Result<std::string> ReadAll(const std::string& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return std::unexpected(PathError("open", path, errno));
  }
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) break;  // no lock file of ours is this long
  }
  ::close(fd);
  return out;
}

// Holds an exclusive lock on the lock file's folder while it lives, so that
// of several starts that found one stale file, one at a time judges and
// removes it: a second never removes the fresh file of the first.
class TakeoverGuard {
 public:
  explicit TakeoverGuard(const std::filesystem::path& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      err_ = errno;
      break;
    }
  }
  ~TakeoverGuard() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  TakeoverGuard(const TakeoverGuard&) = delete;
  TakeoverGuard& operator=(const TakeoverGuard&) = delete;
  int error() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

}  // namespace

const Error& ErrLockBusy() {
  static const Error err("Locked by other process");
  return err;
}
const Error& ErrLockNeedAbsPath() {
  static const Error err("Lockfiles must be given as absolute path names");
  return err;
}
const Error& ErrLockInvalidPid() {
  static const Error err("Lockfile contains invalid pid for system");
  return err;
}
const Error& ErrLockDeadOwner() {
  static const Error err("Lockfile contains pid of process not existent on this system anymore");
  return err;
}
const Error& ErrLockRogueDeletion() {
  static const Error err("Lockfile owned by me has been removed unexpectedly");
  return err;
}
const Error& ErrLockNotExist() {
  static const Error err("Lockfile created, but doesn't exist");
  return err;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;  // EPERM: it exists, another user's
  // A process that has ended but was not yet reaped by its parent still
  // answers; it holds nothing any more, so it counts as gone.
  bool missing = false;
  Result<std::string> stat = ReadAll(fmt::format("/proc/{}/stat", pid), missing);
  if (stat) {
    size_t paren = stat->rfind(')');
    if (paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z') return false;
  }
  return true;
}

Result<LockFile> LockFile::New(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(ErrLockNeedAbsPath());
  return LockFile(path);
}

Result<pid_t> LockFile::GetOwner() const {
  bool missing = false;
  return ReadOwner(missing);
}

Result<pid_t> LockFile::ReadOwner(bool& missing) const {
  Result<std::string> content = ReadAll(path_.string(), missing);
  if (!content) return std::unexpected(content.error());
  pid_t pid = 0;
  if (!ParsePid(*content, pid)) return std::unexpected(ErrLockInvalidPid());
  if (!ProcessAlive(pid)) return std::unexpected(ErrLockDeadOwner());
  return pid;
}

Status LockFile::TryLock() const {
  const std::string name = path_.string();
  const pid_t self = ::getpid();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Write the content under a private name first, then link it to the lock
    // name: the link either creates the complete file or fails, never half.
    std::string tmp = name + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(PathError("open", tmp, errno));
    std::string line = fmt::format("{}\n", self);
    bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    int write_err = errno;
    ::close(fd);
    if (!written) {
      ::unlink(tmp.c_str());
      return std::unexpected(PathError("write", tmp, write_err != 0 ? write_err : EIO));
    }
    int link_err = ::link(tmp.c_str(), name.c_str()) == 0 ? 0 : errno;
    struct stat st_tmp{}, st_lock{};
    bool tmp_ok = ::lstat(tmp.c_str(), &st_tmp) == 0;
    int tmp_err = errno;
    bool lock_ok = ::lstat(name.c_str(), &st_lock) == 0;
    int lock_err = errno;
    ::unlink(tmp.c_str());
    if (link_err != 0 && link_err != EEXIST) return std::unexpected(PathError("link", name, link_err));
    if (!tmp_ok) return std::unexpected(PathError("lstat", tmp, tmp_err));
    if (!lock_ok) {
      if (lock_err == ENOENT) return std::unexpected(ErrLockNotExist());
      return std::unexpected(PathError("lstat", name, lock_err));
    }
    if (st_tmp.st_dev == st_lock.st_dev && st_tmp.st_ino == st_lock.st_ino) return {};

    // Someone holds the name. Judge and remove a stale holder only under the
    // takeover lock, reading the file again there: what another start judged
    // stale a moment ago may be its own fresh file by now.
    TakeoverGuard guard(path_.parent_path());
    if (guard.error() != 0) return std::unexpected(PathError("lock", path_.parent_path().string(), guard.error()));
    bool missing = false;
    Result<pid_t> owner = ReadOwner(missing);
    if (owner) {
      if (*owner != self) return std::unexpected(ErrLockBusy());
    } else if (!owner.error().RootIs(ErrLockDeadOwner()) && !owner.error().RootIs(ErrLockInvalidPid())) {
      // Vanished meanwhile: try again; anything else is the caller's to see.
      if (missing) continue;
      return std::unexpected(owner.error());
    }
    // A stale or invalid file, or an old one naming this process: replace it.
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) return std::unexpected(PathError("remove", name, errno));
  }
  return std::unexpected(ErrLockBusy());
}

Status LockFile::Unlock() const {
  bool missing = false;
  Result<pid_t> owner = ReadOwner(missing);
  if (!owner) {
    if (owner.error().RootIs(ErrLockInvalidPid()) || owner.error().RootIs(ErrLockDeadOwner()) || missing) {
      return std::unexpected(ErrLockRogueDeletion());
    }
    return std::unexpected(owner.error());
  }
  if (*owner != ::getpid()) return std::unexpected(ErrLockRogueDeletion());
  if (::unlink(path_.c_str()) != 0) return std::unexpected(PathError("remove", path_.string(), errno));
  return {};
}

}  // namespace quork::platform
