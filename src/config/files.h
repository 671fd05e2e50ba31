// Reading and replacing the configuration files (src/config/posix,
// src/config/windows).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork::config {

// The whole file; ErrNotFound() when it does not exist, other failures as
// "<op> <path>: <reason>".
Result<std::string> ReadWhole(const std::filesystem::path& path);

// Writes a temporary file beside `path` (readable by this user only where the
// system has modes) and renames it into place, replacing the old file, so the
// file holds either the old or the new content, also after a crash.
Status WriteAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quork::config
