/*
 * Drives the channel security end to end: a service with a fake clock and secret store is mounted
 * on a router, and the tests send requests through Router::Serve and check status, body and log
 * text. The fixture plays the UI's side as well: it signs with the service's public key, registers
 * a UI key, seals bodies and opens answers. Routes on the root group need a signature and a
 * registered UI key, while the session group needs the signature alone, since registration happens
 * there. Both sides share one fixed time, so signatures do not age during a test.
 */
#include "channel/security_service.h"

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel/hmac.h"
#include "frame/log.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace quork::channel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Collects the log text for as long as it lives. The sink holds a pointer to this object, so the
// destructor must put an empty sink back before the members go away. Lines are appended without a
// separator, which is enough for substring checks.
class ServiceLogCapture {
 public:
  ServiceLogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      all_ += line;
    });
  }
  ~ServiceLogCapture() { log::SetSink({}); }
  std::string All() {
    std::lock_guard lock(mu_);
    return all_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }

 private:
  std::mutex mu_;
  std::string all_;
};

// Keeps stored secrets in memory, so a test can read what the service published. Storing works;
// Get and Delete answer with an error.
class FakeSecrets : public SecretProvider {
 public:
  Status Set(std::string_view service, std::string_view user, std::string_view secret,
             const std::vector<std::string>& apps) override {
    if (fail) return std::unexpected(Error("disk full").Wrap("cannot set secret"));
    entries[platform::CredName(service, user)] = std::string(secret);
    trusted = apps;
    return {};
  }
  Result<std::string> Get(std::string_view, std::string_view) override { return std::unexpected(Error("unused")); }
  Status Delete(std::string_view, std::string_view) override { return std::unexpected(Error("unused")); }

  bool fail = false;
  std::map<std::string, std::string> entries;
  std::vector<std::string> trusted;
};

// The service mounted on a real router as start-up mounts it, with routes of
// its own for the tests; requests go through Router::Serve.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() : service_(env_, secrets_) {
    env_.SetNow(now_);
    router_.SetRequestLog([](std::string_view) {});
    EXPECT_TRUE(service_.Init());
    auto& session = router_.Group("/session");
    auto& root = router_.Group("/");
    session.Use([](http::Ctx&) {});
    MountChannelSecurity(service_, session, root);
    session.GET("ping", [](http::Ctx& c) { c.Data(200, "text/plain", "pong"); });
    root.POST("echo", [this](http::Ctx& c) {
      handler_ran_ = true;
      c.JSON(200, nlohmann::json{{"got", c.request().body}});
    });
    root.GET("hello", [this](http::Ctx& c) {
      handler_ran_ = true;
      seen_body_ = c.request().body;
      c.JSON(200, nlohmann::json{{"hello", "world"}});
    });
    root.POST("nocontent", [](http::Ctx& c) { c.Status(204); });
    root.POST("refuse", [](http::Ctx& c) {
      c.JSON(400, nlohmann::json{{"Code", 1000}});
      c.Abort();
    });
  }

  // Builds a request signed at now_, with the service's current public key unless another key is
  // given. A test that needs a different date has to build its request itself.
  http::Request Signed(std::string method, std::string target, std::string body = "",
                       const KeyBytes* key = nullptr) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.headers.emplace("Content-Type", "application/json");
    for (auto& [k, v] : SignatureHeaders(req.method, req.target, {}, key ? *key : service_.public_key(), now_)) {
      req.headers.emplace(k, v);
    }
    return req;
  }

  http::Response Register(const std::string& body) {
    return router_.Serve(Signed("POST", "/session/register", body));
  }
  // Registers a new UI key pair and returns it, so the caller can seal and open with its secret
  // half. A later registration replaces the earlier one, so after a second call the first pair no
  // longer works.
  BoxKey RegisterFreshUi() {
    BoxKey ui = CreateKey().value();
    auto res = Register(nlohmann::json{{"pub", GetPublicKeyString(ui)}}.dump());
    EXPECT_EQ(res.status, 200);
    return ui;
  }
  std::string Seal(std::string_view plain, const BoxKey& ui) {
    return HexEncode(Encrypt(plain, service_.public_key(), ui.sk).value());
  }
  // The reverse of Seal, for answers. Failures come back as marker texts instead of ending the
  // test, so the comparison at the caller fails and shows which step went wrong.
  std::string Open(const std::string& hex, const BoxKey& ui) {
    auto raw = HexDecode(hex);
    if (!raw) return "<not hex>";
    auto plain = Decrypt(*raw, service_.public_key(), ui.sk);
    return plain ? *plain : "<does not open>";
  }

  Time now_ = Time::FromUnix(1700000000, 123000000);
  quork::testing::FakeEnv env_;
  FakeSecrets secrets_;
  Service service_;
  http::Router router_;
  // Set by echo and hello, not by ping, so it stays false in a test that sends a successful ping.
  std::atomic<bool> handler_ran_{false};
  // Starts with a marker, so an empty string afterwards proves that hello ran and saw an empty
  // body.
  std::string seen_body_ = "<unset>";
  // Declared last, so it is destroyed first; the constructor's body runs after it exists, so lines
  // logged during Init are captured too.
  ServiceLogCapture logs_;
};

TEST_F(ChannelTest, InitPublishesTheFreshPublicKey) {
  // A copy, because the second Init below overwrites the map's entry. The key is 32 bytes, hence
  // 64 hex digits.
  const std::string published = secrets_.entries.at("Quork background service/Quork");
  EXPECT_EQ(published, HexEncode(service_.public_key()));
  EXPECT_EQ(published.size(), 64u);
  EXPECT_EQ(secrets_.trusted.size(), 1u);

  // Every start makes a new pair and overwrites the entry.
  Service second(env_, secrets_);
  ASSERT_TRUE(second.Init());
  EXPECT_NE(secrets_.entries.at("Quork background service/Quork"), published);
}

TEST_F(ChannelTest, SignatureIsCheckedOnBothGroups) {
  const KeyBytes stale = CreateKey().value().pk;  // the key of an earlier run
  struct Case {
    const char* name;
    http::Request req;
    int want;
  } cases[] = {
      {"session group, signed", Signed("GET", "/session/ping"), 200},
      {"session group, earlier run's key", Signed("GET", "/session/ping", "", &stale), 401},
      {"root group, earlier run's key", Signed("GET", "/hello", "", &stale), 401},
      {"unsigned registration", http::Request{.method = "POST", .target = "/session/register"}, 401},
  };
  for (auto& c : cases) {
    http::Response res = router_.Serve(c.req);
    EXPECT_EQ(res.status, c.want) << c.name;
    if (c.want == 401) {
      EXPECT_EQ(res.body, "") << c.name;
    }
  }
  // The one accepted request goes to ping, which leaves the flag alone; a true flag would mean a
  // refused request got to hello.
  EXPECT_FALSE(handler_ran_);
}

TEST_F(ChannelTest, DateWindowIsAppliedWithTheServiceClock) {
  auto at = [&](int64_t offset) {
    http::Request req;
    req.method = "GET";
    req.target = "/session/ping";
    // Signed at now+offset, sent at now.
    const Time then = Time::FromUnix(now_.UnixSeconds() + offset, now_.Nanos());
    for (auto& [k, v] : SignatureHeaders("GET", "/session/ping", {}, service_.public_key(), then)) {
      req.headers.emplace(k, v);
    }
    return router_.Serve(req).status;
  };
  // The date carries whole seconds; the clock's fraction makes -30 s lie just
  // outside, so the inclusive bound is met at -29 s + fraction here and
  // exactly in IsDateNowTest.
  EXPECT_EQ(at(-29), 200);
  EXPECT_EQ(at(-31), 401);
  // Ahead of the clock the fraction works the other way: a date of now + 30 whole seconds is
  // 29.877 s away and passes, while + 31 is 30.877 s away and fails.
  EXPECT_EQ(at(30), 200);
  EXPECT_EQ(at(31), 401);
  EXPECT_THAT(logs_.All(), HasSubstr("Authorization FAILED: Date of request is invalid"));
}

TEST_F(ChannelTest, RegistrationAnswers) {
  // A real key in hex is 64 digits. The length cases are made from it: 63 digits cannot form whole
  // bytes, 62 are 31 bytes and 66 are 33 bytes, so they fail although the digits are valid hex.
  const std::string good = GetPublicKeyString(CreateKey().value());
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string body;
    int want;
    // Text expected in the log; empty means the log is not checked. A trailing quote in it pins
    // the end of the logged message, so nothing may follow the reason.
    std::string log;
  } cases[] = {
      {"64 hex digits", nlohmann::json{{"pub", good}}.dump(), 200, ""},
      {"upper-case hex", nlohmann::json{{"pub", upper}}.dump(), 200, ""},
      {"member name in other letter case", nlohmann::json{{"Pub", good}}.dump(), 200, ""},
      {"empty body", "", 400, "Cannot read request: "},
      {"not JSON", "pub=1", 400, "Cannot read request: invalid JSON: syntax error at byte 1\""},
      {"array", "[1]", 400, "Cannot read request: json: cannot unmarshal array into RegisterSessionRequest\""},
      {"pub not a text", R"({"PUB":5})", 400,
       "Cannot read request: json: cannot unmarshal number into RegisterSessionRequest.pub of type string\""},
      {"pub a list", R"({"pub":["ab"]})", 400,
       "Cannot read request: json: cannot unmarshal array into RegisterSessionRequest.pub of type string\""},
      {"no pub", "{}", 400, "Pub is mandatory: "},
      {"null", "null", 400, "Pub is mandatory: "},
      {"empty pub", R"({"pub":""})", 400, "Pub is mandatory: "},
      {"not hex", R"({"pub":"zz"})", 400, "Cannot create pk from request: cannot decode secret: "},
      {"odd length", nlohmann::json{{"pub", good.substr(1)}}.dump(), 400, "Cannot create pk from request: "},
      {"too short", nlohmann::json{{"pub", good.substr(2)}}.dump(), 400, "Cannot create pk from request: "},
      {"too long", nlohmann::json{{"pub", good + "00"}}.dump(), 400, "Cannot create pk from request: "},
      {"low-order key", nlohmann::json{{"pub", std::string(64, '0')}}.dump(), 400, "Cannot create pk from request: "},
  };
  for (const auto& c : cases) {
    // Without this, a line from an earlier case could satisfy the check.
    logs_.Clear();
    http::Response res = Register(c.body);
    EXPECT_EQ(res.status, c.want) << c.name;
    EXPECT_EQ(res.body, "") << c.name;
    if (!c.log.empty()) {
      EXPECT_THAT(logs_.All(), HasSubstr(c.log)) << c.name;
    }
  }
}

TEST_F(ChannelTest, BeforeRegistrationTheRootGroupAnswers401) {
  http::Response res = router_.Serve(Signed("GET", "/hello"));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(handler_ran_);
  EXPECT_THAT(logs_.All(), HasSubstr("service not registered: user is not authorized"));
}

TEST_F(ChannelTest, BodiesAreOpenedAndAnswersSealed) {
  BoxKey ui = RegisterFreshUi();
  http::Response res = router_.Serve(Signed("POST", "/echo", Seal(R"({"a":1})", ui)));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(nlohmann::json::parse(Open(res.body, ui)), (nlohmann::json{{"got", R"({"a":1})"}}));
  EXPECT_EQ(res.headers.find("Content-Type")->second.substr(0, 16), "application/json");
  // Each sealed byte is two hex digits, and 40 bytes of nonce and authenticator are added: the
  // 19-byte answer {"got":"{\"a\":1}"} becomes 2 * 59 = 118 digits.
  EXPECT_EQ(res.body.size(), 2 * (40 + Open(res.body, ui).size()));

  // A GET without body reaches its handler unchanged; two answers differ.
  http::Response first = router_.Serve(Signed("GET", "/hello"));
  EXPECT_EQ(seen_body_, "");
  http::Response second = router_.Serve(Signed("GET", "/hello"));
  EXPECT_EQ(Open(first.body, ui), R"({"hello":"world"})");
  EXPECT_EQ(Open(second.body, ui), R"({"hello":"world"})");
  EXPECT_NE(first.body, second.body);

  // Error answers with a body are sealed too; an empty answer stays empty.
  http::Response refused = router_.Serve(Signed("POST", "/refuse", Seal("{}", ui)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Open(refused.body, ui), R"({"Code":1000})");
  http::Response empty = router_.Serve(Signed("POST", "/nocontent", Seal("{}", ui)));
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
}

TEST_F(ChannelTest, BadBodiesNeverReachTheHandler) {
  BoxKey first = RegisterFreshUi();
  BoxKey current = RegisterFreshUi();  // replaces the first registration
  BoxKey stranger = CreateKey().value();
  std::string for_another_service = HexEncode(Encrypt("{}", CreateKey().value().pk, current.sk).value());
  // Bodies that are valid hex but do not open give 400 after a second attempt; text that is not
  // hex fails earlier, with 500.
  const char* kRetry = "Cannot decrypt body: cannot decrypt message, trying to decrypt again with new key";
  struct Case {
    const char* name;
    std::string body;
    int want;
    std::vector<std::string> logs;
  } cases[] = {
      {"odd number of hex digits", Seal("{}", current).substr(1), 500, {"No valid hex string"}},
      {"not hex", "zz" + Seal("{}", current), 500, {"No valid hex string"}},
      {"shorter than a nonce", std::string(20, 'a'), 400, {kRetry, "Cannot decrypt in retry: cannot decrypt message"}},
      {"sealed for the replaced key", Seal("{}", first), 400, {kRetry, "Cannot decrypt in retry"}},
      {"sealed by a stranger", Seal("{}", stranger), 400, {kRetry, "Cannot decrypt in retry"}},
      {"sealed for another service", for_another_service, 400, {"Cannot decrypt in retry"}},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    http::Response res = router_.Serve(Signed("POST", "/echo", c.body));
    EXPECT_EQ(res.status, c.want) << c.name;
    EXPECT_EQ(res.body, "") << c.name;
    for (const auto& l : c.logs) EXPECT_THAT(logs_.All(), HasSubstr(l)) << c.name;
  }
  EXPECT_FALSE(handler_ran_);
}

TEST_F(ChannelTest, BodyIsCutAfterFiveMegabytes) {
  BoxKey ui = RegisterFreshUi();
  // nonce + authenticator are 40 bytes, 80 hex digits.
  const size_t fits = kFiveMegabyte / 2 - 40;
  http::Response at_limit = router_.Serve(Signed("POST", "/echo", Seal(std::string(fits, 'x'), ui)));
  EXPECT_EQ(at_limit.status, 200);
  http::Response over = router_.Serve(Signed("POST", "/echo", Seal(std::string(fits + 1, 'x'), ui)));
  // 400 and not 500: the cut text is still valid hex but has lost its end, so it fails to open.
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "");
}

}  // namespace
}  // namespace quork::channel
