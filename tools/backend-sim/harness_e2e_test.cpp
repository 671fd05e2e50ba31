// The simulator-and-service harness with the real programs: the demo
// organisation's administrator logs in through quork-admin, over plain HTTP
// and over TLS with the service trusting the simulator's test authority, and
// exports a member's archive over TLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/sim_harness.h"

namespace quork::testing {
namespace {

using nlohmann::json;

// Runs quork-admin to its end with a 60-second limit. The port option goes ahead of the caller's
// arguments, and the environment comes from the harness, so the tool talks to this test's service.
RunResult Admin(SimAndService& env, std::vector<std::string> args, std::string input = "") {
  ProcessOptions po;
  po.args = {"--port", std::to_string(env.service_port())};
  po.args.insert(po.args.end(), args.begin(), args.end());
  po.env = env.ServiceEnv();
  po.input = std::move(input);
  return RunToEnd(BuildProgram("quork-admin"), po, std::chrono::seconds(60));
}

// Passes the password as a line on standard input, which keeps it out of the argument list.
RunResult Login(SimAndService& env) {
  const json& demo = env.ready()["demo"];
  return Admin(env, {"login", demo["username"], "--password-stdin"}, demo["password"].get<std::string>() + "\n");
}

TEST(SimHarness, DemoAdministratorLogsIn) {
  SimAndService env({.demo = true});
  ASSERT_TRUE(env.ok()) << env.error();
  const json& demo = env.ready()["demo"];
  EXPECT_EQ(demo["team_id"], "tid:quork-demo-team");
  ASSERT_EQ(demo["members"].size(), 3u);

  RunResult login = Login(env);
  ASSERT_EQ(login.status.code, 0) << login.err << "\nservice: " << env.ServiceStderr();
  json answer = json::parse(login.out);
  EXPECT_EQ(answer["user"]["userID"], demo["user_id"]);
  EXPECT_EQ(answer["needKeyBackup"], false);
  json token_calls = env.sim().Requests("/auth/token");
  ASSERT_EQ(token_calls.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(SimClient::Header(token_calls[0], "Authorization").rfind("Basic ", 0), 0u);
}

TEST(SimHarness, LoginAndExportOverTls) {
  SimAndService env({.demo = true, .tls = true});
  ASSERT_TRUE(env.ok()) << env.error();
  // Makes sure the run really uses TLS; otherwise the rest could pass over plain HTTP and prove
  // nothing about it.
  ASSERT_EQ(env.api_url().rfind("https://", 0), 0u);
  RunResult login = Login(env);
  ASSERT_EQ(login.status.code, 0) << login.err << "\nservice: " << env.ServiceStderr();

  const json& demo = env.ready()["demo"];
  std::filesystem::path out = env.home() / "export";
  // Exports the first demo member, with attachments included, over a range that spans 2024.
  json request = {{"userID", demo["members"][0]},
                  {"teamID", demo["team_id"]},
                  {"start", "2024-01-01T00:00:00Z"},
                  {"end", "2025-01-01T00:00:00Z"},
                  {"path", out.string()},
                  {"passphrase", demo["passphrase"]},
                  {"exportShares", true}};
  RunResult exported = Admin(env, {"raw", "POST", "/archive/export", request.dump()});
  ASSERT_EQ(exported.status.code, 0) << exported.err << "\nservice: " << env.ServiceStderr();
  size_t transcripts = 0;
  std::filesystem::path photo;
  // Searches the whole tree by file name, so the test does not depend on how the export names its
  // directories. The iterator throws if the export directory was never created.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
    if (entry.path().filename() == "messages.txt") ++transcripts;
    if (entry.path().filename() == "holiday photo.jpg") photo = entry.path();
  }
  EXPECT_EQ(transcripts, 4u) << "Ann's four conversations";
  // Stops here when the photo was not found, since file_size throws on an empty path.
  ASSERT_FALSE(photo.empty());
  // The exact size tells plaintext from sealed content: 250000 bytes sealed would be 16 + 250016 +
  // 32 = 250064.
  EXPECT_EQ(std::filesystem::file_size(photo), 250000u) << "an attachment made on the fly, decrypted";
  json downloads = env.sim().Requests("/sharing2/getShare");
  // Must hold before downloads[0] is read; only that first download is checked for the header.
  ASSERT_FALSE(downloads.empty());
  EXPECT_FALSE(SimClient::Header(downloads[0], "X-Tavernix-Extended-Permission").empty())
      << "Ann's attachments need a permission token";
}

}  // namespace
}  // namespace quork::testing
