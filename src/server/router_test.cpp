/*
 * Checks a Router mostly over real HTTP on loopback, so that routing, the middleware chain, body
 * handling and the request log are seen as a client sees them. The live fixture tests mount any
 * routes first and then build a LiveRouter, which binds a port, serves on its own thread and stops
 * when it leaves scope. Handlers and the log sink then run off the test thread and record into the
 * fixture's trail and log, which the test compares with what it expects. One test calls Serve
 * directly, and the body test writes raw requests, because it needs malformed lengths and control
 * over the connection.
 */
#include "server/router.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/raw_http.h"

namespace quork::http {
namespace {

// A router served on a free loopback port for the length of a test.
class LiveRouter {
 public:
  // The port is bound before the thread starts, so port() is final once the constructor returns. A
  // failed bind is reported with EXPECT, since gtest's ASSERT macros return and cannot be used in
  // a constructor; the port is then 0.
  explicit LiveRouter(Router& router) : router_(router) {
    auto port = router_.BindToAnyPort("127.0.0.1");
    EXPECT_TRUE(port.has_value());
    port_ = port.value_or(0);
    thread_ = std::thread([this] { (void)router_.ListenAfterBind(); });
  }
  // Stop() has to come first: ListenAfterBind() serves until it is stopped, so join() alone would
  // wait forever. Without the join, destroying the running std::thread would end the process.
  ~LiveRouter() {
    router_.Stop();
    thread_.join();
  }
  int port() const { return port_; }
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    return client;
  }

 private:
  // Not owned; the router must outlive this object, as the fixture's router_ outlives a local of
  // the test body.
  Router& router_;
  int port_ = 0;
  std::thread thread_;
};

// Records the order in which steps run.
struct Trail {
  // Guards `steps`, and the fixture's request_log_ as well.
  std::mutex mutex;
  std::vector<std::string> steps;
  void Add(std::string s) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(s));
  }
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stores a string of its own for each line, because the view does not own the bytes it points
    // at.
    router_.SetRequestLog([this](std::string_view line) {
      std::lock_guard lock(trail_.mutex);
      request_log_.emplace_back(line);
    });
  }
  // The request-log line is written after the answer has gone out, so a
  // client may see the answer first: wait (a while) for `n` lines.
  void WaitForLogLines(size_t n) {
    // Waits about two seconds at most (200 rounds of 10 ms) and returns without failing, so the
    // caller has to check the number of lines itself.
    for (int i = 0; i < 200; ++i) {
      {
        // Held for the check alone; keeping it during the sleep would block the sink that adds the
        // awaited line.
        std::lock_guard lock(trail_.mutex);
        if (request_log_.size() >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Router router_;
  Trail trail_;
  std::vector<std::string> request_log_;
};

TEST_F(RouterTest, MiddlewareRunsInOrderAndMayRewriteTheAnswer) {
  // Calls Next() itself, so it gets control back after the whole rest of the chain and leaves both
  // the first and the last entry.
  router_.Use([this](Ctx& c) {
    trail_.Add("router");
    c.Next();
    trail_.Add("router after");
  });
  RouteGroup& root = router_.Group("/");
  root.Use([this](Ctx& c) {
    trail_.Add("group");
    // Returns without Next(), and the chain still goes on. The handler reads the value back as
    // "handler yes", which shows that the steps share one Ctx.
    c.values().Set("seen", "yes");
  });
  root.Use([this](Ctx& c) {
    c.Next();
    // Work on the buffered answer after the handler, before it is sent.
    c.response().body = "[" + c.response().body + "]";
    trail_.Add("wrap");
  });
  root.POST("echo", [this](Ctx& c) {
    trail_.Add("handler " + c.values().Get("seen"));
    c.Data(201, "text/plain", c.request().body);
  });

  LiveRouter live(router_);
  auto res = live.Client().Post("/echo", "payload", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "[payload]");
  EXPECT_EQ(trail_.steps, (std::vector<std::string>{"router", "group", "handler yes", "wrap", "router after"}));
}

TEST_F(RouterTest, AbortStopsTheChain) {
  RouteGroup& root = router_.Group("/");
  root.Use([](Ctx& c) {
    // A request without the header falls through to the handler; with it, the abort keeps the
    // handler from running, hence the empty body.
    if (c.request().Header("X-Deny") == "1") c.AbortWithStatus(401);
  });
  root.GET("/thing", [](Ctx& c) { c.JSON(200, nlohmann::json{{"ok", true}}); });

  LiveRouter live(router_);
  // Sent in lower case while the middleware asks for "X-Deny", so the lookup must ignore letter
  // case.
  auto denied = live.Client().Get("/thing", {{"x-deny", "1"}});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "");
  auto allowed = live.Client().Get("/thing");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->body, R"({"ok":true})");
  EXPECT_EQ(allowed->get_header_value("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(RouterTest, UnknownPathOrMethodIs404WithoutGroupMiddleware) {
  router_.Use([this](Ctx& c) {
    trail_.Add("router");
    c.Next();
  });
  RouteGroup& session = router_.Group("/session");
  session.Use([this](Ctx&) { trail_.Add("session group"); });
  session.POST("register", [this](Ctx& c) {
    trail_.Add("register");
    c.Status(200);
  });

  LiveRouter live(router_);
  // Near misses of the one mounted route: wrong methods, a longer last segment, the bare group
  // prefix and a trailing slash, plus a path outside the group.
  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/session/register"}, {"POST", "/session/registerX"}, {"POST", "/session"},
               {"POST", "/session/register/"}, {"DELETE", "/session/register"}, {"POST", "/nothing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = live.Client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
  // Six cases give six "router" entries: the router's own middleware runs for a 404 too, while a
  // "session group" or "register" entry would fail the comparison.
  EXPECT_EQ(trail_.steps, std::vector<std::string>(std::size(cases), "router"));

  auto ok = live.Client().Post("/session/register", "{}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(trail_.steps.back(), "register");
}

TEST_F(RouterTest, FaultingHandlerAnswers500AndServingGoesOn) {
  RouteGroup& root = router_.Group("/");
  root.POST("fault", [](Ctx& c) {
    // Fills the answer before throwing; the client must get a 500 with an empty body, so none of
    // this text may have been sent.
    c.Data(200, "text/plain", "half an answer");
    throw std::runtime_error("handler fault");
  });
  root.POST("fine", [](Ctx& c) { c.Data(200, "text/plain", "fine"); });

  LiveRouter live(router_);
  auto fault = live.Client().Post("/fault", "", "text/plain");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500);
  EXPECT_EQ(fault->body, "");
  auto fine = live.Client().Post("/fine", "", "text/plain");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
  EXPECT_EQ(fine->body, "fine");
}

TEST_F(RouterTest, RequestCarriesRawTargetDecodedPathAndQuery) {
  Request seen;
  RouteGroup& root = router_.Group("/");
  // Mounted with a plain space although the client sends %20: routes are matched against the
  // decoded path.
  root.POST("team/get me", [&](Ctx& c) {
    // Copied, because the handler only has a reference to the request, and the checks run after
    // the chain has ended.
    seen = c.request();
    c.Status(204);
  });

  LiveRouter live(router_);
  httplib::Client client = live.Client();
  // Sends the target exactly as written below; encoding by the client could change the bytes that
  // the raw target is compared with.
  client.set_url_encode(false);
  auto res = client.Post("/team/get%20me?x=1&name=a%2Bb+c", {{"User-Agent", "ui/1"}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/team/get%20me?x=1&name=a%2Bb+c");
  EXPECT_EQ(seen.path, "/team/get me");
  EXPECT_EQ(seen.query, "x=1&name=a%2Bb+c");
  EXPECT_EQ(seen.Query("x"), "1");
  // In "a%2Bb+c" the plain '+' becomes a space and %2B becomes '+'. Decoding %2B first would turn
  // both into spaces and give "a b c".
  EXPECT_EQ(seen.Query("name"), "a+b c");
  EXPECT_EQ(seen.Query("missing"), "");
  EXPECT_EQ(seen.Header("user-agent"), "ui/1");
  EXPECT_EQ(seen.body, "{}");
  EXPECT_EQ(seen.remote_addr, "127.0.0.1");
}

TEST_F(RouterTest, OneRequestLogLinePerRequest) {
  router_.Group("/").GET("ping", [](Ctx& c) { c.Status(200); });
  LiveRouter live(router_);
  ASSERT_TRUE(live.Client().Get("/ping?a=b"));
  ASSERT_TRUE(live.Client().Get("/nowhere"));
  WaitForLogLines(2);
  std::lock_guard lock(trail_.mutex);
  ASSERT_EQ(request_log_.size(), 2u);
  EXPECT_NE(request_log_[0].find("| 200 |"), std::string::npos) << request_log_[0];
  // The logged target keeps its query, stands in quotes after the padded method, and ends the
  // line.
  EXPECT_NE(request_log_[0].find("GET     \"/ping?a=b\"\n"), std::string::npos) << request_log_[0];
  EXPECT_NE(request_log_[1].find("| 404 |"), std::string::npos) << request_log_[1];
}

TEST_F(RouterTest, RequestsTheLibraryAnswersItselfAreLoggedToo) {
  LiveRouter live(router_);
  httplib::Request req;
  req.method = "BREW";  // no method the server knows: refused before routing
  req.path = "/pot";
  auto res = live.Client().send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  WaitForLogLines(1);
  std::lock_guard lock(trail_.mutex);
  ASSERT_EQ(request_log_.size(), 1u);
  EXPECT_NE(request_log_[0].find("| 400 |"), std::string::npos) << request_log_[0];
  EXPECT_NE(request_log_[0].find("BREW"), std::string::npos) << request_log_[0];
}

TEST_F(RouterTest, GroupsJoinPaths) {
  // Three ways of joining: "/" with "config" and "/" with "/config/proxy" must not double the
  // slash, and "/session" with "register" must gain one.
  RouteGroup& root = router_.Group("/");
  RouteGroup& session = router_.Group("/session");
  root.GET("config", [](Ctx& c) { c.Data(200, "text/plain", "a"); });
  root.GET("/config/proxy", [](Ctx& c) { c.Data(200, "text/plain", "b"); });
  session.POST("register", [](Ctx& c) { c.Data(200, "text/plain", "c"); });
  struct Case {
    std::string method, target, body;
  } cases[] = {{"GET", "/config", "a"}, {"GET", "/config/proxy", "b"}, {"POST", "/session/register", "c"}};
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    // `path` stays empty, so Serve() derives it from the target.
    req.target = c.target;
    Response res = router_.Serve(req);
    EXPECT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
}

// What a body does to its connection: an unknown route's body is read and
// dropped, so the next request on the connection is served as sent; a body
// beyond the bound (or with a length that is no length) is refused without
// being read, and the connection ends after the answer.
TEST_F(RouterTest, BodiesNeverGarbleAKeptConnection) {
  // 262144 bytes, far below the default bound, so bodies at the bound and one byte over it stay
  // small.
  constexpr size_t kLimit = 256 * 1024;
  router_.SetBodyLimit(kLimit);
  router_.Group("/").POST("echo", [](Ctx& c) { c.Data(200, "text/plain", std::to_string(c.request().body.size())); });
  LiveRouter live(router_);
  // The announced length and the bytes sent are separate, so a case can announce 262145 bytes and
  // send none, or give a length such as "12x".
  auto with_length = [](std::string_view path, std::string_view length, size_t sent) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", path, length,
                       std::string(sent, 'b'));
  };
  // One chunk with its size in hex, then the closing zero chunk: 100 bytes are announced as "64".
  auto chunked = [](std::string_view path, size_t size) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                       path, size, std::string(size, 'c'));
  };
  struct Case {
    std::string name, request;
    int status;
    std::string body;
    bool keeps_connection;
  } cases[] = {
      {"unknown route, 64 KiB body", with_length("/nowhere", "65536", 65536), 404, "404 page not found", true},
      {"unknown route, chunked body", chunked("/nowhere", 100), 404, "404 page not found", false},
      {"body at the bound", with_length("/echo", std::to_string(kLimit), kLimit), 200, std::to_string(kLimit), true},
      {"announced beyond the bound, never sent", with_length("/echo", std::to_string(kLimit + 1), 0), 413, "", false},
      {"chunked beyond the bound", chunked("/echo", kLimit + 1), 413, "", false},
      {"negative length", with_length("/echo", "-5", 0), 400, "", false},
      {"length that is no number", with_length("/echo", "12x", 0), 400, "", false},
      {"two differing lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\ncontent-length: 5\r\n\r\nbbbbb",
       400, "", false},
      {"two differing lengths, unknown route",
       "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 3\r\n\r\nbbb", 400, "", false},
      {"head beyond 64 KiB", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n", 431,
       "", false},
      {"the same length twice", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nbbb",
       200, "3", true},
  };
  for (const Case& c : cases) {
    // A new connection for each case, so one that was closed or garbled cannot affect the next.
    testing::RawConnection conn(live.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    auto answer = conn.Read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name << "\n" << answer->head;
    EXPECT_EQ(answer->body, c.body) << c.name;
    if (c.keeps_connection) {
      // Body bytes left unread would be taken for the start of this request, so a 200 with "3"
      // shows that the earlier body was consumed in full.
      ASSERT_TRUE(conn.Send(with_length("/echo", "3", 3))) << c.name;
      auto next = conn.Read();
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->status, 200) << c.name << "\n" << next->head;
      EXPECT_EQ(next->body, "3") << c.name;
    } else {
      EXPECT_TRUE(conn.PeerClosed()) << c.name;
    }
  }
}

TEST(RouterListenTest, UnusablePortsFail) {
  Router first;
  auto port = first.BindToAnyPort("127.0.0.1");
  ASSERT_TRUE(port);
  std::thread serving([&] { (void)first.ListenAfterBind(); });

  Router second;
  // Returns only because the bind fails while `first` holds the port; if it succeeded, the call
  // would serve on and block the test.
  auto busy = second.ListenAndServe("127.0.0.1", *port);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().text().find("address already in use"), std::string::npos) << busy.error().text();
  // Above 65535, the highest TCP port.
  auto invalid = second.ListenAndServe("127.0.0.1", 70000);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "listen tcp: address 127.0.0.1:70000: invalid port");

  first.Stop();
  serving.join();
}

}  // namespace
}  // namespace quork::http
