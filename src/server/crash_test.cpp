/*
 * Sends POST /crash through a router, once enabled and once disabled, with an exit function that
 * records its code so the test process survives.
 */
#include "server/crash.h"

#include <gtest/gtest.h>

#include "frame/log.h"

namespace quork::crash {
namespace {

TEST(CrashTest, EnabledEndsTheProcessOtherwiseAnswers200) {
  log::SetLevel("info");
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  for (bool enabled : {true, false}) {
    std::vector<int> exits;
    Endpoint env(enabled, [&](int code) { exits.push_back(code); });
    http::Router router;
    router.SetRequestLog([](std::string_view) {});
    env.ExportEndpoints(router.Group("/"));
    http::Request req;
    req.method = "POST";
    req.target = "/crash";
    http::Response res = router.Serve(req);
    if (enabled) {
      EXPECT_EQ(exits, std::vector<int>{1});
    } else {
      EXPECT_TRUE(exits.empty());
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "");
    }
  }
  // The sink holds a reference to lines, so it is removed before that vector goes.
  log::SetSink({});
  log::SetLevel("warn");
  // Two requests leave one line, as only the disabled endpoint logs.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "Crash service is not enabled");
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "info");
}

}  // namespace
}  // namespace quork::crash
