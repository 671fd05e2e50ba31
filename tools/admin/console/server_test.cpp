// The console's rules against pages of other sites, with plain HTTP over
// loopback against the real server: launch token, cookie, header, content
// type, Host, Origin, and the headers every answer carries. The service
// behind it is not running, which the API reports as such.
#include "admin/console/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "admin/console/api.h"
#include "frame/path.h"
#include "frame/secret.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace quork::admin::console {
namespace {

// Gives each test a fresh server with an unspent token, run on its own thread while the test acts
// as the client through Request.
class ConsoleServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uiclient::Options options;
    options.port = 1;  // nothing listens there
    options.credentials_dir = dir_.path();
    link_ = std::make_unique<ServiceLink>(options);
    api_ = std::make_unique<Api>(*link_);
    server_ = std::make_unique<Server>(*api_);
    // Listening comes before the thread starts, so the port is known to Host and Token, and a
    // connection made before Run accepts it waits in the socket's queue.
    ASSERT_TRUE(server_->Listen(0).has_value());
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    // Stop makes Run return, which lets join finish. Destroying a thread that is still joinable
    // would end the whole process.
    server_->Stop();
    thread_.join();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string Token() const {
    const std::string address = server_->LaunchAddress();
    // "token=" has six characters. Once the token is spent nothing follows them, and the result is
    // empty.
    return address.substr(address.find("token=") + 6);
  }

  // `head` must end with a line break but not with the blank line, which is added here after the
  // last headers. Content-Length is sent only with a body, so a case can have a type without a
  // body or a body without a type. On a failed read a default answer is returned and the test goes
  // on with its checks.
  testing::RawAnswer Request(const std::string& head, const std::string& body = "") {
    testing::RawConnection c(server_->port());
    EXPECT_TRUE(c.connected());
    std::string request = head;
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    EXPECT_TRUE(c.Send(request));
    auto answer = c.Read();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(testing::RawAnswer{});
  }

  // Launches once and returns the session cookie's value.
  std::string Launch() {
    auto answer = Request("GET /launch?token=" + Token() + " HTTP/1.1\r\nHost: " + Host() + "\r\n");
    EXPECT_EQ(answer.status, 303);
    const size_t at = answer.head.find("quork_console=");
    EXPECT_NE(at, std::string::npos);
    // "quork_console=" has 14 characters, and the value is 32 random bytes as 64 hex digits. The
    // launch spends the token, so a test can call this once.
    return answer.head.substr(at + 14, 64);
  }

  // Members are destroyed in reverse order: the server goes before the Api it refers to, and the
  // Api before the link.
  testing::TempDir dir_;
  std::unique_ptr<ServiceLink> link_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ConsoleServerTest, LaunchTokenIsSpentOnFirstUseAndGivesAStrictCookie) {
  const std::string token = Token();
  EXPECT_EQ(token.size(), 64u);  // 256 bits
  const std::string host = "Host: " + Host() + "\r\n";
  // Wrong and missing tokens are refused and spend nothing.
  EXPECT_EQ(Request("GET /launch?token=" + std::string(64, '0') + " HTTP/1.1\r\n" + host).status, 403);
  // An absent parameter reads as empty, which differs in size from the token and is refused like a
  // wrong one.
  EXPECT_EQ(Request("GET /launch HTTP/1.1\r\n" + host).status, 403);
  // The first 63 of 64 digits are right, so this shows that a matching prefix is not enough.
  EXPECT_EQ(Request("GET /launch?token=" + token.substr(0, 63) + " HTTP/1.1\r\n" + host).status, 403);

  auto first = Request("GET /launch?token=" + token + " HTTP/1.1\r\n" + host);
  EXPECT_EQ(first.status, 303);
  EXPECT_NE(first.head.find("Location: /\r\n"), std::string::npos);
  EXPECT_NE(first.head.find("; HttpOnly; SameSite=Strict; Path=/\r\n"), std::string::npos);
  // Without a Domain attribute the browser sends the cookie back only to the exact host that set
  // it.
  EXPECT_EQ(first.head.find("Domain"), std::string::npos);

  auto again = Request("GET /launch?token=" + token + " HTTP/1.1\r\n" + host);
  EXPECT_EQ(again.status, 403);
  // A refused launch must not hand out a cookie, or a spent address would still open a session.
  EXPECT_EQ(again.head.find("Set-Cookie"), std::string::npos);
  // The address printed now holds no usable token.
  EXPECT_EQ(Token(), "");
}

// The cases alter a request that passes, mostly in one place, so that a wrong status points to one
// rule. The order of the checks matters for what is expected: Host and Origin come first, then the
// cookie, the console's header and the content type.
TEST_F(ConsoleServerTest, ApiRequestsPassOnlyWithCookieHeaderJsonHostAndOwnOrigin) {
  const std::string cookie = Launch();
  const std::string host = Host();
  const std::string good_cookie = "Cookie: quork_console=" + cookie + "\r\n";
  const std::string header = "X-Quork-Console: 1\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string body;
    int status;
  };
  const std::string port = std::to_string(server_->port());
  // A 503 here means success for the checks: the request got through to the Api, which could not
  // reach the service. The form post carries a good cookie and header so that it gets as far as
  // the type check and 415. The preflight has the right Host and fails on its Origin, before the
  // missing cookie could give 401.
  const Case cases[] = {
      {"everything right", "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\n" + good_cookie + header, "", 200},
      {"localhost as host", "GET /api/status HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + good_cookie + header, "",
       200},
      {"own origin", "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n" +
                         good_cookie + header, "", 200},
      {"no cookie", "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\n" + header, "", 401},
      {"wrong cookie", "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nCookie: quork_console=" +
                           std::string(64, 'a') + "\r\n" + header, "", 401},
      {"no header", "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\n" + good_cookie, "", 403},
      {"header not 1", "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\n" + good_cookie + "X-Quork-Console: 0\r\n",
       "", 403},
      {"a form post", "POST /api/logout HTTP/1.1\r\nHost: " + host + "\r\n" + good_cookie + header +
                          "Content-Type: application/x-www-form-urlencoded\r\n", "a=1", 415},
      {"text body", "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\n" + good_cookie + header +
                        "Content-Type: text/plain\r\n", "{}", 415},
      {"body without type", "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\n" + good_cookie + header, "{}", 415},
      {"json body", "POST /api/logout HTTP/1.1\r\nHost: " + host + "\r\n" + good_cookie + header + json, "{}", 503},
      {"foreign host (rebinding)", "GET /api/status HTTP/1.1\r\nHost: evil.example:" + port + "\r\n" + good_cookie +
                                       header, "", 403},
      {"host on another port", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + good_cookie + header, "", 403},
      {"no host", "GET /api/status HTTP/1.1\r\n" + good_cookie + header, "", 403},
      {"foreign origin", "POST /api/logout HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example\r\n" +
                             good_cookie + header + json, "{}", 403},
      {"null origin", "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nOrigin: null\r\n" + good_cookie + header, "",
       403},
      {"a page on a foreign host", "GET / HTTP/1.1\r\nHost: evil.example\r\n", "", 403},
      {"the page itself", "GET / HTTP/1.1\r\nHost: " + host + "\r\n", "", 200},
      {"no such file", "GET /secret.txt HTTP/1.1\r\nHost: " + host + "\r\n", "", 404},
      {"no such call", "GET /api/raw HTTP/1.1\r\nHost: " + host + "\r\n" + good_cookie + header, "", 404},
      {"a preflight", "OPTIONS /api/logout HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example\r\n"
                      "Access-Control-Request-Method: POST\r\n", "", 403},
  };
  for (const Case& c : cases) {
    auto answer = Request(c.head, c.body);
    EXPECT_EQ(answer.status, c.status) << c.what;
    // Every answer: the page's own sources only, not framed, no sniffing, no referrer; never CORS.
    EXPECT_NE(answer.head.find("Content-Security-Policy: default-src 'self'; script-src 'self';"), std::string::npos)
        << c.what;
    EXPECT_NE(answer.head.find("frame-ancestors 'none'"), std::string::npos) << c.what;
    EXPECT_NE(answer.head.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.what;
    EXPECT_NE(answer.head.find("Referrer-Policy: no-referrer"), std::string::npos) << c.what;
    // The shared prefix covers every CORS response header at once, Access-Control-Allow-Origin
    // among them.
    EXPECT_EQ(answer.head.find("Access-Control-"), std::string::npos) << c.what;
    // The leading space ties the match to the path in the request line. 403 is left out because a
    // refusal for Host or Origin happens in Route, before ApiAllowed sets no-store; the 401 and
    // 415 answers are checked.
    if (c.head.find(" /api/") != std::string::npos && c.status != 403) {
      EXPECT_NE(answer.head.find("Cache-Control: no-store"), std::string::npos) << c.what;
    }
  }
  // A stopped service is told apart from a logged-out session.
  auto status = Request("GET /api/status HTTP/1.1\r\nHost: " + host + "\r\n" + good_cookie + header);
  // The status call itself answers 200 and tells of the unreachable service in its body.
  EXPECT_EQ(nlohmann::json::parse(status.body),
            (nlohmann::json{{"service", "down"}, {"loggedIn", false}, {"user", nullptr}}));
}


// Every call that carries a password or passphrase holds it as a secret only
// while it is sent: once answered (an export: once its run has ended) no
// secret of it is left, whatever the answer.
TEST_F(ConsoleServerTest, CallsCarryingSecretsLeaveNoneHeldOnceAnswered) {
  const std::string cookie = Launch();
  // The braces take the call's name later. The text is put together at run time, so fmt::runtime
  // is needed where it is used as a format.
  const std::string head = "POST /api/{} HTTP/1.1\r\nHost: " + Host() + "\r\nCookie: quork_console=" + cookie +
                           "\r\nX-Quork-Console: 1\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* call;
    nlohmann::json body;
    int status;
  };
  // The calls that need the service end in 503, so they test the failure path. The export is
  // accepted with 202 because its run goes on in a thread of its own after the answer.
  const Case cases[] = {
      {"login", {{"username", "ann@example.com"}, {"password", "correct horse"}}, 503},
      {"key-backup", {{"passphrase", "battery staple"}}, 503},
      {"teams/create", {{"name", "Ops"}, {"passphrase", "battery staple"}}, 503},
      {"members/archive", {{"teamID", "t1"}, {"userID", "u1"}, {"password", "correct horse"}}, 503},
      {"settings/proxy", {{"type", "http"}, {"host", "proxy"}, {"port", 3128}, {"password", "proxy pw"}}, 503},
      {"settings/proxy", {{"type", "http"}, {"host", "proxy"}, {"port", 3128}}, 503},  // the stored one kept
      {"export", {{"teamID", "t1"}, {"path", PathText(dir_.path())}, {"passphrase", "battery staple"}}, 202},
  };
  // Taken after the launch, when the token has been cleared and the cookie made. Taken earlier,
  // the count would not be the level that the calls must return to.
  const int64_t held = Secret::HeldForTest();  // the session cookie
  for (const Case& c : cases) {
    auto answer = Request(fmt::format(fmt::runtime(head), c.call), c.body.dump());
    EXPECT_EQ(answer.status, c.status) << c.call;
    // The run holds the passphrase beyond the answer, so counting before it ends would find one
    // secret too many.
    if (std::string_view(c.call) == "export") {
      // The run fails at once (no service) and ends; bounded wait.
      auto running = [&] {
        const std::string state_head = "GET /api/export HTTP/1.1\r\nHost: " + Host() +
                                       "\r\nCookie: quork_console=" + cookie + "\r\nX-Quork-Console: 1\r\n";
        // A state without "running" counts as still running, so the wait can't end early on an
        // unexpected object.
        return nlohmann::json::parse(Request(state_head).body, nullptr, false).value("running", true);
      };
      // At most 200 sleeps of 10 ms, about 2 s besides the requests. The check below asks once
      // more, so a run that never ends fails the test instead of hanging it.
      for (int i = 0; i < 200 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(running());
    }
    // httplib writes an answer after its handler has returned, so the handler's local secrets are
    // gone by the time the client has read it. Comparing after each call names the one that left a
    // secret behind.
    EXPECT_EQ(Secret::HeldForTest(), held) << c.call;
  }
}

}  // namespace
}  // namespace quork::admin::console
