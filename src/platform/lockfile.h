// A lock file naming the process that holds it: its process id in decimal and
// a line feed. One instance of the service per data folder.
//
// Whose lock it is does not rest on the process id alone, which the system
// hands to a new process once the old one has ended (quickly, on Windows):
// the holder also keeps an operating-system lock on a second file beside it,
// "<name>.instance" (empty, never removed), for as long as it holds the lock,
// and the system drops that lock when the process ends however it ends.
// Taking the lock first takes that one (busy while another process holds
// it), then creates the lock file atomically (a temporary file with the
// content, linked or moved to the lock name). An existing lock file is then
// stale whatever it names, a live process or not: no process holds the lock.
// The lock file's content stays the process id and a line feed.
// A process counts as alive while the system reports it (kill(pid, 0)
// succeeds or is refused for lack of permission) and it has not ended (a
// process that ended but was not yet reaped by its parent counts as gone).
#pragma once

#include <sys/types.h>  // pid_t

#include <filesystem>
#include <memory>
#include <string>

#include "frame/error.h"

namespace quork::platform {

// The facility's own errors, compared by identity (RootIs).
const Error& ErrLockBusy();            // "Locked by other process"
const Error& ErrLockNeedAbsPath();     // "Lockfiles must be given as absolute path names"
const Error& ErrLockInvalidPid();      // "Lockfile contains invalid pid for system"
const Error& ErrLockDeadOwner();       // "Lockfile contains pid of process not existent on this system anymore"
const Error& ErrLockRogueDeletion();   // "Lockfile owned by me has been removed unexpectedly"
const Error& ErrLockNotExist();        // "Lockfile created, but doesn't exist"

class LockFile {
 public:
  // Fails with ErrLockNeedAbsPath() for a relative path.
  static Result<LockFile> New(const std::filesystem::path& path);

  // Takes the lock, and holds it until Unlock or until the last copy of this
  // object is gone. Failures: ErrLockBusy() while another process (or
  // another LockFile object of this one) holds it; file-system errors as
  // "<op> <path>: <reason>".
  Status TryLock() const;

  // Releases the lock when the file names this process. A missing file, one
  // naming another or a dead process, or one with no valid id gives
  // ErrLockRogueDeletion(); other read failures are returned as they come.
  // The operating-system lock is let go in every case.
  Status Unlock() const;

  // The process id the file names. ErrLockInvalidPid() for content that is no
  // positive decimal id, ErrLockDeadOwner() when that process is gone, read
  // failures as "open <path>: <reason>".
  Result<pid_t> GetOwner() const;

  const std::filesystem::path& path() const { return path_; }
  // The file whose operating-system lock marks the live holder.
  std::filesystem::path instance_path() const;

 private:
  explicit LockFile(std::filesystem::path path) : path_(std::move(path)) {}
  Result<pid_t> ReadOwner(bool& missing) const;
  // Takes the operating-system lock of instance_path() unless held already.
  Status HoldInstance() const;
  // Writes the lock file naming `self`, replacing a stale one.
  Status TakeFile(const std::string& name, pid_t self) const;
  std::filesystem::path path_;
  mutable std::shared_ptr<void> instance_;  // the held lock; shared by copies, let go by the last
};

// Whether the system still reports process `pid` as running.
bool ProcessAlive(pid_t pid);

}  // namespace quork::platform
