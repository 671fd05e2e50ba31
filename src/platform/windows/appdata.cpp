/*
 * Builds Windows paths as text and creates a named folder below the user's APPDATA on demand,
 * remembering which directories it had to create. FilePath normalizes the folder's path, creates
 * missing directories from the top down and adds them to created_, which mu_ guards.
 * RemoveIfCreatedAndEmpty later takes that record and removes the directories in reverse, so
 * folders that were already there stay.
 */
#include "platform/appdata.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "frame/path.h"
#include "frame/windows/win.h"

namespace quork::platform {
namespace {

bool Separator(char c) { return c == '\\' || c == '/'; }

// The root a path starts with: "C:\", "\\server\share\", "\" or "" (relative).
size_t RootLength(std::string_view p) {
  // For "\\srv\data\x" the server ends at index 5 and the share at 10, so the root is 11
  // characters long, closing separator included.
  if (p.size() >= 2 && Separator(p[0]) && Separator(p[1])) {
    size_t server_end = p.find_first_of("\\/", 2);
    if (server_end == std::string_view::npos) return p.size();
    size_t share_end = p.find_first_of("\\/", server_end + 1);
    return share_end == std::string_view::npos ? p.size() : share_end + 1;
  }
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && Separator(p[2]) ? 3 : 2;
  if (!p.empty() && Separator(p[0])) return 1;
  return 0;
}

Status MkdirAll(const std::string& path, std::vector<std::string>& made) {
  std::wstring wide = win::FilePath(Utf8Path(path));
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(win::PathError("mkdir", Utf8Path(path), ERROR_DIRECTORY));
  }
  size_t root = RootLength(path);
  size_t sep = path.find_last_of("\\/");
  // A last separator inside the root ends the recursion: "C:\a" has root length 3 and its
  // separator at 2, while "C:\a\b" has one at 4 and goes on to "C:\a".
  if (sep != std::string::npos && sep >= root) {
    if (Status parent = MkdirAll(path.substr(0, sep), made); !parent) return parent;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    DWORD err = GetLastError();
    attributes = GetFileAttributesW(wide.c_str());
    // Someone else may create the directory after the first check. That is success too, but the
    // path stays out of made, so cleanup leaves it alone. err is saved before the second query,
    // which can overwrite the last error.
    if (err == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return {};
    }
    return std::unexpected(win::PathError("mkdir", Utf8Path(path), err));
  }
  made.push_back(path);
  return {};
}

}  // namespace

// Like the Linux join, with both separators read and "\" written, and the
// root of a drive or a share kept as it is.
std::string JoinPath(std::string_view a, std::string_view b) {
  std::string joined;
  if (!a.empty() && !b.empty()) joined = std::string(a) + "\\" + std::string(b);
  else joined = std::string(a) + std::string(b);
  if (joined.empty()) return "";
  size_t root_length = RootLength(joined);
  std::string root = joined.substr(0, root_length);
  for (char& c : root) {
    if (c == '/') c = '\\';
  }
  const bool absolute = root_length > 0 && Separator(root.back());
  std::vector<std::string> parts;
  size_t pos = root_length;
  while (pos <= joined.size()) {
    size_t next = joined.find_first_of("\\/", pos);
    if (next == std::string::npos) next = joined.size();
    std::string part = joined.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it: "C:/a/b" with "../c" gives "C:\a\c". With nothing to
      // cancel, it is dropped under an absolute root and kept in a relative path.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back("..");
      continue;
    }
    parts.push_back(part);
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\\";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string AppDataFolder() { return win::Env("APPDATA"); }

std::filesystem::path DataFolder::Path() const {
  return Utf8Path(JoinPath(AppDataFolder(), name_));
}

Result<std::filesystem::path> DataFolder::FilePath(std::string_view file_name) {
  std::string folder = PathText(Path());
  std::vector<std::string> made;
  if (Status ok = MkdirAll(folder, made); !ok) {
    // Parents come first in made, so going backwards removes children before them.
    // RemoveDirectoryW refuses a directory that is not empty.
    for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW(win::FilePath(Utf8Path(*it)).c_str());
    return std::unexpected(ok.error());
  }
  if (!made.empty()) {
    std::lock_guard lock(mu_);
    created_.insert(created_.end(), made.begin(), made.end());
  }
  return Utf8Path(JoinPath(folder, file_name));
}

void DataFolder::RemoveIfCreatedAndEmpty() {
  std::vector<std::string> created;
  {
    // Swapping empties created_ under the lock, so the removals run unlocked and a second call
    // does not repeat them.
    std::lock_guard lock(mu_);
    created.swap(created_);
  }
  for (auto it = created.rbegin(); it != created.rend(); ++it) RemoveDirectoryW(win::FilePath(Utf8Path(*it)).c_str());
}

}  // namespace quork::platform
