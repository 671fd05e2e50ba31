// Hostile input end to end: the real quork-steward against the real
// quork-backend-sim answering what an attacker would (through its fault
// controls), and against a data folder damaged by hand. Each test checks the
// answer, that the service serves on, that its memory stays bounded, and what
// is left on disk.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/ui_client.h"
#include "support/process.h"
#include "support/sim_harness.h"
#include "support/temp_dir.h"
#include "support/files.h"
#include "support/ui_session.h"

namespace quork::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;
using testing::SimAndService;

constexpr long kPeakCeilingKiB = 256 * 1024;

using quork::testing::ReadFile;
using quork::testing::WriteFile;

// The names in `folder`.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// `levels` objects {"a":...} around 1, then a member beside each.
std::string DeepObjects(size_t levels) {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += R"({"a":)";
  out += "1";
  for (size_t i = 0; i < levels; ++i) out += R"(,"b":2})";
  return out;
}
std::string DeepArrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A simulated organisation (administrator, team, one member) and a UI logged
// in as its administrator.
class HostileInputE2ETest : public ::testing::Test, protected testing::UiSession {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    org_ = env_.sim().Organisation({{"team_name", "Crew"}, {"members", {{{"firstname", "Mia"}, {"lastname", "Member"}}}}});
    ASSERT_TRUE(org_.is_object());
    team_ = org_["team_id"];
    LogInAgain();
  }

  // A UI client for the service as it runs now, registered and logged in.
  void LogInAgain() {
    uiclient::Options opts = ClientOptions(env_);
    opts.timeout = std::chrono::seconds(30);  // every answer here comes at once, unless the service is dying
    ASSERT_TRUE(Connect(opts));
    ASSERT_EQ(LogIn(org_).status, 200);
  }

  // The service still answers a backend call and still holds its lock, and its
  // peak resident size stayed under the ceiling.
  void ExpectServesOn() {
    env_.sim().ClearFaults();
    uiclient::Answer team = Post("/team/get", {{"teamID", team_}});
    EXPECT_EQ(team.status, 200) << team.body;
    EXPECT_THAT(team.body, HasSubstr("Crew"));
    EXPECT_TRUE(fs::exists(data() / "Oqz-background-service.lock"));
    ASSERT_NE(env_.service_process(), nullptr);
    EXPECT_TRUE(env_.service_process()->Running());
    EXPECT_LT(PeakKiB(), kPeakCeilingKiB) << "KiB of peak resident size";
  }

  long PeakKiB() { return quork::testing::ProcStatusKiB(env_.service_process()->pid(), "VmHWM"); }

  bool Logged(std::string_view text) const { return env_.ServiceStderr().find(text) != std::string::npos; }

  fs::path data() const { return env_.appdata() / "QuorkSteward"; }

  // Stops the service, lets `edit` change the data folder, starts it again.
  void Restart(const std::function<void()>& edit) {
    ASSERT_TRUE(env_.StopService());
    edit();
    ASSERT_TRUE(env_.StartService()) << env_.ServiceStderr();
    LogInAgain();
  }

  SimAndService env_{{.service_env = {{"TZ", "UTC"}}}};
  json org_;
  std::string team_;
};

TEST_F(HostileInputE2ETest, DeepJsonFailsItsOneAnswerOrBodyAndTheServiceServesOn) {
  const std::string too_deep = "invalid JSON: nesting deeper than 128 levels";
  // Plain answers: a deep member with another after it, deep arrays; then one element of the
  // audit stream, after a good one.
  const std::string audit_event = R"({"result":{"subject":"s","version":"1","kind":"k","created":"1"}})";
  struct Case {
    const char* name;
    const char* backend_path;
    std::string body;
    const char* route;
    json request;
  };
  const Case cases[] = {
      {"deep member, then another", "/teams/get", DeepObjects(100000), "/team/get", {{"teamID", team_}}},
      {"deep arrays", "/teams/get", DeepArrays(100000), "/team/get", {{"teamID", team_}}},
      {"deep audit element", "/teamadmin/auditTeam",
       audit_event + "\n" + R"({"result":{"subject":"s","version":"1","kind":"k","created":"2","payload":)" +
           DeepArrays(100000) + "}}\n" + audit_event,
       "/team/auditTeam", {{"team", team_}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(env_.sim().AddFault({{"path", c.backend_path}, {"status", 200}, {"body", c.body}}));
    uiclient::Answer a = Post(c.route, c.request);
    EXPECT_EQ(a.status, 500) << a.body;
    ExpectServesOn();
  }
  EXPECT_TRUE(Logged(too_deep));

  // A UI body: refused, and nothing deep is stored.
  ASSERT_EQ(Post("/config", {{"theme", "dark"}}).status, 204);
  uiclient::Answer refused = Do("POST", "/config", DeepObjects(100000));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"("config is not valid json")");
  EXPECT_EQ(ReadFile(data() / "app.config"), R"({"theme":"dark"})");
  EXPECT_EQ(Do("GET", "/config").body, R"({"theme":"dark"})");
  ExpectServesOn();

  // A deep file written by hand is an unreadable file, at every read and after a restart.
  Restart([&] { WriteFile(data() / "app.config", DeepObjects(100000)); });
  EXPECT_EQ(Do("GET", "/config").status, 500);
  EXPECT_TRUE(Logged("Couldn't unmarshal config: " + too_deep));
  ExpectServesOn();
  EXPECT_EQ(ReadFile(data() / "app.config"), DeepObjects(100000)) << "a file that cannot be read is left as it is";
}

TEST_F(HostileInputE2ETest, ConfigurationFilesThatAreNoRegularFilesAreUnreadableAndStartUpGoesOn) {
  Restart([&] {
    ASSERT_EQ(::mkfifo((data() / "app.config").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((data() / "report.config").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", data() / "proxy.config");
  });
  EXPECT_TRUE(Logged("Proxy config error: Unable to get config: read " + (data() / "proxy.config").string() +
                     ": not a regular file"))
      << env_.ServiceStderr();
  EXPECT_TRUE(Logged("Sentry initialization error: Unable to get config: read " + (data() / "report.config").string() +
                     ": not a regular file"));
  for (const char* route : {"/config", "/config/proxy", "/config/errorreport"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(Do("GET", route).status, 500);
  }
  ExpectServesOn();
  EXPECT_TRUE(fs::is_fifo(data() / "app.config"));
  EXPECT_TRUE(fs::is_symlink(data() / "proxy.config"));

  // Files past the size bound, too (GET /config answers a read failure without a log line).
  Restart([&] {
    for (const char* name : {"app.config", "proxy.config", "report.config"}) {
      fs::remove(data() / name);
      WriteFile(data() / name, std::string(9 << 20, ' '));
    }
  });
  EXPECT_TRUE(Logged("Proxy config error: Unable to get config: read " + (data() / "proxy.config").string() +
                     ": larger than 8388608 bytes"));
  for (const char* route : {"/config", "/config/proxy", "/config/errorreport"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(Do("GET", route).status, 500);
  }
  ExpectServesOn();
}

TEST_F(HostileInputE2ETest, StaleTemporaryFilesGoAtStartAndAProxyHostWithControlsIsRefused) {
  // A host with CR LF (or another control character) is a malformed record: 400, nothing stored.
  ASSERT_EQ(Post("/config/proxy", {{"type", "none"}, {"host", "kept"}, {"port", 1}}).status, 204);
  const std::string stored = ReadFile(data() / "proxy.config");
  for (const char* host : {"proxy.local\r\nX-Injected: 1", "a\x1b[2Jb", "tab\there", "c1\xc2\x85"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Post("/config/proxy", {{"type", "http"}, {"host", host}, {"port", 3128}}).status, 400);
    EXPECT_EQ(ReadFile(data() / "proxy.config"), stored);
  }

  // What killed writes left, and a hand-written record with such a host.
  const std::vector<std::string> stale = {"proxy.config.tmp-Ab12Cd", "app.config.tmp-x9Y8z7", "report.config.tmp-000000"};
  const std::set<std::string> others = {"proxy.config.bak", "notes.tmp-1"};
  Restart([&] {
    for (const std::string& name : stale) WriteFile(data() / name, R"({"password":"protected:v1:AAAA"})");
    for (const std::string& name : others) WriteFile(data() / name, "x");
    WriteFile(data() / "proxy.config", R"({"host":"evil\nhost","port":3128,"type":"http"})");
  });
  std::set<std::string> left = Names(data());
  for (const std::string& name : stale) EXPECT_FALSE(left.contains(name)) << name;
  for (const std::string& name : others) EXPECT_TRUE(left.contains(name)) << name;
  for (const std::string& name : left) EXPECT_EQ(name.find(".config.tmp-"), std::string::npos) << name;
  EXPECT_TRUE(Logged("Proxy config error: invalid proxy host: control character")) << env_.ServiceStderr();
  EXPECT_EQ(Do("GET", "/config/proxy").status, 500);
  ExpectServesOn();  // backend calls go direct: the record was not applied
  EXPECT_TRUE(env_.sim().Requests("/teams/get").size() > 0);
}

TEST_F(HostileInputE2ETest, ControlsAndBidiOverridesInBackendNamesNeverReachFileNames) {
  const json member = org_["members"][0];
  const std::string esc_name = "Ops\x1b[2J\xe2\x80\xae" "cod.exe";
  const std::string file_name = "\xe2\x80\xaetxt.exe";
  const std::string isolate = "report\xe2\x81\xa6\x07.pdf";
  json messages = json::array(
      {{{"type", "chat"}, {"from", member["user_id"]}, {"text", "look: \xe2\x80\xae!"}},
       {{"type", "share"}, {"from", member["user_id"]}, {"file_name", file_name}, {"content", "one"}},
       {{"type", "share"}, {"from", member["user_id"]}, {"file_name", isolate}, {"content", "two"}}});
  json made = env_.sim().AddConversation({{"team_id", team_},
                                          {"participants", {org_["user_id"], member["user_id"]}},
                                          {"start", "2024-03-01T09:00:00Z"},
                                          {"name", esc_name},
                                          {"group_type", "Group"},
                                          {"messages", messages}});
  ASSERT_TRUE(made.contains("group_id")) << made.dump();

  quork::testing::TempDir out;
  uiclient::Answer a = Post("/archive/export", {{"userID", member["user_id"]},
                                                {"teamID", team_},
                                                {"path", out.path().string()},
                                                {"passphrase", org_["passphrase"]},
                                                {"exportShares", true}});
  ASSERT_EQ(a.status, 204) << a.body;
  std::vector<fs::path> exports;
  for (const auto& e : fs::directory_iterator(out.path())) exports.push_back(e.path());
  ASSERT_EQ(exports.size(), 1u);
  const fs::path folder = exports[0] / "Group" / "Ops_[2J_cod.exe";
  ASSERT_TRUE(fs::is_directory(folder)) << fmt::format("{}", fmt::join(Names(exports[0] / "Group"), " | "));
  EXPECT_EQ(Names(folder), (std::set<std::string>{"messages.txt", "_txt.exe", "report__.pdf"}));
  EXPECT_EQ(ReadFile(folder / "_txt.exe"), "one");
  EXPECT_EQ(ReadFile(folder / "report__.pdf"), "two");
  // The transcript keeps the text as the members wrote it.
  const std::string transcript = ReadFile(folder / "messages.txt");
  EXPECT_THAT(transcript, HasSubstr("Conversation name: " + esc_name + "\r\n"));
  EXPECT_THAT(transcript, HasSubstr("look: \xe2\x80\xae!\r\n"));
  EXPECT_THAT(transcript, HasSubstr(file_name + "\r\n"));
  EXPECT_THAT(transcript, HasSubstr(isolate + "\r\n"));
  ExpectServesOn();
}

}  // namespace
}  // namespace quork::e2e
