// Fuzz target with a property check: the file and folder names of an export
// come from outside (conversation names, attachment names, numbered
// variants), and whatever they hold, the cleaned part stays one name inside
// its folder: never empty, ".", "..", and never with a separator or a NUL;
// and a numbered attachment name is at most 255 bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "archive/exporter.h"
#include "fuzz_input.h"

// Its own namespace, so that every target can share one unit in the regression check.
namespace quork::fuzz::names_target {

namespace {

void CheckPart(const std::string& part) {
  FUZZ_CHECK(!part.empty());
  FUZZ_CHECK(part != "." && part != "..");
  FUZZ_CHECK(part.find('/') == std::string::npos);
  FUZZ_CHECK(part.find('\\') == std::string::npos);
  FUZZ_CHECK(part.find('\0') == std::string::npos);
  const std::filesystem::path folder = "/export/Group/conversation";
  const std::filesystem::path joined = (folder / part).lexically_normal();
  FUZZ_CHECK(joined.parent_path() == folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quork::fuzz::FuzzInput in(data, size);
  const int high = in.Byte();
  const int n = (high << 8 | in.Byte()) % 10001;
  const std::string_view name = in.Rest();
  for (char c : quork::archive::safeFileName(name)) FUZZ_CHECK(c != '/' && c != '\\');
  CheckPart(quork::archive::safePathPart(name));
  // An attachment's name, numbered or not, also fits a file system's name
  // length once cleaned.
  const std::string numbered = quork::archive::safePathPart(quork::archive::NumberedFileName(name, n));
  CheckPart(numbered);
  FUZZ_CHECK(numbered.size() <= 255);
  return 0;
}

}  // namespace quork::fuzz::names_target
