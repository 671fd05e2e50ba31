// The export's fault matrix, end to end: the real service (linked with a
// stall limit of 2 s, so that a backend that stops sending fails in seconds)
// against the real simulator and its fault controls. Each row is one fault
// during the export of a member with several conversations and attachments;
// every row checks the answer, the log line, what is left in the export
// folder, and that the service still serves the next request.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/ui_client.h"
#include "crypto/bytes.h"
#include "support/process.h"
#include "support/sim_harness.h"
#include "support/temp_dir.h"

namespace quork::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::SimAndService;
using testing::SimAndServiceOptions;

constexpr int kConversations = 3;
constexpr int kAttachments = 2;

// What a row leaves in its export path.
enum class Left { kNothing, kRemoved, kComplete };

// Every file below `root`, relative.
std::set<std::string> Files(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

// A simulator and the service with an organisation whose first member has an
// archive of kConversations conversations with kAttachments attachments each.
class Setup {
 public:
  explicit Setup(SimAndServiceOptions options, int64_t attachment_size = 200000, int64_t messages = 4)
      : env_(WithFaultProgram(std::move(options))) {
    if (!env_.ok()) return;
    org_ = env_.sim().Organisation({{"team_name", "Fault Team"},
                                    {"members", {{{"firstname", "Fay"}, {"lastname", "Fault"}},
                                                 {{"firstname", "Pat"}, {"lastname", "Peer"}}}}});
    for (const auto& m : org_["members"]) members_.push_back(m["user_id"]);
    archive_ = env_.sim().GenerateArchive({{"team_id", org_["team_id"]},
                                           {"user_id", members_[0]},
                                           {"conversations", kConversations},
                                           {"messages", messages},
                                           {"attachments", kAttachments},
                                           {"attachment_size", attachment_size},
                                           {"seed", "faults"}});
    ui_ = Client();
  }

  bool ok() const { return env_.ok() && ui_ != nullptr; }
  std::string error() const { return env_.ok() ? "cannot log in" : env_.error(); }
  SimAndService& env() { return env_; }
  const nlohmann::json& org() const { return org_; }
  const std::string& member(size_t i) const { return members_.at(i); }

  // A logged-in UI client of its own (one per thread).
  std::unique_ptr<uiclient::UiClient> Client() {
    uiclient::Options opts;
    opts.port = env_.service_port();
    opts.credentials_dir = env_.credentials_dir();
    auto ui = std::make_unique<uiclient::UiClient>(opts);
    if (!ui->LoadServiceKey() || !ui->Register()) return nullptr;
    auto login = ui->Post("/login", {{"Username", org_["username"]}, {"Password", org_["password"]}});
    if (!login || login->status != 200) return nullptr;
    return ui;
  }

  uiclient::Answer Export(uiclient::UiClient& ui, const std::string& user_id, const fs::path& path) {
    Result<uiclient::Answer> a = ui.Post("/archive/export", {{"userID", user_id},
                                                             {"teamID", org_["team_id"]},
                                                             {"path", path.string()},
                                                             {"passphrase", org_["passphrase"]},
                                                             {"exportShares", true}});
    return a ? *a : uiclient::Answer{};
  }
  uiclient::Answer Export(const std::string& user_id, const fs::path& path) { return Export(*ui_, user_id, path); }

  // The service answers the next request.
  bool Serving() {
    Result<uiclient::Answer> a = ui_->Get("/isLoggedIn");
    return a && a->status == 200;
  }

 private:
  static SimAndServiceOptions WithFaultProgram(SimAndServiceOptions options) {
    options.service_program = "quork-steward-fault-test";
    options.service_env["TZ"] = "UTC";
    return options;
  }

  SimAndService env_;
  nlohmann::json org_;
  nlohmann::json archive_;
  std::vector<std::string> members_;
  std::unique_ptr<uiclient::UiClient> ui_;
};

// The folder of the one export under `path` (or `path` itself when the
// export failed before making one).
fs::path ExportFolder(const fs::path& path) {
  if (!fs::is_directory(path)) return {};
  for (const auto& e : fs::directory_iterator(path)) return e.path();
  return {};
}

struct Row {
  const char* name;
  std::function<void(Setup&, fs::path& path)> fault;  // sets the fault up; may change the path
  int status;
  std::string log;  // a piece of the service's standard error for this export
  Left left;
  bool small_disk = false;  // run against the service whose files may not grow past 1 MiB
  size_t member = 0;        // whose archive is exported
};

TEST(ExportFaultsE2ETest, EveryFaultFailsCleanlyOrRecovers) {
  auto fault = [](nlohmann::json f) {
    return [f](Setup& s, fs::path&) { ASSERT_TRUE(s.env().sim().AddFault(f)); };
  };
  const std::string list = "/teams/archive/messages/list";
  const std::string share = "/sharing2/getShare";
  const std::vector<Row> rows = {
      {"message list answered 500", fault({{"path", list}, {"status", 500}, {"times", 1}}), 500,
       "Archive export failed: [0] Error obtaining conversation messages: Unexpected response 500", Left::kRemoved},
      {"message stream cut off in the middle of an object", fault({{"path", list}, {"cut", true}}), 500,
       "unexpected EOF", Left::kRemoved},
      {"connection dropped mid-stream", fault({{"path", list}, {"truncate", true}}), 500, "Archive export failed",
       Left::kRemoved},
      {"backend stops sending (stall limit)", fault({{"path", list}, {"stall_ms", 6000}, {"times", 1}}), 504,
       "timed out", Left::kRemoved},
      {"permission token refused", fault({{"path", "/teams/permissionToken"}, {"status", 401}}), 500,
       "wrong status code: 401", Left::kRemoved},
      {"permission token expiring during the export",
       [](Setup& s, fs::path&) { ASSERT_TRUE(s.env().sim().SetPermissionTokenLifetime(10)); }, 204, "",
       Left::kComplete},
      {"share answered 404", fault({{"path", share}, {"status", 404}, {"times", 1}}), 500, "wrong status code: 404",
       Left::kRemoved},
      {"share cut off mid-body", fault({{"path", share}, {"truncate", true}, {"times", 1}}), 500,
       "Error exporting conversation", Left::kRemoved},
      {"share served with a wrong tag",
       [](Setup& s, fs::path&) {
         nlohmann::json state = s.env().sim().State();
         for (nlohmann::json& sh : state["shares"]) {
           Result<crypto::Bytes> raw = crypto::Base64Decode(sh.value("content", ""));
           if (!raw || raw->empty()) continue;
           (*raw)[raw->size() - 1] ^= 1;  // the last byte of the tag
           sh["content"] = crypto::Base64Encode(*raw);
         }
         ASSERT_TRUE(s.env().sim().Seed({{"shares", state["shares"]}}));
       },
       500, "tag invalid", Left::kRemoved},
      {"share redirected to another host",
       fault({{"path", share},
              {"status", 302},
              {"headers", {{"Location", "http://127.0.0.2:9/sharing2/getShare"}}},
              {"times", 1}}),
       500, "Error exporting conversation", Left::kRemoved},
      {"export path not writable", [](Setup&, fs::path& path) { path = "/proc/quork-export-path"; }, 403,
       "Export path is not valid", Left::kNothing},
      {"a file where the folder should be",
       [](Setup&, fs::path& path) {
         fs::create_directories(path.parent_path());
         std::ofstream(path) << "not a folder";
       },
       403, "Export path is not valid", Left::kNothing},
      {"disk full in the middle of an attachment", nullptr, 500, "File too large", Left::kRemoved, true},
      {"disk full in the middle of a transcript",
       [](Setup& s, fs::path&) {
         // One conversation whose transcript alone outgrows the limit.
         ASSERT_TRUE(s.env().sim().GenerateArchive({{"team_id", s.org()["team_id"]},
                                                    {"user_id", s.member(1)},
                                                    {"peer", s.member(0)},
                                                    {"conversations", 1},
                                                    {"messages", 20000},
                                                    {"attachments", 0},
                                                    {"seed", "a long conversation"}})
                         .is_object());
       },
       500, "File too large", Left::kRemoved, true, 1},
  };

  Setup main_setup({});
  ASSERT_TRUE(main_setup.ok()) << main_setup.error();
  std::unique_ptr<Setup> small_disk;
  quork::testing::TempDir out;

  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.small_disk && !small_disk) {
      // dash counts the limit in blocks of 512 bytes: 1 MiB, under one attachment of 2 MiB.
      small_disk = std::make_unique<Setup>(
          SimAndServiceOptions{.loglevel = "warning",
                               .service_wrapper = {"/bin/sh", "-c",
                                                   "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\""}},
          2 << 20);
      ASSERT_TRUE(small_disk->ok()) << small_disk->error();
    }
    Setup& s = row.small_disk ? *small_disk : main_setup;
    fs::path path = out.path() / std::to_string(++n);
    if (row.fault) row.fault(s, path);
    const size_t log_start = s.env().ServiceStderr().size();

    uiclient::Answer answer = s.Export(s.member(row.member), path);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    const std::string log = s.env().ServiceStderr().substr(log_start);
    if (!row.log.empty()) EXPECT_THAT(log, HasSubstr(row.log));
    switch (row.left) {
      case Left::kNothing:
        EXPECT_TRUE(!fs::is_directory(path) || fs::is_empty(path));
        break;
      case Left::kRemoved:
        EXPECT_TRUE(fs::is_empty(path)) << "nothing half-written may stay";
        break;
      case Left::kComplete: {
        std::set<std::string> files = Files(ExportFolder(path));
        EXPECT_EQ(files.size(), static_cast<size_t>(kConversations * (1 + kAttachments))) << ::testing::PrintToString(files);
        break;
      }
    }
    s.env().sim().ClearFaults();
    ASSERT_TRUE(s.env().sim().SetPermissionTokenLifetime(3600));
    EXPECT_TRUE(s.Serving()) << "the service must serve the next request";
  }
}

// Ten exports of different members at once, some of them hit by faults: each
// succeeds or fails on its own, and no file of one lands in another.
TEST(ExportFaultsE2ETest, TenExportsAtOnceFailOnTheirOwn) {
  Setup s({});
  ASSERT_TRUE(s.ok()) << s.error();
  std::vector<std::string> members;
  for (int i = 0; i < 10; ++i) {
    nlohmann::json m = s.env().sim().AddMember({{"team_id", s.org()["team_id"]},
                                                {"firstname", "Member" + std::to_string(i)},
                                                {"lastname", "Load"}});
    ASSERT_TRUE(m.is_object());
    members.push_back(m["user_id"]);
    s.env().sim().GenerateArchive({{"team_id", s.org()["team_id"]},
                                   {"user_id", m["user_id"]},
                                   {"peer", s.member(1)},
                                   {"conversations", 2},
                                   {"messages", 3},
                                   {"attachments", 1},
                                   {"attachment_size", 50000},
                                   {"seed", "load-" + std::to_string(i)}});
  }
  // Three share downloads fail, whichever exports they belong to.
  ASSERT_TRUE(s.env().sim().AddFault({{"path", "/sharing2/getShare"}, {"status", 404}, {"times", 3}}));

  quork::testing::TempDir out;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 10; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      auto ui = s.Client();
      return ui ? s.Export(*ui, members[i], out.path() / std::to_string(i)).status : 0;
    }));
  }
  int failed = 0;
  for (int i = 0; i < 10; ++i) {
    const int status = answers[i].get();
    const fs::path path = out.path() / std::to_string(i);
    if (status == 204) {
      // Its own two conversations, each a transcript and one attachment,
      // and every transcript holding only its own member's messages.
      const fs::path folder = ExportFolder(path);
      const std::set<std::string> files = Files(folder);
      EXPECT_EQ(files.size(), 4u) << i << ": " << ::testing::PrintToString(files);
      for (const std::string& f : files) {
        if (!f.ends_with("messages.txt")) continue;
        std::ifstream in(folder / f);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_THAT(text.str(), HasSubstr("of load-" + std::to_string(i) + "\r\n")) << f;
      }
    } else {
      ++failed;
      EXPECT_EQ(status, 500) << i;
      EXPECT_TRUE(fs::is_empty(path)) << i;
    }
  }
  EXPECT_GE(failed, 1);
  EXPECT_LE(failed, 3);
  EXPECT_TRUE(s.Serving());
}

}  // namespace
}  // namespace quork::e2e
