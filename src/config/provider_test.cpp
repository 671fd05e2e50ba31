/*
 * Tests the file provider against real files in a fake environment's data folder: what is stored
 * and with which mode, how failures are worded, which leftovers are cleaned up, and that a reader
 * running beside a writer sees whole contents. GetConfig and SetConfig ignore their context, so
 * the tests pass null.
 */
#include "config/provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "support/fake_env.h"
#include "frame/path.h"

namespace quork::config {
namespace {

// The data folder of a test's environment, as start-up hands it to the providers.
PathResolver DataFileOf(Env& env) {
  // Holds env by reference, so env must outlive the provider; the tests declare it first.
  return [&env](std::string_view name) { return env.DataFile(name); };
}

TEST(FileSystemConfigProviderTest, StoresBytesExactlyWithOwnerOnlyMode) {
  quork::testing::FakeEnv env;
  FileSystemConfigProvider p("app.config", DataFileOf(env));
  Result<std::string> missing = p.GetConfig(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrNotFound()));

  // The contents get shorter each time, so leftovers of a longer one would show. The empty one
  // must read back as an empty text and not as a missing file.
  for (std::string bytes : {std::string("{\"b\":1,  \"a\":{\"x\":true}}\n"), std::string("{}"), std::string("")}) {
    ASSERT_TRUE(p.SetConfig(nullptr, bytes));
    Result<std::string> got = p.GetConfig(nullptr);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, bytes);
  }
  struct stat st{};
  ASSERT_EQ(::stat((env.DataFolder() / "app.config").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(env.DataFolder())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST(FileSystemConfigProviderTest, FailuresCarryTheirPhrases) {
  quork::testing::FakeEnv env;
  FileSystemConfigProvider no_folder("app.config", [](std::string_view) -> Result<std::filesystem::path> {
    return std::unexpected(Error("mkdir /x: permission denied"));
  });
  Result<std::string> got = no_folder.GetConfig(nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cannot get filepath: cannot create directory: mkdir /x: permission denied");
  Status set = no_folder.SetConfig(nullptr, "{}");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "cannot get filepath: cannot create directory: mkdir /x: permission denied");

  // A folder where the file should be: unreadable as a file, and not replaceable.
  std::filesystem::create_directories(env.DataFolder() / "report.config" / "inner");
  FileSystemConfigProvider blocked("report.config", DataFileOf(env));
  got = blocked.GetConfig(nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("Unable to get config: ")) << got.error().text();
  EXPECT_FALSE(got.error().RootIs(ErrNotFound()));
  // The temporary file is written, but rename cannot put a file in a folder's place.
  set = blocked.SetConfig(nullptr, "{}");
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().text().starts_with("cannot")) << "a write failure is returned unwrapped";
}

TEST(FileSystemConfigProviderTest, StaleTemporaryFilesOfItsOwnFileAreRemoved) {
  quork::testing::FakeEnv env;
  const std::filesystem::path dir = env.DataFolder();
  std::filesystem::create_directories(dir);
  // Two names match the prefix proxy.config.tmp-, one of them with nothing after it. The others
  // miss it by a dot, by another file's name, or by another ending or none.
  for (const char* name : {"proxy.config.tmp-a1B2c3", "proxy.config.tmp-", "proxy.config", "proxy.config.bak",
                           "app.config.tmp-x9Y8z7", "proxy.configtmp-q"}) {
    std::ofstream(dir / name) << "{}";
  }
  std::filesystem::create_directory(dir / "proxy.config.tmp-folder");
  std::filesystem::create_symlink(dir / "proxy.config.bak", dir / "proxy.config.tmp-link");

  FileSystemConfigProvider p("proxy.config", DataFileOf(env));
  std::vector<std::filesystem::path> removed = p.RemoveStaleTemporaryFiles();
  // Folder iteration has no fixed order, so the result is sorted before comparing.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::filesystem::path>{dir / "proxy.config.tmp-", dir / "proxy.config.tmp-a1B2c3"}));
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.insert(PathText(e.path().filename()));
  EXPECT_EQ(left, (std::set<std::string>{"proxy.config", "proxy.config.bak", "app.config.tmp-x9Y8z7",
                                         "proxy.configtmp-q", "proxy.config.tmp-folder", "proxy.config.tmp-link"}));
}

TEST(FileSystemConfigProviderTest, ReadersNeverSeeHalfAFile) {
  quork::testing::FakeEnv env;
  // Different letters and lengths make a mixed or cut read differ from both. At 200000 bytes
  // ReadWhole needs at least 25 reads of up to 8192 bytes, which leaves room for a rename in
  // between; the open descriptor still refers to the old file.
  const std::string a(200000, 'a'), b(100000, 'b');
  FileSystemConfigProvider writer("app.config", DataFileOf(env));
  FileSystemConfigProvider reader("app.config", DataFileOf(env));  // another provider: only the file is shared
  // Written before the thread starts, so the reader cannot count a missing file as torn.
  ASSERT_TRUE(writer.SetConfig(nullptr, a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread r([&] {
    while (!stop) {
      Result<std::string> got = reader.GetConfig(nullptr);
      if (!got || (*got != a && *got != b)) ++torn;
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer.SetConfig(nullptr, i % 2 ? a : b));
  stop = true;
  r.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace quork::config
