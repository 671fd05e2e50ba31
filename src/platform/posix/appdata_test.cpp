/*
 * Checks how the data folder is chosen, joined, created and removed, using real folders below a
 * temporary directory. The tests steer the code through APPDATA, XDG_CONFIG_HOME and HOME, which
 * belong to the whole process, so a scoped helper puts the old values back when a test or a table
 * round ends.
 */
#include "platform/appdata.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quork::platform {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // A null `value` unsets the variable. The old value is saved on the first call for a name only;
  // a later call would otherwise save the test's own value and restore that.
  void Set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  // nullopt records that the variable was unset, which differs from being set to an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The rows show the order of precedence: a relative APPDATA still wins, while a relative
// XDG_CONFIG_HOME is passed over in favour of HOME.
TEST(AppDataTest, FolderComesFromTheEnvironment) {
  struct Case {
    const char *appdata, *xdg, *home, *want;
  } cases[] = {
      {"/a/appdata", "/x/config", "/home/u", "/a/appdata"},
      {"relative", "/x/config", "/home/u", "relative"},
      {"", "/x/config", "/home/u", "/x/config"},
      {nullptr, "relative", "/home/u", "/home/u/.config"},
      {nullptr, nullptr, "/home/u", "/home/u/.config"},
      {nullptr, nullptr, "", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Made anew in each round, so one row's variables are restored before the next row sets its
    // own.
    ScopedEnv env;
    env.Set("APPDATA", c.appdata);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(AppDataFolder(), c.want) << (c.appdata ? c.appdata : "(unset)");
  }
}

// None of these paths needs to exist. "/x/" with "/abs" shows that an absolute second part does
// not replace the first.
TEST(AppDataTest, JoinIsLexical) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"/x", "QuorkSteward", "/x/QuorkSteward"}, {"/x/", "/abs", "/x/abs"},   {"/x", "a/../b", "/x/b"},
      {"/x", "../../..", "/"},                   {"", "QuorkSteward", "QuorkSteward"}, {"", "", ""},
      {"/x//y/", "f.lock", "/x/y/f.lock"},        {"rel", "../..", ".."},    {"/x", "", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(AppDataTest, FilePathCreatesTheFolderOnly) {
  testing::TempDir dir;
  ScopedEnv env;
  std::string appdata = (dir.path() / "deep" / "appdata").string();
  env.Set("APPDATA", appdata.c_str());
  DataFolder folder("QuorkSteward");
  auto path = folder.FilePath("Oqz-background-service.lock");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, std::filesystem::path(appdata) / "QuorkSteward" / "Oqz-background-service.lock");
  EXPECT_FALSE(std::filesystem::exists(*path));
  struct stat st{};
  ASSERT_EQ(::stat((std::filesystem::path(appdata) / "QuorkSteward").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Fails on a permission bit outside 0755, yet allows a umask to take more away: 0700 passes,
  // 0775 leaves 0020 and fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
  // Again: the folder exists already.
  EXPECT_TRUE(folder.FilePath("app.config"));
}

TEST(AppDataTest, FailedCreationLeavesNothingBehind) {
  testing::TempDir dir;
  ScopedEnv env;
  std::ofstream(dir.path() / "file") << "x";
  // The first row fails at once because the parent is a regular file. The second makes new1 and
  // new2, then fails on a 300-character name, so there is something to roll back.
  struct Case {
    std::string appdata, folder, want_error;
  } cases[] = {
      {(dir.path() / "file").string(), "QuorkSteward",
       "mkdir " + (dir.path() / "file").string() + ": not a directory"},
      {(dir.path() / "new1" / "new2").string(), std::string(300, 'n'),
       "mkdir " + (dir.path() / "new1" / "new2").string() + "/" + std::string(300, 'n') + ": file name too long"},
  };
  for (const Case& c : cases) {
    env.Set("APPDATA", c.appdata.c_str());
    DataFolder folder(c.folder);
    auto path = folder.FilePath("x");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), c.want_error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new1"));
}

TEST(AppDataTest, RemovesOnlyWhatItCreatedWhenEmpty) {
  testing::TempDir dir;
  ScopedEnv env;
  env.Set("APPDATA", (dir.path() / "made").string().c_str());
  DataFolder folder("Folder");
  ASSERT_TRUE(folder.FilePath("x"));
  folder.RemoveIfCreatedAndEmpty();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "made"));

  // The first cleanup emptied the record, so this call has to create and record both folders
  // again.
  ASSERT_TRUE(folder.FilePath("x"));
  // The file makes rmdir fail on "Folder", and "made" then stays as well because it still holds
  // "Folder".
  std::ofstream(dir.path() / "made" / "Folder" / "keep") << "x";
  folder.RemoveIfCreatedAndEmpty();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "made" / "Folder" / "keep"));
}

}  // namespace
}  // namespace quork::platform
