/*
 * Finds the per-user data folder through environment variables, creates it on demand and can take
 * it away again. A request for a file path joins the base folder with the stored name, makes the
 * missing folders and records the ones it made under the mutex. The cleanup call takes that record
 * and tries rmdir on it in reverse, so folders found already in place are not touched.
 */
#include "platform/appdata.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace quork::platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Lowers a leading ASCII capital so that the text reads on after a colon: "Not a directory"
// becomes "not a directory".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Creates `path` and its missing parents; appends what it made to `made`.
Status MkdirAll(const std::string& path, std::vector<std::string>& made) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error(fmt::format("mkdir {}: {}", path, ErrnoText(ENOTDIR))));
  }
  // Parents first.
  size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = MkdirAll(path.substr(0, slash), made); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else made it meanwhile: fine when it is a folder.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error(fmt::format("mkdir {}: {}", path, ErrnoText(err))));
  }
  // Parents were pushed by the recursive call above, so `made` runs from outermost to innermost
  // and callers undo it backwards.
  made.push_back(path);
  return {};
}

}  // namespace

// Works on the text alone, without resolving symlinks. "/x" with "../../.." drops x, then ignores
// the other ".." at the root and gives "/"; "rel" with "../.." drops rel and keeps one "..".
std::string JoinPath(std::string_view a, std::string_view b) {
  std::string joined;
  // With one side empty no slash is added, or an empty base would turn a relative name into an
  // absolute one.
  if (!a.empty() && !b.empty()) joined = std::string(a) + "/" + std::string(b);
  else joined = std::string(a) + std::string(b);
  if (joined.empty()) return "";
  bool absolute = joined[0] == '/';
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string part = joined.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back("..");
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Empty counts as unset. XDG_CONFIG_HOME and HOME must be absolute to be used, APPDATA is taken as
// given; an empty result means that none of them served.
std::string AppDataFolder() {
  if (std::string appdata = Env("APPDATA"); !appdata.empty()) return appdata;
  if (std::string xdg = Env("XDG_CONFIG_HOME"); !xdg.empty() && xdg[0] == '/') return xdg;
  if (std::string home = Env("HOME"); !home.empty() && home[0] == '/') return home + "/.config";
  return "";
}

std::filesystem::path DataFolder::Path() const {
  return JoinPath(AppDataFolder(), name_);
}

Result<std::filesystem::path> DataFolder::FilePath(std::string_view file_name) {
  std::string folder = Path().string();
  std::vector<std::string> made;
  if (Status ok = MkdirAll(folder, made); !ok) {
    // Leave nothing half-made behind.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    return std::unexpected(ok.error());
  }
  if (!made.empty()) {
    std::lock_guard lock(mu_);
    created_.insert(created_.end(), made.begin(), made.end());
  }
  return std::filesystem::path(JoinPath(folder, file_name));
}

void DataFolder::RemoveIfCreatedAndEmpty() {
  std::vector<std::string> created;
  {
    std::lock_guard lock(mu_);
    // Taking the list out lets rmdir run without the lock, and a second call finds nothing left to
    // remove.
    created.swap(created_);
  }
  // rmdir removes only empty folders; innermost first.
  for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
}

}  // namespace quork::platform
