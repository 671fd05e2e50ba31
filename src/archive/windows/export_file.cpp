// Export files on Windows: the wide file API with long-path names, so that
// non-ASCII names and folders deeper than 260 characters work.
#include "archive/export_file.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "frame/path.h"
#include "frame/windows/win.h"

namespace quork::archive {
namespace {

// CreateNew stores the handle as an integer in fd_; this is the way back for the Win32 calls.
HANDLE AsHandle(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

// Removes the entry `shown` (its long-path wide form `wide`) with the
// attributes `attributes`: a folder with what it holds; a link (a symbolic
// link or a junction) as the link itself, never what it points to.
Status RemoveEntry(const std::filesystem::path& shown, const std::wstring& wide, DWORD attributes) {
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // The names first, then the removals: the listing is not read while
    // entries of it go away.
    std::vector<std::pair<std::wstring, DWORD>> entries;
    WIN32_FIND_DATAW found;
    // The basic level leaves out the short 8.3 names and the large fetch reads bigger batches;
    // both only make the listing quicker.
    HANDLE find = FindFirstFileExW((wide + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return std::unexpected(win::PathError("unlinkat", shown, GetLastError()));
    do {
      std::wstring_view name = found.cFileName;
      // Following "." or ".." would lead the recursion back into this folder or up into its
      // parent.
      if (name != L"." && name != L"..") entries.emplace_back(found.cFileName, found.dwFileAttributes);
    } while (FindNextFileW(find, &found));
    // Read before FindClose, which may replace the thread's last error. ERROR_NO_MORE_FILES is the
    // normal end; with any other code the listing is incomplete, and nothing is removed on the
    // strength of it.
    const DWORD err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return std::unexpected(win::PathError("unlinkat", shown, err));
    for (const auto& [name, entry_attributes] : entries) {
      // The attributes from the listing decide how each entry is removed, without another lookup.
      // The first failure stops the work, and what was removed before it stays removed.
      if (Status removed = RemoveEntry(shown / name, wide + L"\\" + name, entry_attributes); !removed) return removed;
    }
  }
  // A real folder is empty by now, as RemoveDirectoryW requires. A link to a folder also carries
  // the directory attribute, so it comes here too, unlisted, and only the link goes.
  if (!(folder ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str()))) {
    return std::unexpected(win::PathError("unlinkat", shown, GetLastError()));
  }
  return {};
}

}  // namespace

// Takes an errno value, not a GetLastError code; failures of Win32 calls go through win::PathError
// instead.
Error FileError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, PathText(path), std::strerror(errnum)));
}

Result<uint64_t> FreeSpace(const std::filesystem::path& dir) {
  ULARGE_INTEGER available{};
  // The first result is what the calling user may still write, which a quota can make less than
  // the free space of the volume. The null arguments are the volume totals, which are not needed.
  if (!GetDiskFreeSpaceExW(win::FilePath(dir).c_str(), &available, nullptr, nullptr)) {
    return std::unexpected(win::PathError("GetDiskFreeSpaceEx", dir, GetLastError()));
  }
  return static_cast<uint64_t>(available.QuadPart);
}

Result<bool> NothingAt(const std::filesystem::path& path) {
  // A link answers for itself here, so one whose target is gone still counts as something.
  if (GetFileAttributesW(win::FilePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD err = GetLastError();
  // A missing parent folder also means that nothing is there. Any other failure, such as denied
  // access, says nothing about existence and is passed on as an error.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
  return std::unexpected(win::PathError("stat", path, err));
}

// Works from the innermost folder outwards: with only a present, a\b\c first recurses to make a\b
// and then creates c. An existing folder ends the recursion.
Status MakeFolders(const std::filesystem::path& dir) {
  const std::wstring wide = win::FilePath(dir);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    // Something that is not a folder already has this name.
    return std::unexpected(win::PathError("mkdir", dir, ERROR_DIRECTORY));
  }
  std::filesystem::path parent = dir.parent_path();
  // Stops at a relative name without a parent and at the root, which cannot be created.
  if (!parent.empty() && parent != dir && parent != dir.root_path()) {
    if (Status made = MakeFolders(parent); !made) return made;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    // Saved before the second lookup, which may replace the last error.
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

Status RemoveTree(const std::filesystem::path& dir) {
  const std::wstring wide = win::FilePath(dir);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    // A tree that is already gone counts as removed, so the call can be repeated.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(win::PathError("unlinkat", dir, err));
  }
  return RemoveEntry(dir, wide, attributes);
}

// Unlike MakeFolders, this makes no parents and treats an existing entry as an error.
// CreateDirectoryW checks and creates in one step, so of two callers racing for a name only one
// succeeds.
Status MakeNewFolder(const std::filesystem::path& dir) {
  if (CreateDirectoryW(win::FilePath(dir).c_str(), nullptr)) return {};
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return std::unexpected(Error("file already exists"));
  return std::unexpected(win::PathError("mkdir", dir, err));
}

Result<std::unique_ptr<ExportFile>> ExportFile::CreateNew(const std::filesystem::path& path, Manifest* manifest) {
  // CREATE_NEW fails when the name exists, so no earlier file is overwritten. While the handle is
  // open others may read the file but not write or delete it.
  HANDLE h = CreateFileW(win::FilePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::PathError("open", path, GetLastError()));
  return std::unique_ptr<ExportFile>(new ExportFile(reinterpret_cast<std::intptr_t>(h), path, manifest));
}

Status ExportFile::WriteToDisk(const char* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes pieces of 1, 1 and 0.5. An empty buffer makes no call at all.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(AsHandle(fd_), data, chunk, &put, nullptr)) {
      return std::unexpected(win::PathError("write", path_, GetLastError()));
    }
    // Advances by what was really written, which may be less than the chunk; the loop then sends
    // the rest.
    data += put;
    size -= put;
  }
  return {};
}

// Meant to run once per file, since fd_ keeps its value after the handle is closed.
Status ExportFile::CloseOnDisk() {
  if (!CloseHandle(AsHandle(fd_))) return std::unexpected(win::PathError("close", path_, GetLastError()));
  return {};
}

}  // namespace quork::archive
