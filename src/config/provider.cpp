#include "config/provider.h"

#include "config/files.h"

namespace quork::config {

FileSystemConfigProvider::FileSystemConfigProvider(std::string filename, PathResolver resolve)
    : filename_(std::move(filename)), resolve_(std::move(resolve)) {}

Result<std::filesystem::path> FileSystemConfigProvider::Path() const {
  Result<std::filesystem::path> path = resolve_(filename_);
  if (!path) return std::unexpected(path.error().Wrap("cannot create directory").Wrap("cannot get filepath"));
  return path;
}

Result<std::string> FileSystemConfigProvider::GetConfig(const Context*) {
  std::lock_guard lock(mu_);
  Result<std::filesystem::path> path = Path();
  if (!path) return std::unexpected(path.error());
  Result<std::string> bytes = ReadWhole(*path);
  if (!bytes && !bytes.error().SameAs(ErrNotFound())) {
    return std::unexpected(bytes.error().Wrap("Unable to get config"));
  }
  return bytes;
}

Status FileSystemConfigProvider::SetConfig(const Context*, std::string_view bytes) {
  std::lock_guard lock(mu_);
  Result<std::filesystem::path> path = Path();
  if (!path) return std::unexpected(path.error());
  return WriteAtomically(*path, bytes);
}

}  // namespace quork::config
