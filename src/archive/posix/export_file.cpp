/*
 * POSIX side of the export's file work: free space, making and removing folders, and the raw write
 * and close under ExportFile. Failures come back as values, and FileError words them as call, path
 * and reason, for instance "mkdir /a/b: Not a directory". CreateNew and MakeNewFolder refuse a
 * name that is taken, whereas MakeFolders accepts folders that are there.
 */
#include "archive/export_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quork::archive {

Error FileError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(errnum)));
}

Result<uint64_t> FreeSpace(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::unexpected(FileError("statvfs", dir, errno));
  // Both factors are widened before the multiplication, so it is done in 64 bits: 1000 free blocks
  // of 4096 bytes give 4096000.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

Result<bool> NothingAt(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as something there.
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return std::unexpected(FileError("stat", path, errno));
}

Status MakeFolders(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(FileError("mkdir", dir, ENOTDIR));
  }
  std::filesystem::path parent = dir.parent_path();
  // The recursion climbs to the nearest existing folder and creates on the way back: with only /a
  // there, /a/b/c makes /a/b first. It ends at a root, which is its own parent, or at the empty
  // parent of a relative path.
  if (!parent.empty() && parent != dir) {
    if (Status made = MakeFolders(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(FileError("mkdir", dir, errno));
  }
  // A concurrent creation may have won the race; it must have made a folder.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(FileError("mkdir", dir, ENOTDIR));
  }
  return {};
}

Status RemoveTree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(Error(fmt::format("unlinkat {}: {}", dir.string(), ec.message())));
  }
  return {};
}

Status MakeNewFolder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  if (errno == EEXIST) return std::unexpected(Error("file already exists"));
  return std::unexpected(FileError("mkdir", dir, errno));
}

Result<std::unique_ptr<ExportFile>> ExportFile::CreateNew(const std::filesystem::path& path, Manifest* manifest) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileError("open", path, errno));
  return std::unique_ptr<ExportFile>(new ExportFile(fd, path, manifest));
}

Status ExportFile::WriteToDisk(const char* data, size_t size) {
  // write may take fewer bytes than asked, so the loop goes on with the rest.
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(fd_), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError("write", path_, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Status ExportFile::CloseOnDisk() {
  if (::close(static_cast<int>(fd_)) != 0) return std::unexpected(FileError("close", path_, errno));
  return {};
}

}  // namespace quork::archive
