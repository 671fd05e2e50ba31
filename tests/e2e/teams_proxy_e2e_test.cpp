// Which backend traffic the configured outbound proxy carries: the generated
// client's calls go through it, the two streamed calls (the audit log and the
// archive's message list) do not. A real tinyproxy on loopback forwards the
// plain-HTTP calls and logs each request line, so the paths it carried can be
// read from its log.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/ui_client.h"
#include "support/proxies.h"
#include "support/sim_harness.h"
#include "support/temp_dir.h"
#include "support/ui_session.h"

namespace quork::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

TEST(TeamsProxyE2E, StreamedCallsBypassTheProxy) {
  testing::SimAndService env;
  ASSERT_TRUE(env.ok()) << env.error();
  json org = env.sim().Organisation(
      {{"members", {{{"firstname", "Ann"}, {"lastname", "A"}}, {{"firstname", "Ben"}, {"lastname", "B"}}}},
       {"conversations", true}});
  ASSERT_TRUE(org.is_object());
  testing::HttpProxy proxy("proxyuser", "proxypass");
  ASSERT_TRUE(proxy.ready());

  testing::UiSession ui;
  ASSERT_TRUE(ui.Connect(env));
  auto post = [&](std::string_view target, const json& body) { return ui.Post(target, body); };
  ASSERT_EQ(post("/config/proxy", {{"username", "proxyuser"},
                                   {"password", "proxypass"},
                                   {"host", "127.0.0.1"},
                                   {"port", proxy.port()},
                                   {"type", "http"}})
                .status,
            204);
  ASSERT_EQ(post("/login", {{"Username", org["username"]}, {"Password", org["password"]}}).status, 200);

  uiclient::Answer audit = post("/team/auditTeam", {{"team", org["team_id"]}});
  ASSERT_EQ(audit.status, 200) << audit.body;
  EXPECT_THAT(audit.body, HasSubstr("event.teams.TeamMemberInvitedEvent"));
  testing::TempDir out;
  uiclient::Answer exported = post("/archive/export", {{"userID", org["members"][0]["user_id"]},
                                                       {"teamID", org["team_id"]},
                                                       {"path", out.path().string()},
                                                       {"passphrase", org["passphrase"]}});
  ASSERT_EQ(exported.status, 204) << exported.body;
  ASSERT_FALSE(std::filesystem::is_empty(out.path()));

  // Both streamed calls reached the backend ...
  EXPECT_EQ(env.sim().Requests("/teamadmin/auditTeam").size(), 1u);
  EXPECT_FALSE(env.sim().Requests("/teams/archive/messages/list").empty());
  // ... but not through the proxy, which carried the generated client's calls.
  std::vector<std::string> paths;
  const std::string origin = env.api_url();
  for (const std::string& line : proxy.Requests()) {
    size_t at = line.find(origin);
    if (at == std::string::npos) continue;
    std::string path = line.substr(at + origin.size());
    paths.push_back(path.substr(0, path.find(' ')));
  }
  EXPECT_THAT(paths, Contains("/auth/token"));
  EXPECT_THAT(paths, Contains("/teams/archive/groups/list"));
  EXPECT_THAT(paths, Not(Contains("/teamadmin/auditTeam")));
  EXPECT_THAT(paths, Not(Contains("/teams/archive/messages/list")));
}

// A proxy that cannot be reached (nothing listens on its port) leaves the
// backend unreachable: 504, as for any lost connection; removing it brings
// the backend back.
TEST(TeamsProxyE2E, UnreachableProxyIsAnsweredAsNoConnection) {
  testing::SimAndService env;
  ASSERT_TRUE(env.ok()) << env.error();
  json org = env.sim().Organisation({{"members", json::array()}});
  ASSERT_TRUE(org.is_object());
  uiclient::UiClient ui(uiclient::Options{.port = env.service_port(), .credentials_dir = env.credentials_dir()});
  ASSERT_TRUE(ui.LoadServiceKey());
  ASSERT_TRUE(ui.Register());
  auto status = [&](std::string_view target, const json& body) {
    Result<uiclient::Answer> a = ui.Post(target, body);
    EXPECT_TRUE(a) << target << ": " << (a ? "" : a.error().text());
    return a ? a->status : 0;
  };
  const json login = {{"Username", org["username"]}, {"Password", org["password"]}};
  for (const char* type : {"http", "socks5"}) {
    SCOPED_TRACE(type);
    const int closed = testing::FreeLoopbackPort();  // free: nothing listens there
    ASSERT_EQ(status("/config/proxy", {{"host", "127.0.0.1"}, {"port", closed}, {"type", type}}), 204);
    EXPECT_EQ(status("/login", login), 504);
  }
  ASSERT_EQ(status("/config/proxy", {{"host", ""}, {"port", 0}, {"type", "none"}}), 204);
  EXPECT_EQ(status("/login", login), 200);
}

}  // namespace
}  // namespace quork::e2e
