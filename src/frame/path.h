// Paths and UTF-8. Texts inside the program are UTF-8; a path made from one
// must say so, because on Windows the standard library would read a plain
// char text in the system's legacy code page and turn "é" into two letters.
// These functions are the only crossing: on Linux they are plain copies. The
// rule is held by scripts/check-paths (run by `make test`): outside this
// header and the posix/ and windows/ folders, no path is built from a text
// and no text read from a path in any other way.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quork {

inline std::filesystem::path Utf8Path(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string PathText(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// PathText with "/" between the parts on every system: the form that
// SHA256SUMS and other files of an export hold.
inline std::string GenericPathText(const std::filesystem::path& path) {
  std::u8string text = path.generic_u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// `path` as the file functions of the standard library should get it: on
// Windows an absolute path gets the "\\?\" prefix, so that names beyond 260
// characters work; on Linux the path itself.
std::filesystem::path LongPath(const std::filesystem::path& path);

}  // namespace quork
