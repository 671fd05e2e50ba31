// Reading a configuration file that is not one: a FIFO nobody writes to, a link to an endless device,
// a folder, a file past the size bound. Each fails at once with its reason; a link to a regular file
// and a file at the bound are read.
#include "config/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quork::config {
namespace {

TEST(ReadWholeTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  quork::testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_directory(dir / "folder");
  std::ofstream(dir / "at-bound", std::ios::binary) << std::string(kMaxConfigFileBytes, ' ');
  std::ofstream(dir / "past-bound", std::ios::binary) << std::string(kMaxConfigFileBytes + 1, ' ');
  std::ofstream(dir / "plain", std::ios::binary) << "{}";
  std::filesystem::create_symlink(dir / "plain", dir / "link");

  struct Case {
    const char* name;
    const char* error;  // after "read <path>: "; nullptr: read
    size_t size;
  };
  const Case cases[] = {
      {"fifo", "not a regular file", 0},
      {"zero", "not a regular file", 0},
      {"folder", "not a regular file", 0},
      {"past-bound", "larger than 8388608 bytes", 0},
      {"at-bound", nullptr, kMaxConfigFileBytes},
      {"link", nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ReadWhole(dir / c.name);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), c.size);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "read " + (dir / c.name).string() + ": " + c.error);
  }
}

}  // namespace
}  // namespace quork::config
