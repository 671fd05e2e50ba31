/*
 * Mounts both context steps on a route, sends two requests through `Router::Serve` and inspects
 * the context the handler saw.
 */
#include "server/request_context.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quork::http {
namespace {

// The lock lets a reader get the old or the new id whole, as the interface demands.
class SwitchableIds final : public RandomIdSource {
 public:
  std::string GetRandomID() const override {
    std::lock_guard lock(mu_);
    return id_;
  }
  void Set(std::string id) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  std::string id_;
};

TEST(RequestContextTest, TransferAndPopulateFillTheRequestContext) {
  Context root;
  root.Set("build_date", "2024-01-02_03:04:05PM");
  root.Set("build_version", std::string(40, 'a'));
  root.Set("client_id", "QuorkWorkStewardProduction1.0");
  // `host` missing from the root: the request holds no value for it.
  auto ids = std::make_shared<SwitchableIds>();

  Router router;
  router.SetRequestLog([](std::string_view) {});
  RouteGroup& group = router.Group("/");
  // Both steps come before `POST`, which copies the group's middleware into the route.
  group.Use(TransferContext(root));
  group.Use(Populate(ids));
  // Holds copies, since a request's `Ctx` is gone once `Serve` returns.
  std::vector<Context> seen;
  group.POST("team/get", [&](Ctx& c) { seen.push_back(c.values()); });

  Request req;
  req.method = "POST";
  req.target = "/team/get?x=1";
  // Lower-case on purpose: `Populate` asks for `User-Agent`, and the lookup must ignore case.
  req.headers.emplace("user-agent", "ui/2.0");
  router.Serve(req);
  // Changed between two requests on the same route, to show that the id is read per request and
  // not when the route is mounted.
  ids->Set("uid:anon:1234");
  router.Serve(req);

  ASSERT_EQ(seen.size(), 2u);
  const Context& first = seen[0];
  // A missing key gives a null pointer, unlike `user_id` below, which is present but empty.
  EXPECT_EQ(first.Find("host"), nullptr);
  EXPECT_EQ(first.Get("build_date"), "2024-01-02_03:04:05PM");
  EXPECT_EQ(first.Get("build_version"), std::string(40, 'a'));
  EXPECT_EQ(first.Get("client_id"), "QuorkWorkStewardProduction1.0");
  ASSERT_NE(first.Find("user_id"), nullptr);
  EXPECT_EQ(first.Get("user_id"), "");
  EXPECT_EQ(first.Get("uri"), "/team/get?x=1");
  EXPECT_EQ(first.Get("path"), "/team/get");
  EXPECT_EQ(first.Get("method"), "POST");
  EXPECT_EQ(first.Get("user_agent"), "ui/2.0");
  EXPECT_EQ(seen[1].Get("user_id"), "uid:anon:1234");
}

TEST(RequestContextTest, EmptySourceGivesEmptyId) { EXPECT_EQ(EmptyIdSource().GetRandomID(), ""); }

}  // namespace
}  // namespace quork::http
