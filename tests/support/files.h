// Reading and writing whole files in tests: bytes as they are on disk, no
// line-ending translation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quork::testing {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Writes `bytes` as the whole file, creating its parent folders.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// The lines of `text`, without their line breaks.
std::vector<std::string> Lines(const std::string& text);

}  // namespace quork::testing
