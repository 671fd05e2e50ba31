/*
 * Checks that an export's checksum list is what the sha256sum tool writes and accepts, that
 * damaged lists are refused with the right message, and that a folder check notices what differs
 * on disk. Each export is built in the same order: files go through ExportFile into a Manifest,
 * the list is made from that Manifest, and export.json then takes the digest of the list. The
 * verification tests damage the folder only after that, so what VerifyExport reports comes from
 * the damage alone. The comparison with the tool needs a POSIX shell and GNU find.
 */
#include "archive/integrity.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/custody.h"
#include "archive/export_file.h"
#include "support/temp_dir.h"
#include "frame/path.h"
#include "support/files.h"

namespace quork::archive {
namespace {

namespace fs = std::filesystem;

// Runs a shell command; returns its standard output and sets `status`.
std::string Shell(const std::string& command, int& status) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int raw = ::pclose(p);
  // A command ended by a signal has no exit code; -1 keeps it apart from real codes, which run
  // from 0 to 255.
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// Single quotes keep the shell from splitting or expanding the path; the path itself must hold
// none.
std::string Quoted(const fs::path& p) { return "'" + PathText(p) + "'"; }

// Writes `content` through an ExportFile recording into `manifest`, in
// pieces of `piece` bytes.
void WriteThrough(Manifest& manifest, const fs::path& path, const std::string& content, size_t piece) {
  fs::create_directories(path.parent_path());
  Result<std::unique_ptr<ExportFile>> file = ExportFile::CreateNew(path, &manifest);
  ASSERT_TRUE(file) << file.error().text();
  // Empty content makes no Write call, so such a file is only created and closed. A failed ASSERT
  // leaves this helper, not the test that called it.
  for (size_t at = 0; at < content.size(); at += piece) ASSERT_TRUE((*file)->Write(content.substr(at, piece)));
  ASSERT_TRUE((*file)->Close());
}

// Repeatable bytes that run through all values. The i / 7 term keeps the sequence from simply
// repeating every 256 bytes: byte 1 is 131, byte 7 is (917 + 1) & 0xff = 150.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The export's files: plain, escaped names (backslash, line feed, carriage
// return) and content both below and far above the write buffer's size.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"Group/Team/messages.txt", "Conversation name: Team\r\n\r\n"},
    {"Group/Team/a\\b.txt", "backslash"},
    {"Group/Team/line\nfeed.txt", "line feed"},
    {"Group/Team/carriage\rreturn.txt", "carriage return"},
    {"OneToOneGeneral/Ann Lee/big.bin", Pattern(ExportFile::kBufferSize * 2 + 17)},
    {"OneToOneGeneral/Ann Lee/empty.txt", ""},
};

class IntegrityTest : public ::testing::Test {
 protected:
  void WriteExport() {
    for (const auto& [name, content] : kFiles) {
      // Small pieces spread the running digest over many Write calls: the 9 bytes of "backslash"
      // arrive in three.
      WriteThrough(manifest_, dir_.path() / name, content, name.ends_with(".bin") ? 1000 : 3);
    }
    Result<std::string> sums = WriteSums(dir_.path(), manifest_);
    ASSERT_TRUE(sums) << sums.error().text();
    sums_hex_ = *sums;
    ASSERT_TRUE(WriteExportInfo(dir_.path(), {{"sha256sums", sums_hex_}}));
  }

  quork::testing::TempDir dir_;
  // Must stay below dir_: members are initialised in the order of declaration, and the root comes
  // from dir_.
  Manifest manifest_{dir_.path()};
  std::string sums_hex_;
};

TEST_F(IntegrityTest, SumsAreWhatSha256sumWritesAndChecks) {
  WriteExport();
  int status = 0;
  // Names are passed with a zero byte between them because one of them holds a line feed. LC_ALL=C
  // sorts by bytes, the order SumsText uses, so the two texts can be compared whole. SHA256SUMS
  // and export.json are left out, as the manifest does not list them.
  std::string tool = Shell("cd " + Quoted(dir_.path()) +
                               " && find . -type f ! -name SHA256SUMS ! -name export.json -printf '%P\\0'"
                               " | LC_ALL=C sort -z | xargs -0 sha256sum",
                           status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(manifest_.SumsText(), tool);
  EXPECT_EQ(manifest_.files(), kFiles.size());

  // Now the tool reads the list back and must undo the escapes to find the files; only its exit
  // status counts.
  Shell("cd " + Quoted(dir_.path()) + " && sha256sum --quiet -c SHA256SUMS", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Sha256Hex(quork::testing::ReadFile(dir_.path() / "SHA256SUMS")), sums_hex_);
  EXPECT_FALSE(fs::exists(dir_.path() / kExportInfoTempName));
}

TEST(SumsTest, ParsesWhatItWritesAndRefusesDamage) {
  const std::string hex(64, 'a');
  // The second name needs all three escapes. The third line is made by hand in binary mode (" *"),
  // with a digest in capitals that must come back in lower case.
  Result<std::vector<SumsEntry>> parsed =
      ParseSums(SumsLine(hex, "x/plain name") + SumsLine(hex, "a\\b\nc\rd") + std::string(64, 'B') + " *bin\n");
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].path, "x/plain name");
  EXPECT_EQ((*parsed)[1].path, "a\\b\nc\rd");
  EXPECT_EQ((*parsed)[2].path, "bin");
  EXPECT_EQ((*parsed)[2].hex, std::string(64, 'b'));

  // Each text breaks one rule. The second has a good line before the bad one, which shows that the
  // number in the message is the bad line's own, counted from 1.
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"abc  name\n", "SHA256SUMS line 1: no SHA-256 digest"},
      {hex + "  ok\n" + hex + "-name\n", "SHA256SUMS line 2: no separator after the digest"},
      {hex + "  \n", "SHA256SUMS line 1: no file name"},
      {"\\" + hex + "  a\\tb\n", "SHA256SUMS line 1: unknown escape in the name"},
      {"\\" + hex + "  a\\\n", "SHA256SUMS line 1: backslash at the end of the name"},
      {hex + "  ../outside\n", "SHA256SUMS line 1: the name leaves the folder"},
      {hex + "  /etc/passwd\n", "SHA256SUMS line 1: the name leaves the folder"},
  };
  for (const auto& c : bad) {
    Result<std::vector<SumsEntry>> r = ParseSums(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(IntegrityTest, VerifyFindsEveryDeparture) {
  // A renamed file counts twice, as missing under its old name and extra under its new one. An
  // edited list is still worked through, so the ghost line shows up as missing although sums_match
  // is false. Without export.json nothing else is examined and the three lists stay empty.
  const struct {
    std::string name;
    std::function<void(const fs::path&)> damage;
    bool complete, sums_match;
    std::vector<std::string> missing, changed, extra;
  } cases[] = {
      {"whole", [](const fs::path&) {}, true, true, {}, {}, {}},
      {"one byte changed",
       [](const fs::path& d) {
         // Opening for both reading and writing keeps the content; writing alone would truncate
         // the file. Pattern gives byte 1000 the value (131000 + 142) & 0xff = 0x46, so 0x7f is a
         // real change.
         std::fstream f(d / "OneToOneGeneral/Ann Lee/big.bin", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1000);
         f.put('\x7f');
       },
       true, true, {}, {"OneToOneGeneral/Ann Lee/big.bin"}, {}},
      {"missing and extra",
       [](const fs::path& d) {
         fs::rename(d / "Group/Team/line\nfeed.txt", d / "Group/Team/renamed.txt");
       },
       true, true, {"Group/Team/line\nfeed.txt"}, {}, {"Group/Team/renamed.txt"}},
      {"list edited",
       [](const fs::path& d) {
         std::ofstream(d / "SHA256SUMS", std::ios::app) << std::string(64, '0') << "  Group/Team/ghost\n";
       },
       true, false, {"Group/Team/ghost"}, {}, {}},
      {"no export.json", [](const fs::path& d) { fs::remove(d / "export.json"); }, false, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that one case's damage cannot show in the next.
    quork::testing::TempDir dir;
    Manifest manifest(dir.path());
    for (const auto& [name, content] : kFiles) WriteThrough(manifest, dir.path() / name, content, 4096);
    Result<std::string> sums = WriteSums(dir.path(), manifest);
    ASSERT_TRUE(sums);
    ASSERT_TRUE(WriteExportInfo(dir.path(), {{"sha256sums", *sums}}));
    c.damage(dir.path());

    Result<Verification> v = VerifyExport(dir.path());
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->complete, c.complete);
    EXPECT_EQ(v->sums_match, c.sums_match);
    EXPECT_EQ(v->missing, c.missing);
    EXPECT_EQ(v->changed, c.changed);
    EXPECT_EQ(v->extra, c.extra);
    EXPECT_EQ(v->whole(), c.name == "whole");
  }
}

// A folder's own files only: no link is followed out of it and nothing but a
// regular file is read, so a planted link or pipe can neither point the check
// at another file nor make it read without end.
TEST(VerifyHostileTest, ReadsOnlyTheFolderOwnRegularFiles) {
  quork::testing::TempDir outside;
  const std::string secret = "outside the export";
  std::ofstream(outside.path() / "file.txt", std::ios::binary) << secret;
  // The true digest of the outside file: if the check followed the link, the content would match
  // and the file would not be reported missing.
  const std::string secret_hex = Sha256Hex(secret);
  const struct {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string listed;  // a line appended to SHA256SUMS (export.json then names the new list)
    std::string fails;   // VerifyExport's error, or empty when it answers
    std::vector<std::string> missing;
  } cases[] = {
      {"listed file through a linked folder",
       [&](const fs::path& d) { fs::create_directory_symlink(outside.path(), d / "link"); },
       secret_hex + "  link/file.txt\n", "", {"link/file.txt"}},
      {"listed file that is a link",
       [&](const fs::path& d) { fs::create_symlink(outside.path() / "file.txt", d / "file.txt"); },
       secret_hex + "  file.txt\n", "", {"file.txt"}},
      {"SHA256SUMS a link to an endless file",
       [](const fs::path& d) {
         // The real file has to go first, since a link cannot be created over an existing name.
         fs::remove(d / "SHA256SUMS");
         fs::create_symlink("/dev/zero", d / "SHA256SUMS");
       },
       "", "SHA256SUMS: not a regular file", {}},
      {"export.json a pipe",
       [](const fs::path& d) {
         fs::remove(d / "export.json");
         ASSERT_EQ(::mkfifo(PathText(d / "export.json").c_str(), 0600), 0);
       },
       "", "export.json: not a regular file", {}},
      {"export.json larger than any description",
       [](const fs::path& d) {
         // The zeros alone reach the bound, so the JSON around them takes the file past it.
         std::ofstream(d / "export.json", std::ios::binary | std::ios::trunc)
             << "{\"sha256sums\": \"" << std::string(kMaxExportInfoBytes, '0') << "\"}";
       },
       "", "export.json: larger than", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quork::testing::TempDir dir;
    Manifest manifest(dir.path());
    WriteThrough(manifest, dir.path() / "Group/Team/messages.txt", "Conversation name: Team\r\n", 4096);
    // export.json gets the digest of the list with the extra line already in it. The list
    // therefore matches, and a listed link can only be reported for what it is on disk.
    std::string sums = manifest.SumsText() + c.listed;
    std::ofstream(dir.path() / "SHA256SUMS", std::ios::binary) << sums;
    ASSERT_TRUE(WriteExportInfo(dir.path(), {{"sha256sums", Sha256Hex(sums)}}));
    c.plant(dir.path());

    Result<Verification> v = VerifyExport(dir.path());
    if (!c.fails.empty()) {
      ASSERT_FALSE(v);
      EXPECT_THAT(v.error().text(), ::testing::HasSubstr(c.fails));
      continue;
    }
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_TRUE(v->sums_match);
    EXPECT_EQ(v->missing, c.missing);
    EXPECT_TRUE(v->changed.empty());
    EXPECT_FALSE(v->whole());
  }
}

}  // namespace
}  // namespace quork::archive
