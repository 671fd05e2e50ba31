// Configuration files, the outbound proxy and error reporting, end to end:
// the real service and simulator as processes, real proxies (tinyproxy with
// basic authentication, microsocks with user and password) on loopback, and
// a loopback receiver playing the error-tracking service.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "admin/ui_client.h"
#include "app/build_settings.h"
#include "support/process.h"
#include "support/proxies.h"
#include "support/report_receiver.h"
#include "support/sim_harness.h"
#include "support/files.h"
#include "support/ui_session.h"

namespace quork::e2e {
namespace {

using namespace std::chrono_literals;
using quork::testing::HttpProxy;
using quork::testing::Process;
using quork::testing::ProcessOptions;
using quork::testing::ReportReceiver;
using quork::testing::SimAndService;
using quork::testing::SimAndServiceOptions;
using quork::testing::SocksProxy;

// The DSN the report-test build of the service carries (tests/CMakeLists.txt).
constexpr const char* kReceiverHost = "127.0.0.77";
// The address is built into the service, so the receiver cannot move to another port when this one
// is taken; the ReportE2E tests are then skipped.
constexpr int kReceiverPort = 18523;

using quork::testing::ReadFile;
using quork::testing::WriteFile;

// Each call registers anew, which makes an earlier client's key stale, so a test keeps to one such
// client per service run. The 60 s leave room for the backend answer that one test delays by 20 s.
uiclient::UiClient Ui(SimAndService& env) {
  uiclient::Options o = quork::testing::UiSession::ClientOptions(env);
  o.timeout = 60s;
  uiclient::UiClient ui(o);
  EXPECT_TRUE(ui.LoadServiceKey());
  EXPECT_TRUE(ui.Register());
  return ui;
}

// Only a request without an answer fails here; an HTTP error status is returned for the caller to
// check. After a failure an empty Answer lets the test go on to its own checks.
uiclient::Answer Do(uiclient::UiClient& ui, std::string_view method, std::string_view path, std::string body = "") {
  Result<uiclient::Answer> a = ui.Do(method, path, body);
  EXPECT_TRUE(a) << method << " " << path << ": " << (a ? "" : a.error().text());
  return a ? *a : uiclient::Answer{};
}

std::filesystem::path DataFolder(SimAndService& env) { return env.appdata() / "QuorkSteward"; }

std::string Login(SimAndService& env) {
  const nlohmann::json& demo = env.ready()["demo"];
  return nlohmann::json({{"username", demo.value("username", "")}, {"password", demo.value("password", "")}}).dump();
}

std::string ProxyBody(std::string type, int port, std::string user = "", std::string password = "",
                      std::string host = "127.0.0.1") {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!user.empty()) j["username"] = user;
  if (!password.empty()) j["password"] = password;
  j["host"] = host;
  j["port"] = port;
  j["type"] = type;
  return j.dump();
}

// The proxy tests need a route whose handler calls the backend through the
// generated client; /login is that route once the session endpoints are mounted.
bool LoginMounted(uiclient::UiClient& ui) { return Do(ui, "POST", "/login", "{}").status != 404; }

// A macro, because GTEST_SKIP returns from the function it stands in; from inside a helper, the
// test body would go on.
#define REQUIRE_LOGIN_ROUTE(ui) \
  if (!LoginMounted(ui)) GTEST_SKIP() << "POST /login is not mounted in this build"

TEST(ConfigE2E, FilesAndEndpointsThroughTheChannel) {
  SimAndService env;
  ASSERT_TRUE(env.ok()) << env.error();
  uiclient::UiClient ui = Ui(env);

  uiclient::Answer a = Do(ui, "GET", "/config");
  EXPECT_EQ(a.status, 204);
  a = Do(ui, "POST", "/config", R"({"b":1,"a":{"x":true}})");
  EXPECT_EQ(a.status, 204);
  // The file keeps the posted text as it was, while the GET below answers it parsed and with
  // sorted keys.
  EXPECT_EQ(ReadFile(DataFolder(env) / "app.config"), R"({"b":1,"a":{"x":true}})");
  a = Do(ui, "GET", "/config");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"a":{"x":true},"b":1})");
  a = Do(ui, "POST", "/config", "[1,2]");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"("config is not valid json")");

  EXPECT_EQ(Do(ui, "POST", "/config/proxy", R"({"port":"3128"})").status, 400);
  a = Do(ui, "POST", "/config/proxy", R"({"type":"http","host":"127.0.0.1","port":3128})");
  EXPECT_EQ(a.status, 204);
  a = Do(ui, "GET", "/config/proxy");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"host":"127.0.0.1","port":3128,"type":"http"})");
  a = Do(ui, "POST", "/config/proxy", ProxyBody("none", 3128, "admin", "Secr3t!"));
  EXPECT_EQ(a.status, 204);
  std::string stored = ReadFile(DataFolder(env) / "proxy.config");
  // The password must not lie readable in the file, yet the next GET returns it in full, so it has
  // to be stored in a form the service can turn back.
  EXPECT_EQ(stored.find("Secr3t!"), std::string::npos) << stored;
  EXPECT_EQ(Do(ui, "GET", "/config/proxy").body, ProxyBody("none", 3128, "admin", "Secr3t!"));
  EXPECT_EQ(env.ServiceStderr().find("Secr3t!"), std::string::npos);

  // disable has to be there and be a boolean: neither a missing value nor null counts as false.
  EXPECT_EQ(Do(ui, "POST", "/config/errorreport", "{}").status, 400);
  EXPECT_EQ(Do(ui, "POST", "/config/errorreport", R"({"disable":null})").status, 400);
  EXPECT_EQ(Do(ui, "POST", "/config/errorreport", R"({"disable":true})").status, 204);
  EXPECT_EQ(ReadFile(DataFolder(env) / "report.config"), R"({"disable":true})");
  EXPECT_EQ(Do(ui, "GET", "/config/errorreport").body, R"({"disable":true})");
}

TEST(ConfigE2E, BrokenFilesNeverStopTheStart) {
  SimAndService env({.demo = true, .start_service = false});
  ASSERT_TRUE(env.ok()) << env.error();
  std::filesystem::path data = env.appdata() / "QuorkSteward";
  WriteFile(data / "proxy.config", R"({"host":"127.0.0.1","port":31)");  // half written
  WriteFile(data / "report.config", "\x01\x02 not json");
  WriteFile(data / "app.config", "{");
  ASSERT_TRUE(env.StartService()) << env.error();
  uiclient::UiClient ui = Ui(env);
  // A file that does not parse is an error, 500, unlike a missing one, for which GET /config
  // answers 204.
  EXPECT_EQ(Do(ui, "GET", "/config").status, 500);
  EXPECT_EQ(Do(ui, "GET", "/config/proxy").status, 500);
  EXPECT_EQ(Do(ui, "GET", "/config/errorreport").status, 500);
  std::string err = env.ServiceStderr();
  EXPECT_NE(err.find(R"("msg":"Proxy config error: )"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("msg":"Sentry initialization error: )"), std::string::npos) << err;
  // The service runs without the stored proxy: a backend call goes straight to the simulator.
  REQUIRE_LOGIN_ROUTE(ui);
  EXPECT_EQ(Do(ui, "POST", "/login", Login(env)).status, 200);
}

TEST(ConfigE2E, HttpProxyCarriesBackendCalls) {
  SimAndService env({.demo = true});
  ASSERT_TRUE(env.ok()) << env.error();
  HttpProxy proxy("proxyuser", "proxypass");
  ASSERT_TRUE(proxy.ready());
  uiclient::UiClient ui = Ui(env);
  REQUIRE_LOGIN_ROUTE(ui);

  ASSERT_EQ(Do(ui, "POST", "/config/proxy", ProxyBody("http", proxy.port(), "proxyuser", "proxypass")).status, 204);
  EXPECT_EQ(Do(ui, "POST", "/login", Login(env)).status, 200);
  // A login would succeed without a proxy too, so only the proxy's own count for the simulator's
  // port proves the way it took.
  EXPECT_GT(proxy.RequestsFor(env.sim_port()), 0u) << "the login went through the proxy";

  // "HTTP" is no supported type: stored, answered 204, and the proxy stays in use.
  size_t before = proxy.RequestsFor(env.sim_port());
  // Had this setting replaced the old one, the old proxy's count would stand still at the next
  // login.
  EXPECT_EQ(Do(ui, "POST", "/config/proxy", ProxyBody("HTTP", 1)).status, 204);
  EXPECT_NE(env.ServiceStderr().find("cannot setup proxy connection: unsupported proxy type"), std::string::npos);
  EXPECT_EQ(Do(ui, "POST", "/login", Login(env)).status, 200);
  EXPECT_GT(proxy.RequestsFor(env.sim_port()), before);
  EXPECT_EQ(env.ServiceStderr().find("proxypass"), std::string::npos);
}

TEST(ConfigE2E, ProxyRefusingTheTunnelFailsWithoutReachingTheBackend) {
  // TLS makes the service ask the proxy for a tunnel with CONNECT, so the refusal comes before a
  // request can reach the simulator. Without TLS the proxy would get the request itself.
  SimAndService env({.demo = true, .tls = true});
  ASSERT_TRUE(env.ok()) << env.error();
  HttpProxy proxy("proxyuser", "proxypass");
  ASSERT_TRUE(proxy.ready());
  uiclient::UiClient ui = Ui(env);
  REQUIRE_LOGIN_ROUTE(ui);

  // No password: the proxy answers the CONNECT with 407, which the UI sees as 504.
  ASSERT_EQ(Do(ui, "POST", "/config/proxy", ProxyBody("http", proxy.port(), "proxyuser", "")).status, 204);
  // REQUIRE_LOGIN_ROUTE may have reached the backend before a proxy was set. The empty list below
  // proves something only when such requests are gone.
  env.sim().ClearRequests();
  EXPECT_EQ(Do(ui, "POST", "/login", Login(env)).status, 504);
  EXPECT_TRUE(env.sim().Requests("/auth/token").empty());

  // A wrong password fails the call as well, and nothing reaches the backend.
  ASSERT_EQ(Do(ui, "POST", "/config/proxy", ProxyBody("http", proxy.port(), "proxyuser", "wrong")).status, 204);
  uiclient::Answer a = Do(ui, "POST", "/login", Login(env));
  EXPECT_GE(a.status, 500);
  EXPECT_TRUE(env.sim().Requests("/auth/token").empty());

  ASSERT_EQ(Do(ui, "POST", "/config/proxy", ProxyBody("http", proxy.port(), "proxyuser", "proxypass")).status, 204);
  EXPECT_EQ(Do(ui, "POST", "/login", Login(env)).status, 200);
  EXPECT_GT(proxy.RequestsFor(env.sim_port()), 0u);
}

TEST(ConfigE2E, Socks5ProxyCarriesBackendCalls) {
  SimAndService env({.demo = true});
  ASSERT_TRUE(env.ok()) << env.error();
  SocksProxy socks("socksuser", "sockspass");
  ASSERT_TRUE(socks.ready());
  uiclient::UiClient ui = Ui(env);
  REQUIRE_LOGIN_ROUTE(ui);

  // Storing checks no credentials: the setting is taken with 204, and the wrong password shows
  // only at the next backend call.
  ASSERT_EQ(Do(ui, "POST", "/config/proxy", ProxyBody("socks5", socks.port(), "socksuser", "wrong")).status, 204);
  env.sim().ClearRequests();
  EXPECT_GE(Do(ui, "POST", "/login", Login(env)).status, 500) << "the server refuses the credentials";
  EXPECT_TRUE(env.sim().Requests("/auth/token").empty());

  ASSERT_EQ(Do(ui, "POST", "/config/proxy", ProxyBody("socks5", socks.port(), "socksuser", "sockspass")).status, 204);
  EXPECT_EQ(Do(ui, "POST", "/login", Login(env)).status, 200);
  socks.Stop();  // with the proxy gone, backend calls fail: they were going through it
  EXPECT_GE(Do(ui, "POST", "/login", Login(env)).status, 500);

  // Port 0 means no proxy, whatever the type says.
  ASSERT_EQ(Do(ui, "POST", "/config/proxy", ProxyBody("socks5", 0)).status, 204);
  // The SOCKS server is stopped by now, so a 200 can only come over a direct connection.
  EXPECT_EQ(Do(ui, "POST", "/login", Login(env)).status, 200);
}

TEST(ConfigE2E, NewProxyCancelsTheCallInFlight) {
  SimAndService env({.demo = true});
  ASSERT_TRUE(env.ok()) << env.error();
  SocksProxy socks("u", "p");
  ASSERT_TRUE(socks.ready());
  uiclient::UiClient ui = Ui(env);
  REQUIRE_LOGIN_ROUTE(ui);
  // A second client for the other thread. It takes over the keys, since registering anew would
  // make the first client's key stale and its requests fail.
  uiclient::UiClient other(ui.options());
  other.UseKeys(*ui.service_key(), *ui.ui_key());

  // The route check above may have reached /auth/token already; only the slow
  // call may count below.
  env.sim().ClearRequests();
  // The delay applies once, so the later logins are not held up. 20 s is below the client's 60 s,
  // so the slow call ends through the service's answer and not through the client's own time
  // limit.
  ASSERT_TRUE(env.sim().AddFault({{"path", "/auth/token"}, {"delay_ms", 20000}, {"times", 1}}));
  // slow is declared after env and other, so on an early return its destructor waits for the
  // thread while both still exist.
  auto slow = std::async(std::launch::async, [&] { return Do(other, "POST", "/login", Login(env)); });
  // Once the slow call has reached the simulator, store a new proxy.
  for (int i = 0; i < 500 && env.sim().Requests("/auth/token").empty(); ++i) std::this_thread::sleep_for(10ms);
  // The loop gives up after 500 * 10 ms, about 5 s. Storing the proxy before the call has arrived
  // would leave nothing in flight to cancel.
  ASSERT_FALSE(env.sim().Requests("/auth/token").empty());
  ASSERT_EQ(Do(ui, "POST", "/config/proxy", ProxyBody("socks5", socks.port(), "u", "p")).status, 204);
  EXPECT_EQ(slow.get().status, 504);

  EXPECT_EQ(Do(ui, "POST", "/login", Login(env)).status, 200);
  socks.Stop();
  EXPECT_GE(Do(ui, "POST", "/login", Login(env)).status, 500) << "later calls use the new proxy";
}

class ReportE2E : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. receiver_ is a member and so is set up
  // before a test starts the service.
  void SetUp() override {
    if (!receiver_.ok()) GTEST_SKIP() << "cannot listen on the receiver's fixed loopback address";
  }
  SimAndServiceOptions Options() {
    SimAndServiceOptions o;
    o.service_program = "quork-steward-report-test";
    o.start_service = false;
    return o;
  }
  // An error line: a proxy file that does not parse, read through the endpoint.
  void ProvokeError(SimAndService& env, uiclient::UiClient& ui) {
    WriteFile(DataFolder(env) / "proxy.config", "{broken");
    EXPECT_EQ(Do(ui, "GET", "/config/proxy").status, 500);
  }
  ReportReceiver receiver_{kReceiverHost, kReceiverPort};
};

TEST_F(ReportE2E, ErrorLinesAreReportedWithTheirParts) {
  SimAndService env(Options());
  ASSERT_TRUE(env.ok()) << env.error();
  ASSERT_TRUE(env.StartService()) << env.error();
  uiclient::UiClient ui = Ui(env);
  ProvokeError(env, ui);
  ASSERT_TRUE(receiver_.WaitFor(2));
  std::vector<ReportReceiver::Received> got = receiver_.All();
  ASSERT_EQ(got[0].parse_error, "");
  EXPECT_EQ(got[0].auth.find(fmt::format("sentry_key={}, sentry_secret={}", ReportReceiver::kPublicKey,
                                         ReportReceiver::kSecretKey)) != std::string::npos,
            true)
      << got[0].auth;
  // Points into got, which has to stay alive and unchanged while ev is used. When several reports
  // match, the last one wins.
  const nlohmann::json* last = nullptr;
  for (const auto& r : got) {
    std::string msg = r.event["message"].value("formatted", "");
    if (msg.starts_with("Error: Couldn't get config: ")) last = &r.event;
    std::string lower = r.body;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("authorization"), std::string::npos) << "no authorization header is reported";
  }
  ASSERT_NE(last, nullptr);
  const nlohmann::json& ev = *last;
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["server_name"], " ");
  EXPECT_EQ(ev["release"], std::string(build::Version()));
  EXPECT_EQ(ev["tags"]["service"], "Oqz");
  EXPECT_EQ(ev["tags"]["date"], std::string(build::Date()));
  EXPECT_EQ(ev["tags"]["path"], "/config/proxy");
  EXPECT_EQ(ev["tags"]["method"], "GET");
  EXPECT_EQ(ev["request"]["method"], "GET");
  EXPECT_EQ(ev["request"]["url"], "/config/proxy");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], ev["message"]["formatted"]);
  const nlohmann::json& frames = ev["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  // Frames run from the outermost call to the innermost, so the last one names the source file
  // where the error arose.
  EXPECT_TRUE(frames.back().value("filename", "").ends_with("config/service.cpp")) << frames.back().dump();

  // Switched off through the endpoint: nothing more is sent. Switched on
  // again, the next error arrives, and nothing came in between.
  ASSERT_EQ(Do(ui, "POST", "/config/errorreport", R"({"disable":true})").status, 204);
  // Taken once reporting is off, this count is the base for what follows. The error provoked next
  // must add nothing; the one after switching on again adds two and ends the wait. Had the first
  // been sent as well, the total would be count + 4.
  size_t count = receiver_.Count();
  ProvokeError(env, ui);
  ASSERT_EQ(Do(ui, "POST", "/config/errorreport", R"({"disable":false})").status, 204);
  ASSERT_EQ(Do(ui, "POST", "/config", "[1]").status, 400);  // a warning: never reported
  ProvokeError(env, ui);
  ASSERT_TRUE(receiver_.WaitFor(count + 2));
  EXPECT_EQ(receiver_.Count(), count + 2);
}

TEST_F(ReportE2E, ReportingOffAtStartStaysSilentUntilTheNextStart) {
  SimAndService env(Options());
  ASSERT_TRUE(env.ok()) << env.error();
  WriteFile(DataFolder(env) / "report.config", R"({"disable":true})");
  ASSERT_TRUE(env.StartService()) << env.error();
  uiclient::UiClient ui = Ui(env);
  ASSERT_EQ(Do(ui, "POST", "/config/errorreport", R"({"disable":false})").status, 204);
  ProvokeError(env, ui);
  ProvokeError(env, ui);
  // Stopped before the count is read, so that no report can still be on its way from a running
  // service.
  env.StopService();
  EXPECT_EQ(receiver_.Count(), 0u) << "switched on without a destination: reports are dropped";

  ASSERT_TRUE(env.StartService()) << env.error();  // the stored switch now says on
  // A restart publishes a new service key and forgets the registration, so the old client is of no
  // use for this run.
  uiclient::UiClient again = Ui(env);
  ProvokeError(env, again);
  EXPECT_TRUE(receiver_.WaitFor(2));
}

}  // namespace
}  // namespace quork::e2e
