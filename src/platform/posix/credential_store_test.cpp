/*
 * Exercises the file-based credential store against temporary directories. It covers the encoding
 * of names, exact contents and modes, replacement, the shared not-found error and the order of the
 * environment variables. Most keyring tests go through the calls by service and user and then look
 * at the files themselves.
 */
#include "platform/credential_store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace quork::platform {
namespace {

// Keeps the special bits as well as the permission bits, so a stray setgid bit would also show up.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

using quork::testing::ReadFile;

TEST(CredentialFileNameTest, PercentEncodesEverythingOutsideTheUnreservedSet) {
  struct Case {
    std::string target, file;
  } cases[] = {
      {"Quork background service/Quork", "Quork%20background%20service%2FQuork"},
      {"AZaz09._~-", "AZaz09._~-"},
      {"a%b", "a%25b"},
      {"..", ".."},
      {std::string("\xff\x01", 2), "%FF%01"},
      {"x:y\\z", "x%3Ay%5Cz"},
  };
  for (const auto& c : cases) EXPECT_EQ(CredentialFileName(c.target), c.file) << c.target;
  EXPECT_EQ(CredName("Quork background service", "Quork"), "Quork background service/Quork");
}

TEST(KeyringTest, SetWritesTheBlobExactlyWithPrivateModes) {
  testing::TempDir tmp;
  Keyring ring(tmp.path() / "nested" / "creds");
  // 66 bytes with a zero byte and a newline at the end, so text handling that stops at the zero or
  // trims the newline would be noticed. The length 2 is needed to keep the zero in the literal.
  const std::string blob = std::string(64, 'a') + std::string("\0\n", 2);
  ASSERT_TRUE(ring.Set("Quork background service", "Quork", blob));

  const auto file = tmp.path() / "nested" / "creds" / "Quork%20background%20service%2FQuork";
  EXPECT_EQ(ReadFile(file), blob);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(ring.directory()), 0700u);
  EXPECT_EQ(ring.PathOf("Quork background service/Quork"), file);

  auto got = ring.Get("Quork background service", "Quork");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, blob);
}

TEST(KeyringTest, SetReplacesAndLeavesNoTemporaryFiles) {
  testing::TempDir tmp;
  Keyring ring(tmp.path());
  ASSERT_TRUE(ring.Set("svc", "user", "first, and longer"));
  // Shorter than the first secret: writing over the old file without truncating it would leave a
  // tail behind.
  ASSERT_TRUE(ring.Set("svc", "user", "second"));
  EXPECT_EQ(ring.Get("svc", "user").value(), "second");
  // directory_iterator also lists names that begin with a dot, so a leftover temporary file would
  // raise the count.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "svc%2Fuser");
  }
  EXPECT_EQ(files, 1);
}

TEST(KeyringTest, ExistingDirectoryIsTightenedTo0700) {
  testing::TempDir tmp;
  // Set explicitly so that the test starts from a looser mode whatever the helper created.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  Keyring ring(tmp.path());
  ASSERT_TRUE(ring.Set("s", "u", "x"));
  EXPECT_EQ(ModeOf(tmp.path()), 0700u);
}

TEST(KeyringTest, MissingCredentialIsTheNotFoundInstance) {
  testing::TempDir tmp;
  // Neither Get nor Delete creates the directory, so both meet a missing path here; the later Set
  // then creates it.
  Keyring ring(tmp.path() / "never-created");
  auto got = ring.Get("svc", "user");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().RootIs(ErrSecretNotFound()));
  EXPECT_EQ(got.error().text(), "secret not found in keyring");
  EXPECT_TRUE(IsNotFoundError(got.error()));

  auto del = ring.Delete("svc", "user");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().RootIs(ErrSecretNotFound()));

  ASSERT_TRUE(ring.Set("svc", "user", "v"));
  EXPECT_TRUE(ring.Delete("svc", "user"));
  EXPECT_TRUE(ring.Get("svc", "user").error().RootIs(ErrSecretNotFound()));
}

TEST(KeyringTest, OtherFailuresKeepTheSystemText) {
  testing::TempDir tmp;
  // A regular file where the directory should be: neither a not-found nor a success.
  std::ofstream(tmp.path() / "blocker") << "x";
  // mkdir reports EEXIST for the regular file, and the directory check that follows turns this
  // into an error naming the path.
  Keyring ring(tmp.path() / "blocker");
  auto set = ring.Set("s", "u", "x");
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().RootIs(ErrSecretNotFound()));
  EXPECT_NE(set.error().text().find("blocker"), std::string::npos) << set.error().text();
}

// Sets or unsets one variable for a scope. The old value is read before the change, and an empty
// `old_` means that the variable was unset.
class ScopedVar {
 public:
  ScopedVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept without a copy, so the name must outlive the object; the string literals
  // used below do.
  const char* name_;
  std::optional<std::string> old_;
};

// An empty string and nullopt are both tried because they must lead to the same choice, namely the
// next variable in order.
TEST(CredentialDirectoryTest, ChosenFromTheEnvironmentInOrder) {
  struct Case {
    std::optional<std::string> explicit_dir, xdg, home;
    std::string want;  // empty: an error
  } cases[] = {
      {"/c", "/x", "/h", "/c"},
      {"", "/x", "/h", "/x/quork-credentials"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share/quork-credentials"},
      {std::nullopt, "", "/h", "/h/.local/share/quork-credentials"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // All three are set in each round, so nothing from the real environment can decide a row. They
    // are restored before the next round.
    ScopedVar a("QUORK_CREDENTIALS_DIR", c.explicit_dir), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    auto dir = CredentialDirectory();
    if (c.want.empty()) {
      EXPECT_FALSE(dir);
    } else {
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(dir->string(), c.want);
    }
  }
}

}  // namespace
}  // namespace quork::platform
