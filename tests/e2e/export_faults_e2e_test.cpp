// The export's fault matrix, end to end: the real service (linked with a
// stall limit of 2 s, so that a backend that stops sending fails in seconds)
// against the real simulator and its fault controls. Each row is one fault
// during the export of a member with several conversations and attachments;
// every row checks the answer, the log line, what is left in the export
// path, and that the service still serves the next request. A failure is
// never answered 204 and leaves nothing behind; an export that recovers is
// whole (its SHA256SUMS and export.json match every file, and no file is
// missing).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/ui_client.h"
#include "archive/integrity.h"
#include "support/export_stage.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quork::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ExportStage;
using testing::ExportStageOptions;
using testing::kMessageListPath;
using testing::kSharePath;
using testing::ProblemLines;
using testing::SimAndServiceOptions;

constexpr int kConversations = 3;
constexpr int kAttachments = 2;

using quork::testing::ReadFile;

// The folder of the one export under `path` (empty when there is none).
fs::path ExportFolder(const fs::path& path) {
  if (!fs::is_directory(path)) return {};
  for (const auto& e : fs::directory_iterator(path)) return e.path();
  return {};
}

// True when `path` holds a regular file somewhere below it.
bool HoldsAFile(const fs::path& path) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

// The export under `path` is whole, and export.json counts what it should.
void ExpectWhole(const fs::path& path, int conversations, int attachments) {
  const fs::path folder = ExportFolder(path);
  ASSERT_FALSE(folder.empty()) << "no export folder under " << path;
  Result<archive::Verification> v = archive::VerifyExport(folder);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE(v->whole()) << "missing " << ::testing::PrintToString(v->missing) << ", changed "
                          << ::testing::PrintToString(v->changed) << ", extra " << ::testing::PrintToString(v->extra);
  nlohmann::json counts = nlohmann::json::parse(ReadFile(folder / archive::kExportInfoName))["counts"];
  EXPECT_EQ(counts["conversationsWritten"], conversations);
  EXPECT_EQ(counts["attachments"], attachments);
  // Each transcript and attachment, and skipped.jsonl.
  EXPECT_EQ(v->checked, static_cast<size_t>(conversations + attachments + 1));
}

// The stage: the service linked with the short stall limit, and an organisation whose first member
// has an archive of kConversations conversations with kAttachments attachments each.
ExportStageOptions FaultStage(SimAndServiceOptions env, int64_t attachment_size = 200000) {
  env.service_program = "quork-steward-fault-test";
  env.service_env["TZ"] = "UTC";
  return {.env = std::move(env),
          .team_name = "Fault Team",
          .members = {{{"firstname", "Fay"}, {"lastname", "Fault"}}, {{"firstname", "Pat"}, {"lastname", "Peer"}}},
          .conversations = kConversations,
          .messages = 4,
          .attachments = kAttachments,
          .attachment_size = attachment_size,
          .seed = "faults"};
}

// What one row exports; its fault may change either.
struct Case {
  std::string user_id;
  fs::path path;
};

struct Row {
  const char* name;
  std::function<void(ExportStage&, Case&)> fault;
  int status;       // 204: the export recovers and must be whole
  std::string log;  // a piece of the service's standard error for this export
  bool small_disk = false;  // against the service whose files may not grow past 512 KiB
  std::function<void(ExportStage&)> then;  // more checks after the export
};

// The first rows of the table are what the backend does wrong (the message list's, then the token's
// and the share's); the rest go wrong on this machine.
constexpr size_t kListRows = 5;
constexpr size_t kBackendRows = 13;

// The table: each fault during an export, the answer, and a piece of the log line it must give.
std::vector<Row> FaultRows() {
  auto fault = [](nlohmann::json f) {
    return [f](ExportStage& s, Case&) { ASSERT_TRUE(s.env().sim().AddFault(f)); };
  };
  return {
      {"message list answered 500", fault({{"path", kMessageListPath}, {"status", 500}, {"times", 1}}), 500,
       "Error obtaining conversation messages: Unexpected response 500"},
      {"message stream cut off in the middle of an object", fault({{"path", kMessageListPath}, {"cut", true}, {"times", 1}}),
       500, "Error obtaining conversation messages"},
      {"message stream ending without its closing brace",
       fault({{"path", kMessageListPath},
              {"status", 200},
              {"body", R"({"result":{"id":"m1","timestamp":"1","body":"","controls":""},"error":null})"
                       R"({"result":{"id":"m2","timestamp":"2","body":"","controls":""},"error":null)"},
              {"times", 1}}),
       500, "Error obtaining conversation messages"},
      {"connection dropped mid-stream", fault({{"path", kMessageListPath}, {"truncate", true}, {"times", 1}}), 500,
       "Error obtaining conversation messages"},
      {"backend stops sending (stall limit)", fault({{"path", kMessageListPath}, {"stall_ms", 30000}, {"times", 1}}), 504,
       "cannot do call: no connection"},
      {"permission token refused",
       [](ExportStage& s, Case& c) {
         // Another member than the one the cached token is for: a new token is asked for.
         c.user_id = s.member(1);
         ASSERT_TRUE(s.env().sim().AddFault({{"path", "/teams/permissionToken"}, {"status", 401}}));
       },
       500, "cannot get permission token: api returned wrong status code: 401"},
      {"permission token expiring during the export",
       [](ExportStage& s, Case& c) {
         // Tokens of 10 s are due at once: every download asks for a new one.
         c.user_id = s.member(1);
         ASSERT_TRUE(s.env().sim().SetPermissionTokenLifetime(10));
         s.env().sim().ClearRequests();
       },
       204, "", false,
       [](ExportStage& s) { EXPECT_EQ(s.env().sim().Requests("/teams/permissionToken").size(), 6u); }},
      {"share answered 404", fault({{"path", kSharePath}, {"status", 404}, {"times", 1}}), 500,
       "api returned wrong status code: 404"},
      {"network lost before the share's answer", fault({{"path", kSharePath}, {"drop", true}}), 500,
       "cannot get share: cannot call api"},
      {"share cut off mid-body", fault({{"path", kSharePath}, {"truncate", true}, {"times", 1}}), 500,
       "Could not download share"},
      {"share stalled mid-body", fault({{"path", kSharePath}, {"stall_ms", 30000}, {"times", 1}}), 504,
       "cannot do call: no connection"},
      {"share served with a wrong tag", fault({{"path", kSharePath}, {"flip", true}, {"times", 1}}), 500, "tag invalid"},
      {"share redirected to another host",
       [](ExportStage& s, Case&) {
         // The same simulator under another name: the session and permission
         // headers stay with the API's host, so the other host refuses.
         const std::string other = "http://localhost:" + std::to_string(s.env().sim_port());
         ASSERT_TRUE(s.env().sim().AddFault({{"path", kSharePath},
                                             {"status", 302},
                                             {"headers", {{"Location", other + kSharePath}}},
                                             {"times", 1}}));
       },
       500, "cannot get share: api returned wrong status code: 401"},
      {"export path not writable",
       [](ExportStage&, Case& c) {
         fs::create_directories(c.path);
         fs::permissions(c.path, fs::perms::owner_read | fs::perms::owner_exec);
         // root writes there all the same; no folder can be made under /proc.
         if (::access(c.path.c_str(), W_OK) == 0) c.path = "/proc/quork-export-path";
       },
       403, "Export path is not valid"},
      {"a file where the folder should be",
       [](ExportStage&, Case& c) {
         fs::create_directories(c.path.parent_path());
         std::ofstream(c.path) << "not a folder";
       },
       403, "Export path is not valid"},
      {"disk full in the middle of an attachment", nullptr, 500, "File too large", true},
      {"disk full in the middle of a transcript",
       [](ExportStage& s, Case& c) {
         // A member of one conversation whose transcript alone outgrows the limit.
         nlohmann::json m = s.env().sim().AddMember(
             {{"team_id", s.org()["team_id"]}, {"firstname", "Lena"}, {"lastname", "Long"}});
         ASSERT_TRUE(m.is_object());
         c.user_id = m["user_id"];
         ASSERT_TRUE(s.env().sim().GenerateArchive({{"team_id", s.org()["team_id"]},
                                                    {"user_id", c.user_id},
                                                    {"peer", s.member(0)},
                                                    {"conversations", 1},
                                                    {"messages", 20000},
                                                    {"attachments", 0},
                                                    {"seed", "a long conversation"}})
                         .is_object());
       },
       500, "File too large", true},
  };
}

// Runs `rows` in order against one service (and, for the rows that need it, a second one whose
// files may not grow past 512 KiB), each export into a folder of its own.
void RunRows(const std::vector<Row>& rows) {
  ExportStage main_stage(FaultStage({}));
  ASSERT_TRUE(main_stage.ok()) << main_stage.error();
  std::unique_ptr<ExportStage> small_disk;
  quork::testing::TempDir out;

  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.small_disk && !small_disk) {
      // No file may grow past 512 KiB (dash counts blocks of 512 bytes; 1 MiB
      // where sh counts KiB), well under one attachment of 2 MiB.
      small_disk = std::make_unique<ExportStage>(FaultStage(
          SimAndServiceOptions{.loglevel = "warning",
                               .service_wrapper = {"/bin/sh", "-c",
                                                   "trap '' XFSZ; ulimit -f 1024; exec \"$0\" \"$@\""}},
          2 << 20));
      ASSERT_TRUE(small_disk->ok()) << small_disk->error();
    }
    ExportStage& s = row.small_disk ? *small_disk : main_stage;
    Case c{s.member(0), out.path() / std::to_string(++n)};
    if (row.fault) row.fault(s, c);
    const size_t log_start = s.env().ServiceStderr().size();

    const int status = s.Export(c.user_id, c.path);
    const std::string log = s.env().ServiceStderr().substr(log_start);
    EXPECT_EQ(status, row.status) << ProblemLines(log);
    if (!row.log.empty()) {
      EXPECT_THAT(ProblemLines(log), HasSubstr(row.log));
    }
    if (row.status == 204) {
      ExpectWhole(c.path, kConversations, kConversations * kAttachments);
    } else if (row.status == 403) {
      EXPECT_TRUE(!fs::is_directory(c.path) || fs::is_empty(c.path)) << "no export folder may be made";
    } else {
      if (row.status == 500) {
        EXPECT_THAT(ProblemLines(log), HasSubstr("cannot do call: Archive export failed: "));
      }
      EXPECT_TRUE(fs::is_empty(c.path)) << "nothing half-written may stay";
    }
    if (row.then) row.then(s);
    s.env().sim().ClearFaults();
    ASSERT_TRUE(s.env().sim().SetPermissionTokenLifetime(3600));
    EXPECT_TRUE(s.Serving()) << "the service must serve the next request";
  }
  main_stage.ExpectCleanStop();
  if (small_disk) small_disk->ExpectCleanStop();
}

// The table in three parts, so that they can run side by side: what the backend does wrong with the
// message list, with the token and the share, and what goes wrong on this machine (the path, the disk).
TEST(ExportFaultsE2ETest, MessageListFaultsFailCleanly) {
  const std::vector<Row> rows = FaultRows();
  RunRows({rows.begin(), rows.begin() + kListRows});
}

TEST(ExportFaultsE2ETest, TokenAndShareFaultsFailCleanlyOrRecover) {
  const std::vector<Row> rows = FaultRows();
  ASSERT_STREQ(rows[kListRows].name, "permission token refused");
  RunRows({rows.begin() + kListRows, rows.begin() + kBackendRows});
}

TEST(ExportFaultsE2ETest, LocalFaultsFailCleanly) {
  const std::vector<Row> rows = FaultRows();
  ASSERT_STREQ(rows[kBackendRows].name, "export path not writable");
  RunRows({rows.begin() + kBackendRows, rows.end()});
}

// The service killed in the middle of an export: it starts again (taking the
// lock over), the folder it left is told apart as incomplete, and the same
// export then succeeds.
TEST(ExportFaultsE2ETest, KilledMidExportLeavesAFolderThatIsNotComplete) {
  ExportStage s(FaultStage({}));
  ASSERT_TRUE(s.ok()) << s.error();
  quork::testing::TempDir out;
  // Every share answers after a second, so the export is still writing when it is killed.
  ASSERT_TRUE(s.env().sim().AddFault({{"path", kSharePath}, {"delay_ms", 1000}}));
  std::unique_ptr<uiclient::UiClient> ui = s.SecondClient();
  std::future<int> answer =
      std::async(std::launch::async, [&] { return s.Export(*ui, s.member(0), out.path() / "killed"); });
  for (int i = 0; i < 400 && !HoldsAFile(out.path() / "killed"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(HoldsAFile(out.path() / "killed")) << "the export never wrote a file";
  s.env().service_process()->Signal(SIGKILL);
  EXPECT_EQ(answer.get(), 0) << "a killed service answers nothing";

  const fs::path left = ExportFolder(out.path() / "killed");
  Result<archive::Verification> v = archive::VerifyExport(left);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_FALSE(v->complete);
  EXPECT_FALSE(fs::exists(left / archive::kSumsName));
  EXPECT_FALSE(fs::exists(left / archive::kExportInfoName));

  ASSERT_TRUE(s.env().StartService()) << s.env().error();
  ASSERT_TRUE(s.Reconnect()) << s.error();
  s.env().sim().ClearFaults();
  EXPECT_EQ(s.Export(s.member(0), out.path() / "again"), 204);
  ExpectWhole(out.path() / "again", kConversations, kConversations * kAttachments);
  s.ExpectCleanStop();
}

// Ten exports of different members at once, some of them hit by faults: each
// succeeds or fails on its own, and no file of one lands in another.
TEST(ExportFaultsE2ETest, TenExportsAtOnceFailOnTheirOwn) {
  ExportStage s(FaultStage({}));
  ASSERT_TRUE(s.ok()) << s.error();
  std::vector<std::string> members;
  for (int i = 0; i < 10; ++i) {
    nlohmann::json m = s.env().sim().AddMember({{"team_id", s.org()["team_id"]},
                                                {"firstname", "Member" + std::to_string(i)},
                                                {"lastname", "Load"}});
    ASSERT_TRUE(m.is_object());
    members.push_back(m["user_id"]);
    ASSERT_TRUE(s.env()
                    .sim()
                    .GenerateArchive({{"team_id", s.org()["team_id"]},
                                      {"user_id", m["user_id"]},
                                      {"peer", s.member(1)},
                                      {"conversations", 2},
                                      {"messages", 3},
                                      {"attachments", 1},
                                      {"attachment_size", 50000},
                                      {"seed", "load-" + std::to_string(i)}})
                    .is_object());
  }
  // Three share downloads fail, whichever exports they belong to.
  ASSERT_TRUE(s.env().sim().AddFault({{"path", kSharePath}, {"status", 404}, {"times", 3}}));

  quork::testing::TempDir out;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 10; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i, ui = s.SecondClient()] {
      return s.Export(*ui, members[i], out.path() / std::to_string(i));
    }));
  }
  int failed = 0;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("export " + std::to_string(i));
    const int status = answers[i].get();
    const fs::path path = out.path() / std::to_string(i);
    if (status == 204) {
      // Whole (so no other export's file is in it), and every transcript
      // holds only its own member's messages.
      ExpectWhole(path, 2, 2);
      for (const auto& e : fs::recursive_directory_iterator(ExportFolder(path))) {
        if (e.path().filename() != "messages.txt") continue;
        EXPECT_THAT(ReadFile(e.path()), HasSubstr(" of load-" + std::to_string(i) + "\r\n")) << e.path();
      }
    } else {
      ++failed;
      EXPECT_EQ(status, 500) << ProblemLines(s.env().ServiceStderr());
      EXPECT_TRUE(fs::is_empty(path));
    }
  }
  EXPECT_GE(failed, 1);
  EXPECT_LE(failed, 3);
  EXPECT_TRUE(s.Serving());
  s.ExpectCleanStop();
}

}  // namespace
}  // namespace quork::e2e
