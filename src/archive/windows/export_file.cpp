// Export files on Windows: the wide file API with long-path names, so that
// non-ASCII names and folders deeper than 260 characters work.
#include "archive/export_file.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "frame/path.h"
#include "frame/windows/win.h"

namespace quork::archive {
namespace {

HANDLE AsHandle(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

}  // namespace

Error FileError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, PathText(path), std::strerror(errnum)));
}

Result<bool> NothingAt(const std::filesystem::path& path) {
  if (GetFileAttributesW(win::FilePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
  return std::unexpected(win::PathError("stat", path, err));
}

Status MakeFolders(const std::filesystem::path& dir) {
  const std::wstring wide = win::FilePath(dir);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(win::PathError("mkdir", dir, ERROR_DIRECTORY));
  }
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && parent != dir.root_path()) {
    if (Status made = MakeFolders(parent); !made) return made;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    DWORD err = GetLastError();
    attributes = GetFileAttributesW(wide.c_str());
    // A concurrent creation may have won the race; it must have made a folder.
    if (err != ERROR_ALREADY_EXISTS || attributes == INVALID_FILE_ATTRIBUTES ||
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::unexpected(win::PathError("mkdir", dir, err));
    }
  }
  return {};
}

Result<std::unique_ptr<ExportFile>> ExportFile::CreateNew(const std::filesystem::path& path, Manifest* manifest) {
  HANDLE h = CreateFileW(win::FilePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::PathError("open", path, GetLastError()));
  return std::unique_ptr<ExportFile>(new ExportFile(reinterpret_cast<std::intptr_t>(h), path, manifest));
}

ExportFile::ExportFile(std::intptr_t fd, std::filesystem::path path, Manifest* manifest)
    : fd_(fd), path_(std::move(path)), manifest_(manifest) {
  buffer_.reserve(kBufferSize);
  if (manifest_ != nullptr) hash_ = std::make_unique<Sha256>();
}

ExportFile::~ExportFile() { (void)Close(); }

Status ExportFile::WriteAll(const char* data, size_t size) {
  // The digest is taken from the very bytes handed to the disk.
  if (hash_) hash_->Update(std::string_view(data, size));
  const size_t total = size;
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(AsHandle(fd_), data, chunk, &put, nullptr)) {
      failed_ = true;
      return std::unexpected(win::PathError("write", path_, GetLastError()));
    }
    data += put;
    size -= put;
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
  if (!CloseHandle(AsHandle(fd_)) && result) result = std::unexpected(win::PathError("close", path_, GetLastError()));
  fd_ = -1;
  if (manifest_ != nullptr && !failed_) manifest_->Record(path_, hash_->HexDigest(), size_);
  return result;
}

}  // namespace quork::archive
