/*
 * Moves whole files between disk and strings in binary mode, and splits text into lines for
 * comparison.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace quork::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;
  // A bare file name has no parent to create; a folder that cannot be made shows up only as a
  // missing file.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace quork::testing
