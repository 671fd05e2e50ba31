// A lock file naming the process that holds it: its process id in decimal and
// a line feed. One instance of the service per data folder.
//
// Taking the lock creates the file atomically (a temporary file with the
// content, hard-linked to the lock name), so of two processes that try at
// once exactly one succeeds. An existing file whose process is alive and is
// not this process means busy; a file with no valid positive id, or naming a
// process that no longer exists, is removed and the lock taken anew.
// A process counts as alive while the system reports it (kill(pid, 0)
// succeeds or is refused for lack of permission) and it has not ended (a
// process that ended but was not yet reaped by its parent counts as gone).
#pragma once

#include <sys/types.h>  // pid_t

#include <filesystem>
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

  // Takes the lock. Failures: ErrLockBusy() while another live process holds
  // it; file-system errors as "<op> <path>: <reason>".
  Status TryLock() const;

  // Releases the lock when the file names this process. A missing file, one
  // naming another or a dead process, or one with no valid id gives
  // ErrLockRogueDeletion(); other read failures are returned as they come.
  Status Unlock() const;

  // The process id the file names. ErrLockInvalidPid() for content that is no
  // positive decimal id, ErrLockDeadOwner() when that process is gone, read
  // failures as "open <path>: <reason>".
  Result<pid_t> GetOwner() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit LockFile(std::filesystem::path path) : path_(std::move(path)) {}
  Result<pid_t> ReadOwner(bool& missing) const;
  std::filesystem::path path_;
};

// Whether the system still reports process `pid` as running.
bool ProcessAlive(pid_t pid);

}  // namespace quork::platform
