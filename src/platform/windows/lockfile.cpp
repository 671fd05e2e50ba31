// The lock file on Windows: the same rules as on Linux, with the content
// written under a private name and moved to the lock name without replacing
// (atomic on one volume), the instance lock a byte-range lock (LockFileEx),
// and liveness asked of the system by process id.
#include "platform/lockfile.h"

#include <fmt/format.h>

#include "frame/windows/win.h"

namespace quork::platform {
namespace {

constexpr int kMaxAttempts = 32;

// Decimal digits, optionally surrounded by blanks, then a line feed or the end.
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

Result<std::string> ReadAll(const std::filesystem::path& path, bool& missing) {
  missing = false;
  HANDLE h = CreateFileW(win::FilePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return std::unexpected(win::PathError("open", path, err));
  }
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
    out.append(buf, n);
    if (out.size() > 4096) break;
  }
  CloseHandle(h);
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
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // another user's process exists
  // A process that has ended while someone still holds a handle to it is gone.
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

std::filesystem::path LockFile::instance_path() const {
  std::filesystem::path p = path_;
  return p.replace_extension(L".instance");
}

Status LockFile::HoldInstance() const {
  if (instance_) return {};
  const std::filesystem::path name = instance_path();
  // Shared for reading and writing: the lock is on the handle, not on the
  // file's opening, so a reader of the data folder is never refused.
  HANDLE h = CreateFileW(win::FilePath(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::PathError("open", name, GetLastError()));
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::unexpected(ErrLockBusy());
    return std::unexpected(win::PathError("lock", name, err));
  }
  // Closing the handle lets the lock go; so does the end of the process.
  instance_ = std::shared_ptr<void>(h, [](void* p) { CloseHandle(static_cast<HANDLE>(p)); });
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
  Result<std::string> content = ReadAll(path_, missing);
  if (!content) return std::unexpected(content.error());
  pid_t pid = 0;
  if (!ParsePid(*content, pid)) return std::unexpected(ErrLockInvalidPid());
  if (!ProcessAlive(pid)) return std::unexpected(ErrLockDeadOwner());
  return pid;
}

Status LockFile::TryLock() const {
  const pid_t self = static_cast<pid_t>(GetCurrentProcessId());
  if (Status held = HoldInstance(); !held) return held;
  Status taken = TakeFile(std::string(), self);
  if (!taken) instance_.reset();
  return taken;
}

Status LockFile::TakeFile(const std::string&, pid_t self) const {
  const std::wstring name = win::FilePath(path_);
  const std::filesystem::path tmp_path = path_.wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  const std::wstring tmp = win::FilePath(tmp_path);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::PathError("open", tmp_path, GetLastError()));
    std::string line = fmt::format("{}\n", self);
    DWORD put = 0;
    bool written = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &put, nullptr) && put == line.size();
    DWORD write_err = GetLastError();
    CloseHandle(h);
    if (!written) {
      DeleteFileW(tmp.c_str());
      return std::unexpected(win::PathError("write", tmp_path, write_err));
    }
    // Moving without replacing either creates the complete lock file or fails.
    if (MoveFileExW(tmp.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    DWORD move_err = GetLastError();
    DeleteFileW(tmp.c_str());
    if (move_err != ERROR_ALREADY_EXISTS && move_err != ERROR_FILE_EXISTS) {
      return std::unexpected(win::PathError("rename", path_, move_err));
    }
    // This process holds the instance lock, so whatever the file names, a
    // process that ended or one that got a reused id, it is stale.
    bool missing = false;
    Result<std::string> content = ReadAll(path_, missing);
    if (!content) {
      if (missing) continue;
      return std::unexpected(content.error());
    }
    if (!DeleteFileW(name.c_str())) {
      DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND) return std::unexpected(win::PathError("remove", path_, err));
    }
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
  if (*owner != static_cast<pid_t>(GetCurrentProcessId())) return std::unexpected(ErrLockRogueDeletion());
  if (!DeleteFileW(win::FilePath(path_).c_str())) return std::unexpected(win::PathError("remove", path_, GetLastError()));
  return {};
}

}  // namespace quork::platform
