// A file written by an export: created exclusively (never replacing anything),
// buffered so that the disk sees writes of kBufferSize bytes, closed on every
// way out. Given a manifest, it hashes the bytes as it hands them to the disk,
// counts them there, and records its digest when it closes whole.
//
// Not thread-safe: one writer per file. Movable, not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "archive/integrity.h"
#include "archive/templates.h"
#include "frame/error.h"

namespace quork::archive {

class ExportFile : public Output {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  // Creates `path` write-only with mode 0600. Fails when anything exists at
  // the path already ("open <path>: File exists") or cannot be created.
  // `manifest` (may be null, not owned) must outlive the file.
  static Result<std::unique_ptr<ExportFile>> CreateNew(const std::filesystem::path& path,
                                                       Manifest* manifest = nullptr);

  ~ExportFile() override;  // closes, ignoring errors (call Close to see them)
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  // Buffers `bytes`; writes to disk whenever the buffer fills.
  Status Write(std::string_view bytes) override;
  // Writes what is buffered.
  Status Flush();
  // Flushes and closes; the first failure wins. Later calls do nothing. With
  // a manifest, a file whose every write succeeded is recorded in it.
  Status Close();

  // Lets the caller take the digest of the file's content elsewhere (another
  // thread, say): the file stops hashing what it writes, and the caller feeds
  // the digest every byte given to Write, in order, and gives it back before
  // Close (bytes still buffered then are not hashed again). Null without a
  // manifest. A file closed while its digest is away is not recorded in the
  // manifest.
  std::unique_ptr<Sha256> TakeDigest();
  void ReturnDigest(std::unique_ptr<Sha256> digest);

  const std::filesystem::path& path() const { return path_; }

 private:
  ExportFile(std::intptr_t fd, std::filesystem::path path, Manifest* manifest);
  Status WriteAll(const char* data, size_t size);
  // The system calls (src/archive/posix, src/archive/windows): every byte
  // written or an error; the descriptor or handle closed.
  Status WriteToDisk(const char* data, size_t size);
  Status CloseOnDisk();

  std::intptr_t fd_;  // a descriptor on Linux, a handle on Windows; -1 when closed
  std::filesystem::path path_;
  std::string buffer_;
  Manifest* manifest_;
  std::unique_ptr<Sha256> hash_;  // with a manifest, unless taken
  bool digest_taken_ = false;     // the caller takes the digest: never hash here
  uint64_t size_ = 0;             // bytes handed to the disk
  bool failed_ = false;           // a write failed: the file is not whole
};

// Creates `dir` and every missing parent with mode 0755 (before the umask);
// an existing folder is fine. Errors read "mkdir <path>: <reason>".
Status MakeFolders(const std::filesystem::path& dir);

// Creates the folder `dir` (mode 0755 before the umask) only when nothing
// exists at that path: then "file already exists", so that of two exports
// that chose the same name only one gets the folder. Other errors read
// "mkdir <path>: <reason>".
Status MakeNewFolder(const std::filesystem::path& dir);

// Removes `dir` and everything below it, without following links; nothing at
// the path counts as removed. Errors read "unlinkat <path>: <reason>".
Status RemoveTree(const std::filesystem::path& dir);

// The bytes that this process may still write on the disk that holds `dir`
// (what its quota or the space kept for the administrator leaves). Errors
// read "statvfs <path>: <reason>" (on Windows "GetDiskFreeSpaceEx ...").
Result<uint64_t> FreeSpace(const std::filesystem::path& dir);

// "<op> <path>: <strerror(errnum)>", the text of a failed file-system call.
Error FileError(std::string_view op, const std::filesystem::path& path, int errnum);

// True when nothing at all exists at `path` (a dangling link counts as
// something); false when something does. Errors other than absence read
// "stat <path>: <reason>".
Result<bool> NothingAt(const std::filesystem::path& path);

}  // namespace quork::archive
