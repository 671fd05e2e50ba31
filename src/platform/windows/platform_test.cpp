// The Windows platform layer against the system's own calls (under Wine in
// CI: Wine's credential store and data protection round-trip, but only a
// Windows machine shows the real vault and blobs).
#include <windows.h>
#include <wincred.h>

#include <fstream>

#include <gtest/gtest.h>

#include "frame/path.h"
#include "frame/windows/win.h"
#include "platform/appdata.h"
#include "platform/credential_store.h"
#include "platform/data_protection.h"
#include "platform/lockfile.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quork::platform {
namespace {

// The vault entry is named by joining service and account with a slash, and the UI looks it up
// under that name. The key is stored as plain bytes, so 64 letters make a blob of 64 bytes.
TEST(CredentialStoreTest, GenericCredentialAsTheUiReadsIt) {
  Keyring ring = *Keyring::Default();
  const std::string key(64, 'a');
  ASSERT_TRUE(ring.Set("Quork background service", "Quork", key));
  // Read back through the system, field by field.
  PCREDENTIALW cred = nullptr;
  ASSERT_TRUE(CredReadW(L"Quork background service/Quork", CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  // An unset text field may come back as a null pointer or as empty text, so both forms count as
  // unset.
  EXPECT_TRUE(cred->UserName == nullptr || *cred->UserName == L'\0');
  EXPECT_TRUE(cred->Comment == nullptr || *cred->Comment == L'\0');
  EXPECT_EQ(cred->AttributeCount, 0u);
  // The blob carries a size and no promise of a closing zero, so the text is built from pointer
  // and size.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize), key);
  // CredReadW allocated the record. It is freed only here, after the last look at its fields.
  CredFree(cred);
  // Writing again replaces the entry; Get returns the blob as text.
  ASSERT_TRUE(ring.Set("Quork background service", "Quork", std::string(64, 'b')));
  EXPECT_EQ(*ring.Get("Quork background service", "Quork"), std::string(64, 'b'));
  ASSERT_TRUE(ring.Delete("Quork background service", "Quork"));
}

TEST(CredentialStoreTest, MissingEntryIsTheWrappersNotFound) {
  Keyring ring = *Keyring::Default();
  (void)ring.Delete("quork-test", "missing");
  // The Delete before this clears any leftover of an earlier run, so both calls below meet a
  // missing entry; its own result does not matter.
  EXPECT_TRUE(ring.Get("quork-test", "missing").error().SameAs(ErrSecretNotFound()));
  EXPECT_TRUE(ring.Delete("quork-test", "missing").error().SameAs(ErrSecretNotFound()));
  EXPECT_EQ(win::ErrorText(ERROR_NOT_FOUND), "Element not found.");
}

TEST(DataProtectionTest, ProtectsForThisUserAndReadsReadableTextAsIs) {
  DataProtection dp;
  Result<std::string> sealed = dp.Protect("pa55 wörd");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_TRUE(sealed->starts_with("dpapi:v1:")) << *sealed;
  // The readable text must not show through in the stored form.
  EXPECT_EQ(sealed->find("pa55"), std::string::npos);
  EXPECT_EQ(*dp.Unprotect(*sealed), "pa55 wörd");
  // Equal texts give different protected texts, so two of them cannot be compared to learn whether
  // the passwords match.
  EXPECT_NE(*dp.Protect("pa55 wörd"), *sealed) << "each protection is fresh";
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  } cases[] = {
      {"plain password", true, "plain password"},
      {"protected:v1:AAAA", true, "protected:v1:AAAA"},  // the Linux form is no protected text here
      {"dpapi:v1:!!!", false, "protected text is not valid Base64"},
      {"dpapi:v1:AAAAAAAA", false, ""},
  };
  // The dpapi:v1: prefix decides. Text without it comes back unchanged, while text with it must
  // decode and unprotect. The last case is well-formed Base64 and still refused; its empty want
  // leaves the message unchecked.
  for (const Case& c : cases) {
    Result<std::string> got = dp.Unprotect(c.text);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else if (!c.want.empty()) {
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(AppDataTest, DataFolderUnderAppDataWithWindowsSeparators) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"C:\\Users\\ann\\AppData\\Roaming", "QuorkSteward", "C:\\Users\\ann\\AppData\\Roaming\\QuorkSteward"},
      {"C:/Users/ann/", "x/../y", "C:\\Users\\ann\\y"},
      {"C:\\", "..\\..\\z", "C:\\z"},
      {"\\\\server\\share\\", "a\\.\\b", "\\\\server\\share\\a\\b"},
      {"", "QuorkSteward", "QuorkSteward"},
      {"rel", "..\\..\\x", "..\\x"},
  };
  // Each ".." takes back one part but stops at a drive root, so "C:\" with "..\..\z" stays at
  // "C:\z". A relative path has no such stop: the first ".." cancels "rel" and the second is kept.
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;

  quork::testing::TempDir tmp;
  const std::string appdata = PathText(tmp.path() / Utf8Path("Roaming é"));
  // The wide call keeps the é out of any narrow code page. It must come before FilePath is asked
  // for a folder under APPDATA.
  ASSERT_EQ(_wputenv_s(L"APPDATA", win::Wide(appdata).c_str()), 0);
  DataFolder folder("Quork Stéward");
  Result<std::filesystem::path> file = folder.FilePath("Oqz-background-service.lock");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(PathText(*file), appdata + "\\Quork Stéward\\Oqz-background-service.lock");
  // The test creates neither "Roaming é" nor the folder below it, so FilePath has to make both.
  EXPECT_TRUE(std::filesystem::is_directory(file->parent_path()));
}

// A process that lives (suspended) until the object goes.
class LiveChild {
 public:
  LiveChild() {
    // CreateProcessW may write into its command line, so this has to be a modifiable array and not
    // a literal.
    wchar_t command[] = L"cmd.exe /c exit";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // The first thread is never resumed, so cmd.exe cannot run its exit and the process stays
    // until End.
    created_ = CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                              nullptr, &si, &info_);
  }
  ~LiveChild() { End(); }
  // Does nothing when creation failed or End already ran, so the destructor may follow an explicit
  // call without closing the handles twice. The process id stays readable afterwards.
  void End() {
    if (!created_) return;
    TerminateProcess(info_.hProcess, 1);
    // TerminateProcess can return before the process is gone. Without this wait, a liveness check
    // right after End could still find it running.
    WaitForSingleObject(info_.hProcess, INFINITE);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
    created_ = false;
  }
  bool ok() const { return created_; }
  DWORD pid() const { return info_.dwProcessId; }

 private:
  bool created_ = false;
  PROCESS_INFORMATION info_{};
};

using quork::testing::ReadFile;

// Takes one lock path through its states in turn: free, stale, held, released and overwritten.
// Each step starts from what the step before left behind.
TEST(LockFileTest, LivenessComesFromWindows) {
  quork::testing::TempDir tmp;
  const std::filesystem::path path = tmp.path() / "Oqz-background-service.lock";
  EXPECT_TRUE(LockFile::New("QuorkSteward\\Oqz-background-service.lock").error().SameAs(ErrLockNeedAbsPath()));
  LockFile lock = *LockFile::New(path);
  // The lock file holds the owner's process id in decimal and a newline.
  const std::string self = std::to_string(GetCurrentProcessId()) + "\n";

  ASSERT_TRUE(lock.TryLock());
  EXPECT_EQ(ReadFile(path), self);
  ASSERT_TRUE(lock.Unlock());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The file went with the first Unlock, so a second one finds it missing and says so.
  EXPECT_TRUE(lock.Unlock().error().SameAs(ErrLockRogueDeletion()));

  // A live process that holds no lock (an ended service's id handed to
  // another process): the file is stale, taken over.
  LiveChild child;
  ASSERT_TRUE(child.ok());
  std::ofstream(path, std::ios::binary) << child.pid() << "\n";
  // The named process is alive before and after the takeover, so a live id in the file is not
  // enough to make the lock busy.
  EXPECT_TRUE(ProcessAlive(static_cast<pid_t>(child.pid())));
  ASSERT_TRUE(lock.TryLock());
  EXPECT_EQ(ReadFile(path), self);
  EXPECT_TRUE(ProcessAlive(static_cast<pid_t>(child.pid())));
  child.End();
  EXPECT_FALSE(ProcessAlive(static_cast<pid_t>(child.pid())));

  // While it is held, another holder is refused and the file stays.
  LockFile other = *LockFile::New(path);
  // Both objects live in the same process, so the refusal applies between LockFile objects and not
  // just between processes.
  EXPECT_TRUE(other.TryLock().error().SameAs(ErrLockBusy()));
  EXPECT_EQ(ReadFile(path), self);
  ASSERT_TRUE(lock.Unlock());
  // Unlock removes the file at path but leaves the one at instance_path. That file's presence
  // alone does not mean the lock is held, as the next TryLock shows.
  EXPECT_TRUE(std::filesystem::exists(lock.instance_path()));
  ASSERT_TRUE(other.TryLock()) << "released: another may take it";
  ASSERT_TRUE(other.Unlock());
  ASSERT_TRUE(lock.TryLock());

  std::ofstream(path, std::ios::binary) << "garbage\n";
  // The lock is still held from the call before the overwrite. Its holder may call TryLock again,
  // which writes the process id back over the garbage.
  ASSERT_TRUE(lock.TryLock());
  EXPECT_EQ(ReadFile(path), self);
  ASSERT_TRUE(lock.Unlock());
}

}  // namespace
}  // namespace quork::platform
