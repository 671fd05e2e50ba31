// What the Windows code of every component shares: UTF-8 inside the program,
// UTF-16 at the system's wide API, the system's own error texts, and paths
// that may be longer than the classic 260 characters.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork::win {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The system's text of an error code (FormatMessage), without the trailing
// line end, for instance "Element not found.".
std::string ErrorText(DWORD code);
// "<op> <path>: <system text>".
Error PathError(std::string_view op, const std::filesystem::path& path, DWORD code);

// The wide form of `path` for the file API: an absolute path gets the "\\?\"
// prefix (or "\\?\UNC\" for a share), so that folders and files beyond 260
// characters work without the system's long-path setting. Slashes become
// backslashes; "." and ".." parts are resolved first, as the prefix turns
// off that resolution.
std::wstring FilePath(const std::filesystem::path& path);

// The IANA zone ("Europe/Berlin") of a standard Windows time-zone key name
// ("W. Europe Standard Time"); empty for a key the table does not know.
std::string IanaZoneOf(std::string_view windows_key);

// The environment variable `name` as UTF-8; empty when it is not set.
std::string Env(std::string_view name);

}  // namespace quork::win
