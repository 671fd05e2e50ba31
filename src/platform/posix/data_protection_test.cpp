/*
 * Tests sealing and opening of texts with key files in temporary directories. It covers round
 * trips, plain text passing through, damaged or foreign input, the default key location and
 * several threads racing to make the first key. Separate directories stand for separate users,
 * since the key file is what tells them apart.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace quork::platform {
namespace {

mode_t Mode(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(DataProtectionTest, ProtectsAndOpensWithAKeyMadeOnFirstUse) {
  quork::testing::TempDir tmp;
  DataProtection dp(tmp.path() / "creds");
  // Covers an empty text, punctuation, bytes above 0x7F and a length far beyond one cipher block.
  for (std::string plain : {std::string(""), std::string("s3cr:et@/pass%41"), std::string("pässwörd"),
                            std::string(5000, 'x')}) {
    Result<std::string> sealed = dp.Protect(plain);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_TRUE(sealed->starts_with("protected:v1:"));
    // find with an empty string reports position 0, so this check would fail for the empty text.
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    Result<std::string> again = dp.Protect(plain);
    EXPECT_NE(*sealed, *again) << "each protection takes a fresh nonce";
    Result<std::string> opened = dp.Unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_EQ(std::filesystem::file_size(*dp.KeyPath()), 32u);
  EXPECT_EQ(Mode(*dp.KeyPath()), 0600u);
  EXPECT_EQ(Mode(tmp.path() / "creds"), 0700u);
}

TEST(DataProtectionTest, ReadableTextIsTakenAsItIs) {
  quork::testing::TempDir tmp;
  DataProtection dp(tmp.path());
  // Near misses of the prefix, in version and in letter case, must count as readable text.
  for (std::string text : {"", "hunter2", "protected:v2:abc", "Protected:v1:abc"}) {
    Result<std::string> r = dp.Unprotect(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, text);
  }
  EXPECT_FALSE(std::filesystem::exists(*dp.KeyPath())) << "reading a readable text makes no key";
}

TEST(DataProtectionTest, DamagedOrForeignTextIsRefused) {
  quork::testing::TempDir tmp;
  DataProtection dp(tmp.path() / "a");
  DataProtection other(tmp.path() / "b");
  std::string sealed = *dp.Protect("secret");
  std::string tampered = sealed;
  // A character well inside the Base64 text: the last group's padding bits must stay canonical.
  const size_t at = tampered.size() - 10;
  // Both replacements are valid Base64 characters and differ from the original, so decoding
  // succeeds and the failure has to come from the authentication tag.
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  struct Case {
    const DataProtection* dp;
    std::string text;
    std::string error;
  };
  // The rows follow the order of the checks: decoding, length, key and tag. The last one needs
  // `other` to have no key yet, so it must run before `other.Protect` below.
  const Case cases[] = {
      {&dp, "protected:v1:!!!", "protected text is not valid Base64"},
      {&dp, "protected:v1:AAAA", "protected text is too short"},
      {&dp, tampered, "protected text does not open with this user's key"},
      {&other, sealed, "cannot get data protection key: " + other.KeyPath()->string() + " does not exist"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = c.dp->Unprotect(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(r.error().RootIs(ErrNotFound())) << "a missing key is no missing record";
  }
  // With a key of its own the error changes from a missing key to one that does not fit.
  ASSERT_TRUE(other.Protect("x"));  // now b has its own key
  Result<std::string> foreign = other.Unprotect(sealed);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "protected text does not open with this user's key");
}

TEST(DataProtectionTest, CurrentUserKeyLivesInTheCredentialDirectory) {
  quork::testing::TempDir tmp;
  const char* old = std::getenv("QUORK_CREDENTIALS_DIR");
  std::string saved = old ? old : "";
  setenv("QUORK_CREDENTIALS_DIR", (tmp.path() / "store").c_str(), 1);
  DataProtection dp;
  Result<std::string> sealed = dp.Protect("x");
  // The variable is restored before the first ASSERT, which would leave the test early and let the
  // changed value leak into later ones.
  if (old) {
    setenv("QUORK_CREDENTIALS_DIR", saved.c_str(), 1);
  } else {
    unsetenv("QUORK_CREDENTIALS_DIR");
  }
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "store" / "data-protection.key"));
  // Naming the same directory explicitly finds the same key, so the default and the explicit form
  // can open each other's texts.
  EXPECT_EQ(*DataProtection(tmp.path() / "store").Unprotect(*sealed), "x");
}

TEST(DataProtectionTest, DamagedKeyFileIsReportedAndNeverReplaced) {
  quork::testing::TempDir tmp;
  DataProtection dp(tmp.path());
  // Five bytes instead of 32. The size check at the end shows that the file was left alone.
  std::ofstream(*dp.KeyPath()) << "short";
  Result<std::string> r = dp.Protect("x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("is damaged"), std::string::npos) << r.error().text();
  EXPECT_EQ(std::filesystem::file_size(*dp.KeyPath()), 5u);
}

TEST(DataProtectionTest, ConcurrentFirstUsersShareOneKey) {
  quork::testing::TempDir tmp;
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i) {
    // Each thread has its own object, so the key file is the one thing they share, and each writes
    // to its own element, which needs no lock.
    threads.emplace_back([&, i] {
      DataProtection dp(tmp.path() / "creds");
      Result<std::string> r = dp.Protect("p" + std::to_string(i));
      if (r) sealed[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  DataProtection dp(tmp.path() / "creds");
  for (size_t i = 0; i < sealed.size(); ++i) {
    // A failed Protect leaves an empty string, which Unprotect returns as it is; the comparison
    // below then catches it.
    Result<std::string> opened = dp.Unprotect(sealed[i]);
    ASSERT_TRUE(opened) << i << ": " << (opened ? "" : opened.error().text());
    EXPECT_EQ(*opened, "p" + std::to_string(i));
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path() / "creds")) ++files;
  EXPECT_EQ(files, 1u) << "no temporary key file is left behind";
}

}  // namespace
}  // namespace quork::platform
