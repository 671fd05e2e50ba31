#include "archive/export_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quork::archive {

Error FileError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(errnum)));
}

Result<bool> NothingAt(const std::filesystem::path& path) {
  struct stat st {};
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

Result<std::unique_ptr<ExportFile>> ExportFile::CreateNew(const std::filesystem::path& path, Manifest* manifest) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileError("open", path, errno));
  return std::unique_ptr<ExportFile>(new ExportFile(fd, path, manifest));
}

ExportFile::ExportFile(std::intptr_t fd, std::filesystem::path path, Manifest* manifest)
    : fd_(fd), path_(std::move(path)), manifest_(manifest) {
  buffer_.reserve(kBufferSize);
  if (manifest_ != nullptr) hash_ = std::make_unique<Sha256>();
}

ExportFile::~ExportFile() { (void)Close(); }

Status ExportFile::WriteAll(const char* data, size_t size) {
  // The digest is taken from the very bytes handed to the disk, while they
  // are still in the cache: no file is ever read back.
  if (hash_) hash_->Update(std::string_view(data, size));
  const size_t total = size;
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(fd_), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return std::unexpected(FileError("write", path_, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  size_ += total;
  if (manifest_ != nullptr) manifest_->AddBytes(total);
  return {};
}

Status ExportFile::Write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(FileError("write", path_, EBADF));
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return {};
  }
  if (Status flushed = Flush(); !flushed) return flushed;
  // Large pieces go straight to the disk instead of through the buffer.
  if (bytes.size() >= kBufferSize) return WriteAll(bytes.data(), bytes.size());
  buffer_.append(bytes);
  return {};
}

Status ExportFile::Flush() {
  if (buffer_.empty()) return {};
  if (fd_ < 0) return std::unexpected(FileError("write", path_, EBADF));
  Status written = WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
  return written;
}

Status ExportFile::Close() {
  if (fd_ < 0) return {};
  Status result = Flush();
  if (::close(static_cast<int>(fd_)) != 0 && result) result = std::unexpected(FileError("close", path_, errno));
  fd_ = -1;
  // A failed close after whole writes leaves the content as written.
  if (manifest_ != nullptr && !failed_) manifest_->Record(path_, hash_->HexDigest(), size_);
  return result;
}

}  // namespace quork::archive
