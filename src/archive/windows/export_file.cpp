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

Status MakeNewFolder(const std::filesystem::path& dir) {
  if (CreateDirectoryW(win::FilePath(dir).c_str(), nullptr)) return {};
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return std::unexpected(Error("file already exists"));
  return std::unexpected(win::PathError("mkdir", dir, err));
}

Result<std::unique_ptr<ExportFile>> ExportFile::CreateNew(const std::filesystem::path& path, Manifest* manifest) {
  HANDLE h = CreateFileW(win::FilePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::PathError("open", path, GetLastError()));
  return std::unique_ptr<ExportFile>(new ExportFile(reinterpret_cast<std::intptr_t>(h), path, manifest));
}

Status ExportFile::WriteToDisk(const char* data, size_t size) {
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(AsHandle(fd_), data, chunk, &put, nullptr)) {
      return std::unexpected(win::PathError("write", path_, GetLastError()));
    }
    data += put;
    size -= put;
  }
  return {};
}

Status ExportFile::CloseOnDisk() {
  if (!CloseHandle(AsHandle(fd_))) return std::unexpected(win::PathError("close", path_, GetLastError()));
  return {};
}

}  // namespace quork::archive
