/*
 * Checks the exporter against a real temporary folder, with only the clock and the attachment
 * download faked. A time zone set once for the whole program and a clock that stands still make
 * folder names and printed times exact, so the tests compare whole strings. The naming and
 * composePath tests call the free functions directly; the others build an exporter through the
 * fixture, write conversations and compare the resulting tree, file bytes and modes. The last
 * large test writes the same records whole and through the streaming sink and demands equal bytes.
 * Throughout, records are listed in archive order and the transcript is expected in reverse, which
 * decides which duplicate or file name wins.
 */
#include "archive/exporter.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/fakes_for_test.h"
#include "archive/open_queue.h"
#include "archive/spill.h"

#include "frame/path.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace quork::archive {
namespace {

namespace fs = std::filesystem;
using archive::testing::FakeDownloader;

// Pins the local zone before any test runs, since folder names and transcript times are printed in
// local time and would otherwise depend on the machine.
class ExporterLocalZone : public ::testing::Environment {
 public:
  void SetUp() override {
    // POSIX writes the offset with the opposite sign: "-2" means two hours east of UTC. 07:05:07
    // UTC therefore prints as 09:05:07.
    setenv("TZ", "XYZ-2", 1);
    // The C library takes over the changed TZ for certain only after this call.
    tzset();
  }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS, so SetUp runs before the first
// test. GoogleTest takes ownership of the object and deletes it.
const auto* const kExporterZone = ::testing::AddGlobalTestEnvironment(new ExporterLocalZone);

// 2019-03-04 09:05:07.123 local (two hours east of UTC).
Time Morning() { return Time::FromUnix(1551683107, 123000000).Local(); }

using quork::testing::ReadFile;

// Lists everything below `root` by relative path, folders marked with a trailing "/". The set
// makes comparisons independent of the order in which the file system returns entries, and one
// equality check finds both missing and surplus files.
std::set<std::string> ExportTree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.insert(PathText(fs::relative(entry.path(), root)) + (entry.is_directory() ? "/" : ""));
  }
  return out;
}

// The permission bits alone, without the file type. Zeroing the struct first means a path that
// cannot be looked at gives 0.
int Mode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// POSIX offers no call that only reads the mask, so it is set to 0 and put back at once. The mask
// belongs to the whole process: call this while no other thread creates files.
int CurrentUmask() {
  mode_t m = umask(0);
  umask(m);
  return static_cast<int>(m);
}

// A chat record by a fixed sender. The timestamp is in nanoseconds: 1551683100 seconds is 07:05:00
// UTC, which transcripts here print as "2019-03-04 09:05".
Export Chat(std::string id, std::string body) {
  Export r;
  r.sender_name = "Ann Lee";
  r.sender_id = "uid:1";
  r.body = std::move(body);
  r.timestamp = 1551683100LL * 1000000000LL;
  r.type = MessageType::kChat;
  r.message_id = std::move(id);
  return r;
}

Export Share(std::string id, std::string share_id) {
  Export r = Chat(std::move(id), "");
  r.type = MessageType::kShare;
  r.share_id = std::move(share_id);
  return r;
}

// Gives each test its own base folder, clock and downloader, so folders and recorded jobs do not
// carry over from one test to the next.
class ExporterTest : public ::testing::Test {
 protected:
  ExporterTest() { env_.SetNow(Morning()); }
  // The clock stands still, so two exporters made in one test would want the same folder name. A
  // test that needs a second one must first move the first folder away.
  std::unique_ptr<FSExporter> MakeExporter(bool shares, bool jsonl = false) {
    FSExporterOptions options;
    // The exporter does not own the clock. Exporters are locals of their tests, so they are gone
    // before the fixture's members are destroyed.
    options.env = &env_;
    options.jsonl = jsonl;
    Result<std::unique_ptr<FSExporter>> exporter = NewFSExporter(base_.path(), "Ann_Lee", downloader_, shares, options);
    EXPECT_TRUE(exporter) << exporter.error().text();
    BindAll(**exporter);
    return std::move(*exporter);
  }
  // Leaves kGroupAvatarChanged unbound, and MissingTemplateFailsTheConversation relies on that.
  // Binding it here would take away the error that test expects.
  static void BindAll(FSExporter& e) {
    e.BindExportWriter(MessageType::kChat, TemplateTextMessage());
    e.BindExportWriter(MessageType::kConversationName, TemplateTextConversationName());
    e.BindExportWriter(MessageType::kGroupNameChanged, TemplateTextGroupNameChanged());
    e.BindExportWriter(MessageType::kShare, TemplateShare());
    e.BindExportWriter(MessageType::kGroupUsersAdded, TemplateUserAdded());
    e.BindExportWriter(MessageType::kGroupUsersRemoved, TemplateUserRemoved());
    e.BindExportWriter(MessageType::kGroupUserLeft, TemplateUserLeft());
  }
  // A conversation with fixed ids. Its place in the list is left at the default; the test about
  // list order sets `order` itself.
  static Conversation Group(std::string name, std::vector<Export> messages) {
    return Conversation{"uid:9", "tid:1", std::move(name), "gid:abc", "Group", std::move(messages)};
  }

  quork::testing::TempDir base_;
  quork::testing::FakeEnv env_;
  std::shared_ptr<FakeDownloader> downloader_ = std::make_shared<FakeDownloader>();
  crypto::Key key_;
};

// Only the nine forbidden characters change. "..", the empty name and a device name with blanks
// pass through untouched, because those are the business of safePathPart.
TEST(NamingTest, SafeFileName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
      {"/:", "__"},
      {"..", ".."},
      {"", ""},
      {" CON .txt ", " CON .txt "},
  };
  for (const Case& c : cases) EXPECT_EQ(safeFileName(c.in), c.want) << c.in;
}

// Strings with an embedded NUL are built with an explicit length, as a plain literal would end at
// the NUL. "..." becomes four underscores: one for each trailing dot and one put in front.
TEST(NamingTest, SafePathPartNeverLeavesItsFolder) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "_"}, {".", "_"}, {"..", "__"}, {"...", "____"}, {"../x", ".._x"},
      {std::string("..\0x", 4), ".._x"}, {std::string(".\0", 2), "._"}, {std::string("a\0", 2), "a_"}, {"ok", "ok"},
      // Controls and bidirectional formatting: one "_" each, whatever their length in UTF-8.
      {"a\x1b[31mb", "a_[31mb"}, {"tab\there\r\n", "tab_here__"}, {"del\x7f", "del_"}, {"c1\xc2\x85\xc2\x9f", "c1__"},
      {"\xe2\x80\xaetxt.exe", "_txt.exe"}, {"x\xe2\x80\xaay\xe2\x80\xadz", "x_y_z"},
      {"\xe2\x81\xa6i\xe2\x81\xa9", "_i_"}, {"\xe2\x81\xa7\xe2\x81\xa8", "__"},
      // Their neighbours stay: U+00A0, U+2029, U+202F, U+2065, U+206A, and invalid UTF-8.
      {"\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xe2\x80", "\xe2\x80"}, {"\xc2", "\xc2"}, {"\xe2\x80\xae", "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(safePathPart(c.in), c.want) << c.in;
}

// For "name. ." the three trailing characters each become "_" and one more goes in front, giving
// "_name___". "con .txt" counts as a device because the blank before the first dot is dropped
// before the comparison, while COM0 and COM10 lie outside the reserved numbers.
TEST(NamingTest, SafePathPartAvoidsNamesWindowsReservesOrCutsShort) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"CON", "_CON"},          {"con.txt", "_con.txt"},   {"Nul.tar.gz", "_Nul.tar.gz"}, {"aux", "_aux"},
      {"COM1", "_COM1"},        {"lpt9.log", "_lpt9.log"}, {"PRN", "_PRN"},               {"name.", "_name_"},
      {"name. .", "_name___"},  {"a ", "_a_"},             {"COM0", "COM0"},              {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},   {"xCON", "xCON"},          {".con", ".con"},              {"LPT", "LPT"},
      {"con .txt", "_con .txt"}, {"ok.txt", "ok.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(safePathPart(c.in), c.want) << c.in;
}

// The results fit 255 bytes. ".jpg" leaves 251 for the stem, and "(12)" takes four more, leaving
// 247. With two-byte letters 251 bytes hold 125 whole ones (250 bytes); the odd byte stays unused
// rather than splitting a character.
TEST(NamingTest, NumberedFileName) {
  struct Case {
    std::string in;
    int n;
    std::string want;
  } cases[] = {
      {"photo.jpg", 0, "photo.jpg"}, {"photo.jpg", 1, "photo(1).jpg"}, {"a.tar.gz", 2, "a.tar(2).gz"},
      {"README", 3, "README(3)"},   {".profile", 1, ".profile(1)"},  {"", 1, "(1)"},
      // Longer than a file name may be: the stem gives way, at a character boundary.
      {std::string(300, 'a') + ".jpg", 0, std::string(251, 'a') + ".jpg"},
      {std::string(300, 'a') + ".jpg", 12, std::string(247, 'a') + "(12).jpg"},
      {std::string(255, 'a'), 1, std::string(252, 'a') + "(1)"},
      {"\u00e9" + std::string(300, 'e') + ".txt", 0, "\u00e9" + std::string(249, 'e') + ".txt"},
      {[] { std::string s; for (int i = 0; i < 200; ++i) s += "\u00e9"; return s + ".txt"; }(), 0,
       [] { std::string s; for (int i = 0; i < 125; ++i) s += "\u00e9"; return s + ".txt"; }()},
      // An "extension" too long to keep is cut like the rest of the name.
      {"a." + std::string(300, 'b'), 0, "a." + std::string(253, 'b')},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberedFileName(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(NamingTest, UniquePathTakesTheFirstFreeNumber) {
  quork::testing::TempDir dir;
  fs::path team = dir.path() / "Team";
  EXPECT_EQ(uniquePath(team), team);
  fs::create_directory(team);
  EXPECT_EQ(uniquePath(team), dir.path() / "Team(1)");
  fs::create_directory(dir.path() / "Team(1)");
  std::ofstream(dir.path() / "Team(2)") << "a file counts too";
  // Team and Team(1) are folders and Team(2) is a regular file. All three block their names, so 3
  // is the first free number.
  EXPECT_EQ(uniquePath(team), dir.path() / "Team(3)");
  // A name no file system takes is not tried 10,000 times: creating it fails.
  fs::path too_long = dir.path() / std::string(300, 'T');
  EXPECT_EQ(uniquePath(too_long), too_long);
}

TEST(ComposePathTest, FolderIsNamedAfterLabelAndLocalTime) {
  quork::testing::TempDir dir;
  quork::testing::FakeEnv env;
  env.SetNow(Morning());
  FSExporterOptions options;
  options.env = &env;
  Result<fs::path> path = composePath(dir.path() / "new" / "parent", "Ann/Lee:", options);
  ASSERT_TRUE(path) << path.error().text();
  // The label's ":" becomes "_" and the separator before the time adds another, hence the two
  // underscores in a row.
  EXPECT_EQ(*path, dir.path() / "new" / "parent" / "Ann_Lee__2019-03-04T090507.123");
  EXPECT_TRUE(fs::is_directory(*path));
  // The folder is asked for with 0755 and the process mask then takes bits away, so the
  // expectation has to apply the same mask.
  EXPECT_EQ(Mode(*path), 0755 & ~CurrentUmask());
}

TEST(ComposePathTest, RelativeBaseIsTakenFromTheWorkingFolder) {
  quork::testing::TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  quork::testing::FakeEnv env;
  env.SetNow(Morning());
  FSExporterOptions options;
  options.env = &env;
  Result<fs::path> path = composePath("out", "Ann_Lee", options);
  // The working folder belongs to the whole process. It is restored before the assertions because
  // a failing ASSERT returns at once and would leave later tests inside a deleted folder.
  fs::current_path(old);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, dir.path() / "out" / "Ann_Lee_2019-03-04T090507.123");
}

TEST(ComposePathTest, TakenNameIsRetriedWithTheNextTime) {
  quork::testing::TempDir dir;
  fs::create_directory(dir.path() / "Ann_Lee_2019-03-04T090507.123");
  int calls = 0;
  quork::testing::FakeEnv env;
  // Each reading of the clock is one millisecond later than the last, so a new attempt gets a new
  // name only if it reads the time again.
  env.SetClock([&] { return Morning().Add(std::chrono::milliseconds(calls++)); });
  FSExporterOptions options;
  options.env = &env;
  int attempts = 0;
  // Stands in for the service's backoff without any waiting: up to three attempts, ending at the
  // first success, otherwise returning the last error.
  options.retry = [&](const std::function<Status()>& attempt) -> Status {
    Status last;
    for (int i = 0; i < 3; ++i) {
      ++attempts;
      if ((last = attempt())) return last;
    }
    return last;
  };
  Result<fs::path> path = composePath(dir.path(), "Ann_Lee", options);
  ASSERT_TRUE(path) << path.error().text();
  // The first attempt reads .123, which is taken; the second reads .124 and succeeds. A third
  // attempt would show up in the count below.
  EXPECT_EQ(path->filename(), "Ann_Lee_2019-03-04T090507.124");
  EXPECT_EQ(attempts, 2);

  // The same time on every attempt: the last attempt's error is returned.
  env.SetNow(Morning());
  Result<fs::path> taken = composePath(dir.path(), "Ann_Lee", options);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "file already exists");
}

// Exports of one member to one path at the same moment: each gets a folder
// of its own (the losers of a name wait for the next millisecond).
TEST(ComposePathTest, SimultaneousExportsNeverShareAFolder) {
  quork::testing::TempDir dir;
  constexpr int kExports = 8;
  std::atomic<int> ready = 0;
  // Filled with errors in advance so that each thread assigns only its own element. The vector
  // never grows while they run and needs no lock.
  std::vector<Result<fs::path>> paths(kExports, std::unexpected(Error("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kExports; ++i) {
    threads.emplace_back([&, i] {
      int calls = 0;
      quork::testing::FakeEnv env;
      // Each thread has its own clock, and all of them start at .123, so every export wants the
      // same name first.
      env.SetClock([&] { return Morning().Add(std::chrono::milliseconds(calls++)); });
      FSExporterOptions options;
      options.env = &env;
      options.retry = [](const std::function<Status()>& attempt) -> Status {
        Status last;
        // Eight attempts are enough for eight exports: a name can be lost only to one of the seven
        // others, so even the unluckiest thread finds a free one among .123 to .130.
        for (int n = 0; n < kExports; ++n) {
          if ((last = attempt())) return last;
        }
        return last;
      };
      // A simple barrier: nobody goes on before all eight threads are here, which makes the
      // creations collide as closely as possible.
      ++ready;
      while (ready < kExports) std::this_thread::yield();
      paths[i] = composePath(dir.path(), "Ann_Lee", options);
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct;
  for (const auto& p : paths) {
    ASSERT_TRUE(p) << p.error().text();
    distinct.insert(*p);
  }
  EXPECT_EQ(distinct.size(), size_t{kExports});
}

TEST(ComposePathTest, UncreatableFolderFails) {
  quork::testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  quork::testing::FakeEnv env;
  // The base is a regular file, so no folder can be made below it. A null downloader is allowed
  // because attachments are not exported.
  Result<std::unique_ptr<FSExporter>> exporter =
      NewFSExporter(dir.path() / "file", "Ann_Lee", nullptr, false, {.env = &env});
  ASSERT_FALSE(exporter);
  EXPECT_TRUE(exporter.error().text().ends_with(": Not a directory")) << exporter.error().text();
}

TEST_F(ExporterTest, TranscriptIsWrittenLastToFirstOncePerMessageId) {
  auto exporter = MakeExporter(false);
  // The rename record carries the new name in its body. As the last record of the list it is the
  // first one in the transcript.
  Export renamed = Chat("m4", "New name");
  renamed.type = MessageType::kGroupNameChanged;
  ASSERT_TRUE(exporter->ExportConversation(
      Group("Team", {Chat("m1", "first"), Chat("m2", "old copy"), Chat("m2", "new copy"), renamed}), key_));

  // The walk starts at the end, so it meets "new copy" before "old copy"; both have the id m2 and
  // the one met first is kept.
  fs::path transcript = exporter->GetPath() / "Group" / "Team" / "messages.txt";
  EXPECT_EQ(ReadFile(transcript),
            "Conversation name: Team\r\n\r\n"
            "Ann Lee (uid:1) changed the group name to: New name\r\n\r\n"
            "Ann Lee (uid:1) at 2019-03-04 09:05:\r\nnew copy\r\n\r\n"
            "Ann Lee (uid:1) at 2019-03-04 09:05:\r\nfirst\r\n\r\n");
  EXPECT_EQ(Mode(transcript), 0600);
  EXPECT_EQ(exporter->GetPath().filename(), "Ann_Lee_2019-03-04T090507.123");
}

TEST_F(ExporterTest, ConversationWithoutRecordsHasOnlyItsHeader) {
  auto exporter = MakeExporter(false);
  ASSERT_TRUE(exporter->ExportConversation(Group("Team", {}), key_));
  EXPECT_EQ(ReadFile(exporter->GetPath() / "Group" / "Team" / "messages.txt"), "Conversation name: Team\r\n\r\n");
}

TEST_F(ExporterTest, NamesAreCleanedAndStayInsideTheExportFolder) {
  auto exporter = MakeExporter(false);
  Conversation odd = Group("a/b:c", {Chat("m1", "x")});
  odd.kind = "..";
  ASSERT_TRUE(exporter->ExportConversation(odd, key_));
  ASSERT_TRUE(exporter->ExportConversation(Group("..", {Chat("m1", "x")}), key_));
  ASSERT_TRUE(exporter->ExportConversation(Group("", {Chat("m1", "x")}), key_));
  // "__/" comes from the kind "..", "Group/__/" from the name ".." and "Group/_/" from the empty
  // name. Had one of them escaped, its entry would be absent from this set.
  EXPECT_EQ(ExportTree(exporter->GetPath()), (std::set<std::string>{"__/", "__/a_b_c/", "__/a_b_c/messages.txt", "Group/",
                                                               "Group/__/", "Group/__/messages.txt", "Group/_/",
                                                               "Group/_/messages.txt"}));
}

TEST_F(ExporterTest, UnusableNameFallsBackToTheConversationId) {
  auto exporter = MakeExporter(false);
  ASSERT_TRUE(exporter->ExportConversation(Group(std::string(300, 'n'), {Chat("m1", "x")}), key_));
  // 300 bytes are too long for a file name, so the folder is named after the conversation's id
  // without its "gid:" prefix.
  EXPECT_TRUE(fs::exists(exporter->GetPath() / "Group" / "abc" / "messages.txt"));

  Conversation hopeless = Group(std::string(300, 'n'), {});
  // Now the fallback is too long as well, and the error of the folder creation reaches the caller.
  hopeless.id = "gid:" + std::string(300, 'i');
  Status failed = exporter->ExportConversation(hopeless, key_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Could not create file for export: mkdir ")) << failed.error().text();
}

TEST_F(ExporterTest, MissingTemplateFailsTheConversation) {
  auto exporter = MakeExporter(false);
  // The avatar record is last in the list and therefore written first. The export stops there, so
  // the chat before it never reaches the transcript and only the header remains.
  Export avatar = Chat("m2", "");
  avatar.type = MessageType::kGroupAvatarChanged;
  Status failed = exporter->ExportConversation(Group("Team", {Chat("m1", "kept"), avatar}), key_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "conversation could not be exported, no template available for message type");
  EXPECT_EQ(ReadFile(exporter->GetPath() / "Group" / "Team" / "messages.txt"), "Conversation name: Team\r\n\r\n");
}

TEST_F(ExporterTest, SameNamedConversationsAreNumberedInListOrder) {
  // Started last to first; the one at list place 3 ends without a folder (an
  // empty conversation). The numbers of the folders and of the attachments,
  // which share the folder of the plain name, follow the list, not the threads.
  auto exporter = MakeExporter(true);
  constexpr size_t kTasks = 8, kEmpty = 3;
  const std::string name = "Caf\u00e9 \u65e5\u672c";
  std::vector<std::thread> tasks;
  std::atomic<int> failures = 0;
  // Starting in reverse is possible here because each conversation has a thread of its own. With
  // fewer threads than conversations, waiting ones could occupy them all while the place they wait
  // for never starts.
  for (size_t i = kTasks; i-- > 0;) {
    tasks.emplace_back([&, i] {
      if (i != kEmpty) {
        // Written last to first: the attachment comes after the chats, and
        // an earlier place has more of them.
        std::vector<Export> records{Share("s", fmt::format("s{}=photo.jpg", i))};
        // Place 0 gets 2400 chats and place 7 only 300. Without the wait for earlier
        // conversations, the later places would reach their photo first and take the lower
        // numbers.
        for (size_t n = 0; n < (kTasks - i) * 300; ++n) records.push_back(Chat(fmt::format("m{}", n), "text"));
        records.push_back(Chat("m", "from place " + std::to_string(i)));
        Conversation c = Group(name, std::move(records));
        c.order = i;
        // Counted rather than asserted, as a fatal assertion inside the lambda would end only this
        // thread's function and not the test.
        if (!exporter->ExportConversation(c, key_)) ++failures;
      }
      // Needed for the empty place too: if place 3 never settled, places 4 to 7 would wait forever
      // for their turn.
      exporter->Settle(i);
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures, 0);
  int number = 0;
  for (size_t i = 0; i < kTasks; ++i) {
    if (i == kEmpty) continue;
    // The empty place uses up no number: places 0, 1 and 2 get "", "(1)" and "(2)", and place 4
    // goes on with "(3)".
    const std::string suffix = number == 0 ? "" : fmt::format("({})", number);
    ++number;
    const fs::path folder = exporter->GetPath() / "Group" / Utf8Path(name + suffix);
    const std::string transcript = ReadFile(folder / "messages.txt");
    EXPECT_THAT(transcript, ::testing::HasSubstr("from place " + std::to_string(i))) << suffix;
    EXPECT_THAT(transcript, ::testing::HasSubstr("photo" + suffix + ".jpg")) << suffix;
    // The attachment is looked for in the folder of the plain name, whichever numbered folder
    // holds the transcript.
    EXPECT_EQ(ReadFile(exporter->GetPath() / "Group" / Utf8Path(name) / ("photo" + suffix + ".jpg")),
              fmt::format("content of s{}=photo.jpg", i));
  }
  // Seven folders with a transcript each; the attachments in the first.
  EXPECT_EQ(ExportTree(exporter->GetPath() / "Group").size(), 2 * (kTasks - 1) + (kTasks - 1));
}

TEST_F(ExporterTest, AttachmentsNeverReplaceEachOtherOrTheTranscript) {
  auto exporter = MakeExporter(true);
  // Backend order: the earlier photo.jpg first; the walk goes last to first.
  ASSERT_TRUE(exporter->ExportConversation(
      Group("Team", {Share("m1", "s1=photo.jpg"), Share("m2", "s2=photo.jpg"), Share("m3", "s3=messages.txt"),
                     Share("m4", "s4=../up.txt"), Share("m5", "s5=skipped.txt"), Share("m5", "s6=duplicate id.txt")}),
      key_));
  fs::path folder = exporter->GetPath() / "Group" / "Team";
  // The walk goes from s6 to s1. s5 is skipped because its id m5 is already written, s3 finds
  // messages.txt taken by the transcript, and s2 gets the plain photo.jpg before s1 arrives.
  EXPECT_EQ(ExportTree(folder), (std::set<std::string>{"messages.txt", "photo.jpg", "photo(1).jpg", "messages(1).txt",
                                                   ".._up.txt", "duplicate id.txt"}));
  EXPECT_EQ(ReadFile(folder / "photo.jpg"), "content of s2=photo.jpg");
  EXPECT_EQ(ReadFile(folder / "photo(1).jpg"), "content of s1=photo.jpg");
  EXPECT_EQ(ReadFile(folder / "messages(1).txt"), "content of s3=messages.txt");
  // The fourth share shows that the transcript prints "../up.txt" as it was sent, while the file
  // on disk has the cleaned name ".._up.txt".
  EXPECT_EQ(ReadFile(folder / "messages.txt"),
            "Conversation name: Team\r\n\r\n"
            "Ann Lee (uid:1) at 2019-03-04 09:05:\r\nduplicate id.txt\r\n\r\n"
            "Ann Lee (uid:1) at 2019-03-04 09:05:\r\n../up.txt\r\n\r\n"
            "Ann Lee (uid:1) at 2019-03-04 09:05:\r\nmessages(1).txt\r\n\r\n"
            "Ann Lee (uid:1) at 2019-03-04 09:05:\r\nphoto.jpg\r\n\r\n"
            "Ann Lee (uid:1) at 2019-03-04 09:05:\r\nphoto(1).jpg\r\n\r\n");
  EXPECT_EQ(Mode(folder / "photo.jpg"), 0600);
  // The first job is the last share of the list. The string also pins which conversation field
  // lands in which field of ShareJob.
  EXPECT_EQ(downloader_->jobs.front(), "Group|Team|gid:abc|tid:1|uid:9|s6=duplicate id.txt");
}

TEST_F(ExporterTest, OverLongAttachmentNameIsShortenedNotFatal) {
  auto exporter = MakeExporter(true);
  const std::string name = std::string(300, 'x') + ".pdf";
  ASSERT_TRUE(exporter->ExportConversation(Group("Team", {Share("m1", "s1=" + name), Share("m2", "s2=" + name)}), key_));
  fs::path folder = exporter->GetPath() / "Group" / "Team";
  // Both names are exactly 255 bytes: 251 + 4 for the first, and 248 + 3 + 4 for the numbered one.
  // m2 is written first and so keeps the name without a number.
  const std::string first = std::string(251, 'x') + ".pdf", second = std::string(248, 'x') + "(1).pdf";
  EXPECT_EQ(ExportTree(folder), (std::set<std::string>{"messages.txt", first, second}));
  EXPECT_EQ(ReadFile(folder / "messages.txt"),
            "Conversation name: Team\r\n\r\n"
            "Ann Lee (uid:1) at 2019-03-04 09:05:\r\n" + first + "\r\n\r\n"
            "Ann Lee (uid:1) at 2019-03-04 09:05:\r\n" + second + "\r\n\r\n");
}

TEST_F(ExporterTest, AttachmentsOfSameNamedConversationsShareThePlainFolder) {
  auto exporter = MakeExporter(true);
  ASSERT_TRUE(exporter->ExportConversation(Group("Team", {Share("m1", "s1=a.txt")}), key_));
  // The second conversation reuses the message id m1 and its record still appears below:
  // duplicates are judged within one conversation, not across the exporter.
  ASSERT_TRUE(exporter->ExportConversation(Group("Team", {Share("m1", "s2=a.txt")}), key_));
  EXPECT_EQ(ExportTree(exporter->GetPath() / "Group"),
            (std::set<std::string>{"Team/", "Team/messages.txt", "Team/a.txt", "Team/a(1).txt", "Team(1)/",
                                   "Team(1)/messages.txt"}));
  EXPECT_EQ(ReadFile(exporter->GetPath() / "Group" / "Team(1)" / "messages.txt"),
            "Conversation name: Team\r\n\r\nAnn Lee (uid:1) at 2019-03-04 09:05:\r\na(1).txt\r\n\r\n");
}

TEST_F(ExporterTest, FailedDownloadEndsTheConversation) {
  auto exporter = MakeExporter(true);
  Status failed =
      exporter->ExportConversation(Group("Team", {Chat("m1", "never written"), Share("m2", "fail"), Chat("m3", "kept")}), key_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Could not download share: tag invalid");
  // m3 is written before the failing m2 and stays in the file; m1 would have come after it and is
  // never reached.
  EXPECT_EQ(ReadFile(exporter->GetPath() / "Group" / "Team" / "messages.txt"),
            "Conversation name: Team\r\n\r\nAnn Lee (uid:1) at 2019-03-04 09:05:\r\nkept\r\n\r\n");
}

TEST_F(ExporterTest, SharesNotExportedPrintAnEmptyLine) {
  auto exporter = MakeExporter(false);
  ASSERT_TRUE(exporter->ExportConversation(Group("Team", {Share("m1", "s1=a.txt")}), key_));
  // With attachments off the downloader is not even asked, and the record keeps its heading with
  // an empty line in place of a file name.
  EXPECT_TRUE(downloader_->jobs.empty());
  EXPECT_EQ(ReadFile(exporter->GetPath() / "Group" / "Team" / "messages.txt"),
            "Conversation name: Team\r\n\r\nAnn Lee (uid:1) at 2019-03-04 09:05:\r\n\r\n\r\n");
}

// Records in archive order (newest first) for a long conversation: enough to
// spill several blocks, with repeated message ids near and far apart, shares
// of the same file name and a renamed group.
std::vector<Export> LongConversationRecords() {
  std::vector<Export> records;
  for (int i = 0; i < 6000; ++i) {
    // i = 7, 2507 and 5007 all get the id m7. Since writing starts at the end, the record of i =
    // 5007 is the one that is kept.
    std::string id = "m" + std::to_string(i % 2500 == 7 ? 7 : i);  // m7 four times, far apart
    // True for seven values of i, from 0 to 5982, so the shares compete for photo.jpg up to
    // photo(6).jpg, and s5982 takes the plain name.
    if (i % 997 == 0) {
      records.push_back(Share(id, "s" + std::to_string(i) + "=photo.jpg"));
    } else if (i == 4321) {
      Export renamed = Chat(id, "Renamed");
      renamed.type = MessageType::kGroupNameChanged;
      records.push_back(renamed);
    } else {
      records.push_back(Chat(id, std::string(size_t(40 + i % 300), char('a' + i % 26))));
    }
    // Follows i = 3, 1503, 3003 and 4503. The walk backwards meets this copy first, so the record
    // just before it in the list is the one dropped.
    if (i % 1500 == 3) records.push_back(Chat(id, "repeated right away"));
  }
  return records;
}

// A streamed conversation's folder, transcript and attachments are byte for
// byte those of the same conversation written whole: also with its records
// formatted by other threads, whose pieces finish in any order, with
// messages.jsonl, and when a download fails half-way (the pieces still out
// when the writing stops are let go safely).
TEST_F(ExporterTest, StreamedTranscriptEqualsTheWholeConversation) {
  struct Case {
    std::string name;
    int threads;  // formatting the records besides the writer; 0: the writer alone
    bool jsonl;
    bool failing;  // a download half-way fails
  };
  const Case cases[] = {
      {"writer alone", 0, false, false},
      {"three formatting threads", 3, false, false},
      {"three formatting threads, jsonl", 3, true, false},
      {"failed download, three formatting threads", 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Export> records = LongConversationRecords();
    // Replaces the record in the middle, so about half of the transcript has been written when the
    // download fails.
    if (c.failing) records[records.size() / 2] = Share("mfail", "fail=never.txt");
    auto whole = MakeExporter(true, c.jsonl);
    Status whole_written = whole->ExportConversation(Group("Team", records), key_);
    ASSERT_EQ(bool(whole_written), !c.failing);
    const fs::path whole_copy = base_.path() / ("whole " + c.name);
    // The clock does not move, so the streamed exporter is about to ask for this very folder name.
    // Moving the result away frees it.
    fs::rename(whole->GetPath(), whole_copy);

    auto streamed = MakeExporter(true, c.jsonl);
    OpenQueue queue;
    queue.Enter();  // the writing task: the helpers serve until it leaves
    std::vector<std::jthread> helpers;
    for (int i = 0; i < c.threads; ++i) helpers.emplace_back([&queue] { queue.Serve(); });
    streamed->FormatOn(c.threads > 0 ? &queue : nullptr);
    Conversation header = Group("Team", {});
    std::unique_ptr<TranscriptSink> sink = streamed->StartTranscript(header);
    for (const Export& r : records) ASSERT_TRUE(sink->Add(r));
    // Four holds for the jsonl cases too, so messages.jsonl must not appear before Finish.
    EXPECT_EQ(ExportTree(streamed->GetPath()).size(), 4u) << "the folders, the empty transcript, the spilled records";
    Status streamed_written = sink->Finish(key_);
    ASSERT_EQ(bool(streamed_written), !c.failing);
    if (c.failing) {
      EXPECT_EQ(streamed_written.error().text(), whole_written.error().text());
    }
    sink.reset();
    // Leave has to come before clear: the helpers return from Serve only once the writing task has
    // left, and clear joins them, so the other order would hang.
    queue.Leave();
    helpers.clear();

    const std::set<std::string> tree = ExportTree(whole_copy);
    EXPECT_EQ(ExportTree(streamed->GetPath()), tree) << "no spill file left";
    // The two trees were just found equal, so walking one of them covers every file of both.
    for (const std::string& file : tree) {
      if (file.ends_with("/")) continue;
      EXPECT_EQ(ReadFile(streamed->GetPath() / file), ReadFile(whole_copy / file)) << file;
    }
    if (!c.failing) {
      // Guards the test data itself: with a transcript of three blocks or less, the spilling
      // across several blocks would no longer be exercised.
      EXPECT_GT(ReadFile(streamed->GetPath() / "Group" / "Team" / "messages.txt").size(), 3 * RecordSpill::kBlockSize);
    }
    // Frees the folder name again for the next case, and keeps this result under a name of its
    // own.
    fs::rename(streamed->GetPath(), base_.path() / ("streamed " + c.name));
  }
}

TEST_F(ExporterTest, WipeRemovesEverythingAndMayBeRepeated) {
  auto exporter = MakeExporter(true);
  ASSERT_TRUE(exporter->ExportConversation(Group("Team", {Share("m1", "s1=a.txt")}), key_));
  ASSERT_TRUE(exporter->Wipe());
  EXPECT_FALSE(fs::exists(exporter->GetPath()));
  // Wiping stops at the export folder; the base folder the caller chose has to survive it.
  EXPECT_TRUE(fs::exists(base_.path()));
  EXPECT_TRUE(exporter->Wipe());
}

}  // namespace
}  // namespace quork::archive
