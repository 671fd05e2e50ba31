// Reading and replacing the configuration files (src/config/posix,
// src/config/windows).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork::config {

// The largest configuration file read: above anything the endpoints store (a
// request body is cut at about 5 MiB), far below what would strain memory.
inline constexpr size_t kMaxConfigFileBytes = 8 * 1024 * 1024;

// The whole file; ErrNotFound() when it does not exist, other failures as
// "<op> <path>: <reason>". Only a regular file (or a link to one) of at most
// kMaxConfigFileBytes is read: anything else (a FIFO, a device, a folder, a
// longer file) fails at once as "read <path>: not a regular file" or
// "read <path>: larger than 8388608 bytes", without waiting on a writer.
Result<std::string> ReadWhole(const std::filesystem::path& path);

// Writes a temporary file beside `path` (readable by this user only where the
// system has modes) and renames it into place, replacing the old file, so the
// file holds either the old or the new content, also after a crash.
Status WriteAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quork::config
