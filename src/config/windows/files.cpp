/*
 * Reads and replaces configuration files through the Win32 API. ReadWhole returns a file's bytes
 * up to a size limit. WriteAtomically fills a temporary file beside the target and renames it over
 * the target, so a failed write leaves the old content in place.
 */
#include "config/files.h"

#include <fmt/format.h>

#include "frame/path.h"
#include "frame/windows/win.h"

namespace quork::config {

Result<std::string> ReadWhole(const std::filesystem::path& path) {
  // The sharing flags let others write, rename or delete the file while it is open here.
  HANDLE h = CreateFileW(win::FilePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A missing folder counts as a missing file, so callers get the same ErrNotFound for both.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::unexpected(ErrNotFound());
    return std::unexpected(win::PathError("open", path, err));
  }
  // Only a file on disk (not a pipe, console or device), of bounded size.
  auto refuse = [&](std::string why) -> Result<std::string> {
    CloseHandle(h);
    return std::unexpected(Error(fmt::format("read {}: {}", PathText(path), why)));
  };
  const std::string too_large = fmt::format("larger than {} bytes", kMaxConfigFileBytes);
  if (GetFileType(h) != FILE_TYPE_DISK) return refuse("not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refuse("not a regular file");
  }
  LARGE_INTEGER size{};
  // Refuses a large file before reading any of it. If the size query fails, the check in the loop
  // still holds the limit.
  if (GetFileSizeEx(h, &size) && static_cast<unsigned long long>(size.QuadPart) > kMaxConfigFileBytes) {
    return refuse(too_large);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return std::unexpected(win::PathError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + n > kMaxConfigFileBytes) return refuse(too_large);  // grew while read
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

Status WriteAtomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::wstring target = win::FilePath(path);
  // The process and thread ids keep simultaneous writers off each other's temporary file, and
  // sharing the target's folder keeps the rename on one volume.
  const std::wstring tmp = target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetCurrentThreadId());
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::PathError("open", path, GetLastError()));
  // Errors name the target, not the temporary file. The handle was opened without sharing, so it
  // must be closed before the file can be deleted.
  auto fail = [&](std::string_view op, DWORD err) -> Status {
    CloseHandle(h);
    DeleteFileW(tmp.c_str());
    return std::unexpected(win::PathError(op, path, err));
  };
  size_t put = 0;
  while (put < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + put, static_cast<DWORD>(bytes.size() - put), &n, nullptr)) {
      return fail("write", GetLastError());
    }
    put += n;
  }
  // Flushed before the rename, so that the target's name is not given to data still waiting in the
  // cache.
  if (!FlushFileBuffers(h)) return fail("sync", GetLastError());
  CloseHandle(h);
  if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    return std::unexpected(win::PathError("rename", path, err));
  }
  return {};
}

}  // namespace quork::config
