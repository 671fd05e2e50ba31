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

std::filesystem::path LockFile::instance_path() const {
  std::filesystem::path p = path_;
  return p.replace_extension(".instance");
}

Status LockFile::HoldInstance() const {
  if (instance_) return {};
  const std::string name = instance_path().string();
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(PathError("open", name, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(ErrLockBusy());
    return std::unexpected(PathError("lock", name, err));
  }
  // Closing the descriptor lets the lock go; so does the end of the process.
  instance_ = std::shared_ptr<void>(reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1),
                                    [](void* p) { ::close(static_cast<int>(reinterpret_cast<intptr_t>(p) - 1)); });
  return {};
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
  if (Status held = HoldInstance(); !held) return held;
  Status taken = TakeFile(name, self);
  if (!taken) instance_.reset();
  return taken;
}

Status LockFile::TakeFile(const std::string& name, pid_t self) const {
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

    // Someone wrote the name. This process holds the instance lock, so
    // whatever the file names, a process that ended or one that got a
    // reused id, it is stale.
    bool missing = false;
    Result<std::string> content = ReadAll(name, missing);
    if (!content) {
      // Vanished meanwhile: try again; anything else is the caller's to see.
      if (missing) continue;
      return std::unexpected(content.error());
    }
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) return std::unexpected(PathError("remove", name, errno));
  }
  return std::unexpected(ErrLockBusy());
}

Status LockFile::Unlock() const {
  struct LetGo {
    const LockFile& lock;
    ~LetGo() { lock.instance_.reset(); }
  } let_go{*this};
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
