/*
 * Makes a randomly named folder under the system's temporary directory and deletes it with its
 * contents at destruction, where errors are dropped so that the destructor cannot throw.
 */
#include "support/temp_dir.h"

#include <random>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace quork::testing {

// A fresh folder of a random name (create_directory fails for a taken one).
TempDir::TempDir() {
  std::random_device random;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / fmt::format("quork-test-{:08x}", random());
    std::error_code ec;
    // For a taken name create_directory returns false with no error set, so that case and a real
    // error both lead to another draw.
    if (std::filesystem::create_directory(candidate, ec) && !ec) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quork::testing
