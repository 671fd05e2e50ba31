// Export files on Windows: names beyond ASCII round-trip, names Windows would
// take for devices are written under their cleaned names, and folders deeper
// than the classic 260 characters work; names that differ only in case are
// one name to the file system, so they get their own numbered folders.
#include <windows.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "archive/exporter.h"
#include "frame/path.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace quork::archive {
namespace {

// Lists the direct entries through LongPath, so that deep folders can be read as well. The set
// sorts them, which makes the comparison independent of the order in which Windows lists them.
std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(LongPath(dir))) {
    names.insert(PathText(entry.path().filename()));
  }
  return names;
}

TEST(WindowsExportFilesTest, NamesRoundTripAndDevicesAreAvoided) {
  quork::testing::TempDir tmp;
  // A base folder with a non-ASCII name, so creating the folders is tested along with the files.
  const std::filesystem::path base = tmp.path() / Utf8Path("Exports ü");
  quork::testing::FakeEnv env;
  auto exporter = NewFSExporter(base, "Zoë_Çelik", nullptr, true, {.env = &env});
  ASSERT_TRUE(exporter) << exporter.error().text();
  const std::filesystem::path root = (*exporter)->GetPath();
  // The exporter puts more after the name, so only the beginning is compared.
  EXPECT_TRUE(PathText(root.filename()).starts_with("Zoë_Çelik_"));

  // CON and nul are device names, with or without an extension, and Windows strips dots and spaces
  // from the end of a name. The other two only have to survive unchanged.
  for (std::string_view name : {"naïve.txt", "CON.txt", "nul", "trailing. ", "日本.bin"}) {
    auto opened = (*exporter)->shareFile("Group", "Équipe", name);
    ASSERT_TRUE(opened) << name << ": " << opened.error().text();
    // Each file holds the name that was asked for, so reading one back shows which request it came
    // from.
    ASSERT_TRUE(opened->file->Write(std::string(name)));
    ASSERT_TRUE(opened->file->Close());
  }
  const std::filesystem::path folder = root / Utf8Path("Group") / Utf8Path("Équipe");
  EXPECT_EQ(Names(folder), (std::set<std::string>{"naïve.txt", "_CON.txt", "_nul", "_trailing__", "日本.bin"}));
  {
    // Closed before the removal: Windows removes no file that is open.
    std::ifstream in(folder / Utf8Path("_CON.txt"), std::ios::binary);
    // The extra parentheses keep the compiler from reading this line as a function declaration.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "CON.txt");
  }
  Status wiped = (*exporter)->Wipe();
  EXPECT_TRUE(wiped) << wiped.error().text();
  EXPECT_FALSE(std::filesystem::exists(LongPath(root)));
}

TEST(WindowsExportFilesTest, PathsBeyond260CharactersWork) {
  quork::testing::TempDir tmp;
  quork::testing::FakeEnv env;
  auto exporter = NewFSExporter(tmp.path(), "Ann_Lee", nullptr, true, {.env = &env});
  ASSERT_TRUE(exporter) << exporter.error().text();
  // Two folders of 120 characters and a file name of 124 make 366 with the separators, before the
  // base is counted, while each single name stays below the usual limit of 255.
  const std::string long_name(120, 'n');
  auto transcript = (*exporter)->conversationFile(long_name, long_name);
  ASSERT_TRUE(transcript) << transcript.error().text();
  ASSERT_TRUE((*transcript)->Write("hello\r\n"));
  ASSERT_TRUE((*transcript)->Close());
  auto share = (*exporter)->shareFile(long_name, long_name, long_name + ".bin");
  ASSERT_TRUE(share) << share.error().text();
  // Closed even though nothing was written: an open file would make the Wipe below fail.
  ASSERT_TRUE(share->file->Close());
  const std::filesystem::path file = (*exporter)->GetPath() / long_name / long_name / (long_name + ".bin");
  // Guards the test itself: with a shorter path the checks around it would pass without long-path
  // names.
  EXPECT_GT(file.wstring().size(), 260u);
  EXPECT_TRUE(std::filesystem::exists(LongPath(file)));
  Status wiped = (*exporter)->Wipe();
  EXPECT_TRUE(wiped) << wiped.error().text();
  EXPECT_FALSE(std::filesystem::exists(LongPath((*exporter)->GetPath())));
}

TEST(WindowsExportFilesTest, ConversationsNamedAlikeButForCaseGetTheirOwnFolders) {
  quork::testing::TempDir tmp;
  quork::testing::FakeEnv env;
  auto exporter = NewFSExporter(tmp.path(), "Ann_Lee", nullptr, false, {.env = &env});
  ASSERT_TRUE(exporter) << exporter.error().text();
  size_t order = 0;
  for (std::string_view name : {"Team", "team", "TEAM"}) {
    // Each conversation takes the next order number, starting from 0, and settles it once its file
    // is closed.
    auto transcript = (*exporter)->conversationFile("Group", name, order);
    ASSERT_TRUE(transcript) << name << ": " << transcript.error().text();
    ASSERT_TRUE((*transcript)->Write(std::string(name)));
    ASSERT_TRUE((*transcript)->Close());
    (*exporter)->Settle(order++);
  }
  const std::filesystem::path group = (*exporter)->GetPath() / "Group";
  // The first name stays as it is. Later ones get a number that counts across the spellings, while
  // each keeps its own letters.
  EXPECT_EQ(Names(group), (std::set<std::string>{"Team", "team(1)", "TEAM(2)"}));
  std::ifstream in(group / "TEAM(2)" / "messages.txt", std::ios::binary);
  // The third text in the third folder shows that the conversations did not end up in one file.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "TEAM");
}

}  // namespace
}  // namespace quork::archive
