/*
 * Reads, replaces and tidies up after one configuration file. Each operation takes the provider's
 * lock first, resolves the path anew and then leaves the file work to ReadWhole, WriteAtomically
 * or a folder scan, so a path failure is met before the file is touched.
 */
#include "config/provider.h"

#include "config/files.h"
#include "frame/path.h"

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
  // A missing file goes back unwrapped, so callers can recognise it with SameAs(ErrNotFound()) and
  // tell it from a real read failure.
  if (!bytes && !bytes.error().SameAs(ErrNotFound())) {
    return std::unexpected(bytes.error().Wrap("Unable to get config"));
  }
  return bytes;
}

std::vector<std::filesystem::path> FileSystemConfigProvider::RemoveStaleTemporaryFiles() {
  std::lock_guard lock(mu_);
  std::vector<std::filesystem::path> removed;
  Result<std::filesystem::path> path = Path();
  if (!path) return removed;
  const std::string prefix = filename_ + ".tmp-";
  std::error_code ec;
  // A folder that cannot be listed ends the loop quietly, with what was removed so far.
  for (auto it = std::filesystem::directory_iterator(path->parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path entry = it->path();
    if (!PathText(entry.filename()).starts_with(prefix)) continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link with a matching name is left alone, as is a
    // folder.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(entry, type_ec))) continue;
    std::error_code remove_ec;
    if (std::filesystem::remove(entry, remove_ec)) removed.push_back(entry);
  }
  return removed;
}

Status FileSystemConfigProvider::SetConfig(const Context*, std::string_view bytes) {
  std::lock_guard lock(mu_);
  Result<std::filesystem::path> path = Path();
  if (!path) return std::unexpected(path.error());
  return WriteAtomically(*path, bytes);
}

}  // namespace quork::config
