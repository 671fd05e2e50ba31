/*
 * Keeps secrets as one file per credential in a private directory. Service and user are joined
 * into a target, the target is percent-encoded into a file name, and the calls by service and user
 * pass through to the calls by target. Writing prepares the directory and swaps a finished
 * temporary file into place; reading and deleting leave the directory as it is and report a
 * missing file with one shared not-found error. The object holds just the directory path, so each
 * call goes to the disk.
 */
#include "platform/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace quork::platform {
namespace {

std::string SysText(std::string_view what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Compares ASCII ranges directly, so the result does not depend on the locale. "/" and "%" are
// outside the set: a target cannot split into several path parts, and different targets get
// different names.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == '-';
}

// Creates `dir` and its parents; the directory itself gets mode 0700 because
// every file in it is a secret of this user.
Status EnsureDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(Error(fmt::format("mkdir {}: {}", dir.parent_path().string(), ec.message())));
  }
  // EEXIST is accepted here because the stat below decides whether the existing entry is a
  // directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(Error(SysText("mkdir", dir, errno)));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(Error(SysText("stat", dir, errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error(fmt::format("{} is not a directory", dir.string())));
  // mkdir does not change a directory that was already there, so one at 0755 is tightened here.
  // The mask 07777 also covers the setuid, setgid and sticky bits.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(Error(SysText("chmod", dir, errno)));
  }
  return {};
}

// write may take fewer bytes than offered, so the written part is cut off and the rest is tried
// again; an interrupted call is simply repeated.
Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(SysText("write", path, errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Built once on the first call and shared from then on, so callers can recognise it with RootIs
// instead of comparing text.
const Error& ErrSecretNotFound() {
  static const Error err(ErrorKind::kNotFound, "secret not found in keyring");
  return err;
}

// An empty variable counts as unset. QUORK_CREDENTIALS_DIR is used exactly as given, while the
// other two are shared base folders and get a subfolder: HOME=/h leads to
// /h/.local/share/quork-credentials.
Result<std::filesystem::path> CredentialDirectory() {
  if (std::string dir = EnvOrEmpty("QUORK_CREDENTIALS_DIR"); !dir.empty()) return std::filesystem::path(dir);
  std::filesystem::path base;
  if (std::string xdg = EnvOrEmpty("XDG_DATA_HOME"); !xdg.empty()) {
    base = xdg;
  } else if (std::string home = EnvOrEmpty("HOME"); !home.empty()) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(Error("no credential directory: neither QUORK_CREDENTIALS_DIR, XDG_DATA_HOME nor HOME is set"));
  }
  return base / "quork-credentials";
}

std::string CredName(std::string_view service, std::string_view user) {
  std::string name;
  name.reserve(service.size() + 1 + user.size());
  name.append(service).append("/").append(user);
  return name;
}

std::string CredentialFileName(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  // The unsigned type keeps both hex indexes within 0 to 15 for bytes above 0x7F. "/" is 0x2F and
  // becomes "%2F", 0xFF becomes "%FF".
  for (unsigned char c : target) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Keyring::Keyring(std::filesystem::path directory) : directory_(std::move(directory)) {}

Result<Keyring> Keyring::Default() {
  auto dir = CredentialDirectory();
  if (!dir) return std::unexpected(dir.error());
  return Keyring(*dir);
}

std::filesystem::path Keyring::PathOf(std::string_view target) const {
  return directory_ / CredentialFileName(target);
}

Status Keyring::Set(std::string_view service, std::string_view user, std::string_view secret) const {
  return SetTarget(CredName(service, user), secret);
}

Result<std::string> Keyring::Get(std::string_view service, std::string_view user) const {
  return GetTarget(CredName(service, user));
}

Status Keyring::Delete(std::string_view service, std::string_view user) const {
  return DeleteTarget(CredName(service, user));
}

// Replaces an existing secret in one step: a reader finds the old file or the complete new one,
// since the data reaches its final name by rename.
Status Keyring::SetTarget(std::string_view target, std::string_view secret) const {
  if (target.empty()) return std::unexpected(Error("empty credential name"));
  if (auto ok = EnsureDirectory(directory_); !ok) return ok;
  const std::filesystem::path path = PathOf(target);
  // mkstemp creates the file with mode 0600, so the secret is never readable
  // by others, not even before the rename.
  std::string tmp = (directory_ / ("." + CredentialFileName(target) + ".tmp-XXXXXX")).string();
  // mkstemp overwrites the X characters in `tmp` with the name it chose. The file lies in the
  // target's own directory because rename cannot cross file systems.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(Error(SysText("create temporary file in", directory_, errno)));
  // Callers build the Error before calling this, since close and unlink may overwrite errno.
  auto fail = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  if (::fchmod(fd, 0600) != 0) return fail(Error(SysText("chmod", tmp, errno)));
  if (auto ok = WriteAll(fd, secret, tmp); !ok) return fail(ok.error());
  // The data must reach the disk before the rename, or a crash could leave the final name pointing
  // at incomplete content.
  if (::fsync(fd) != 0) return fail(Error(SysText("fsync", tmp, errno)));
  // A failed close does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Error(SysText("close", tmp, err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Error(SysText("rename", path, err)));
  }
  return {};
}

Result<std::string> Keyring::GetTarget(std::string_view target) const {
  const std::filesystem::path path = PathOf(target);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that part of the directory path is not a directory, so no credential can exist
    // there either.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(ErrSecretNotFound());
    return std::unexpected(Error(SysText("open", path, errno)));
  }
  std::string blob;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(Error(SysText("read", path, err)));
    }
    if (n == 0) break;
    // Appending by length keeps zero bytes, so the secret may be binary.
    blob.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return blob;
}

Status Keyring::DeleteTarget(std::string_view target) const {
  const std::filesystem::path path = PathOf(target);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(ErrSecretNotFound());
    return std::unexpected(Error(SysText("remove", path, errno)));
  }
  return {};
}

}  // namespace quork::platform
