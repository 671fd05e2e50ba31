/*
 * Sends requests through a router to the configuration service and checks the HTTP answer, the
 * file left in the data folder, and the log text. The fixture builds the service over a fake
 * environment, whose default client shows which proxy was applied. Call empties the captured log
 * text before it serves a request, and the log checks depend on that. The start-up functions have
 * no route, so their tests call them directly, after a dummy request that empties the log text.
 */
#include "config/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "frame/log.h"
#include "support/temp_dir.h"
#include "support/files.h"
#include "support/fake_env.h"

namespace quork::config {
namespace {

class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_ += line;
    });
    service_ = NewFileSystemService([this](std::string_view name) { return env_.DataFile(name); },
                                    platform::DataProtection(tmp_.path() / "creds"), client_);
    service_->ExportEndpoints(router_.Group("/"));
  }
  void TearDown() override {
    // The sink captures this, so it is detached before the fixture's members are destroyed.
    // Reporting is switched off because some tests leave it on, and that state outlives the
    // fixture.
    log::SetSink({});
    log::SentryDisable();
  }

  std::filesystem::path data() const { return env_.DataFolder(); }
  http::Response Call(std::string method, std::string path, std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(path);
    r.body = std::move(body);
    {
      // Emptied before serving, so that Lines and Logged then see what this request logged. The
      // lock must be released before Serve, since the sink takes the same mutex for a line logged
      // while serving.
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    return router_.Serve(std::move(r));
  }
  std::string File(std::string_view name) const { return quork::testing::ReadFile(data() / name); }
  void Write(std::string_view name, std::string_view content) {
    std::filesystem::create_directories(data());
    std::ofstream(data() / name, std::ios::binary) << content;
  }
  std::string Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The pattern has no closing quote after the message, so msg matches as a prefix: "Cannot bind
  // request: " finds the line whatever reason follows.
  bool Logged(std::string_view level, std::string_view msg) {
    std::string line = fmt::format(R"("level":"{}","msg":"{})", level, msg);
    return Lines().find(line) != std::string::npos;
  }

  quork::testing::TempDir tmp_;
  quork::testing::FakeEnv env_;  // the data folder, and the default client a proxy goes to
  // Bound to an object that env_ provides, so it must stay declared after env_. The service holds
  // the same reference and is declared later still, so it is destroyed first.
  backend::DefaultClient& client_ = env_.DefaultClient();
  http::Router router_;
  std::unique_ptr<Service> service_;
  std::mutex mu_;
  std::string lines_;
};

// A missing file is answered with 204 and a warning, not an error. After a POST the file holds the
// body byte for byte, while GET parses it and writes it out again with sorted members.
TEST_F(ConfigServiceTest, AppConfigIsStoredAsSentAndAnsweredSorted) {
  http::Response r = Call("GET", "/config");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(Logged("warning", "Couldn't find config: not found")) << Lines();

  const std::string sent = R"({"b":1,"a":{"x":true}})";
  EXPECT_EQ(Call("POST", "/config", sent).status, 204);
  EXPECT_EQ(File("app.config"), sent);
  r = Call("GET", "/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"a":{"x":true},"b":1})");

  struct Case {
    std::string sent, answered;
  };
  // Numbers pass through a double on the way out. 12345678901234567890 has more digits than a
  // double holds, so it comes back as 17 digits and three zeros, and 1.50 loses its last zero. The
  // file still has the digits as sent.
  const Case cases[] = {
      {R"({"n":1.50,"big":12345678901234567890,"e":1e21,"small":0.0000001,"neg":-2.5e-3})",
       R"({"big":12345678901234567000,"e":1e+21,"n":1.5,"neg":-0.0025,"small":1e-7})"},
      {R"({"html":"<a&b>","list":[3,"x",null,false]})", R"({"html":"\u003ca\u0026b\u003e","list":[3,"x",null,false]})"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call("POST", "/config", c.sent).status, 204);
    EXPECT_EQ(File("app.config"), c.sent);
    r = Call("GET", "/config");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answered);
  }
}

TEST_F(ConfigServiceTest, AppConfigRefusesWhatIsNoObject) {
  ASSERT_EQ(Call("POST", "/config", R"({"keep":1})").status, 204);
  std::string deep;  // 100,000 levels, then a member beside the outer one
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  // After 99,999 closing braces the outermost object is still open, so b becomes its second member
  // and the text is well-formed. Its depth is what gets it refused, as the 128-level message below
  // shows.
  deep += "1" + std::string(99999, '}') + R"(,"b":2})";
  for (const std::string& body : std::vector<std::string>{"[1,2]", "3", R"("text")", "", "{\"a\":", "{} {}", deep}) {
    http::Response r = Call("POST", "/config", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"("config is not valid json")");
    EXPECT_TRUE(Logged("warning", "Config is not valid JSON")) << Lines();
  }
  // Seven refusals later the first object is still there: a body is checked before the file is
  // touched.
  EXPECT_EQ(File("app.config"), R"({"keep":1})");

  // Reading checks the content again. A file that is no object, is broken or is nested too deeply
  // gives 500 and an error line, where a POST gives 400 and a warning.
  Write("app.config", "[1]");
  http::Response r = Call("GET", "/config");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(Logged("error", "Couldn't unmarshal config: json: cannot unmarshal array")) << Lines();
  Write("app.config", "{broken");
  EXPECT_EQ(Call("GET", "/config").status, 500);
  EXPECT_TRUE(Logged("error", "Couldn't unmarshal config: ")) << Lines();
  Write("app.config", deep);  // written by hand (or by an older version)
  EXPECT_EQ(Call("GET", "/config").status, 500);
  EXPECT_TRUE(Logged("error", "Couldn't unmarshal config: invalid JSON: nesting deeper than 128 levels")) << Lines();
}

// Follows a password through its forms: sealed in the file, plain in the transport, and plain in
// the answer to GET. Members are written in the record's own order, whatever order was sent, and
// an absent username or password is left out rather than written empty.
TEST_F(ConfigServiceTest, ProxyIsStoredWithItsPasswordProtectedAndApplied) {
  http::Response r = Call("POST", "/config/proxy", R"({"type":"http","host":"proxy.local","port":3128})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(File("proxy.config"), R"({"host":"proxy.local","port":3128,"type":"http"})");
  EXPECT_EQ(client_.Current().transport->proxy().type, backend::ProxySettings::Type::kHttp);
  EXPECT_EQ(client_.Current().transport->proxy().host, "proxy.local");
  r = Call("GET", "/config/proxy");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"host":"proxy.local","port":3128,"type":"http"})");

  const std::string with_password =
      R"({"username":"admin","password":"Pa55:word","host":"socks.local","port":1080,"type":"socks5"})";
  EXPECT_EQ(Call("POST", "/config/proxy", with_password).status, 204);
  std::string stored = File("proxy.config");
  EXPECT_EQ(stored.find("Pa55:word"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("password":")" + std::string(platform::kProtectedPrefix)), std::string::npos) << stored;
  EXPECT_EQ(client_.Current().transport->proxy().password, "Pa55:word");
  r = Call("GET", "/config/proxy");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, with_password);
  EXPECT_EQ(Lines().find("Pa55"), std::string::npos);

  // A readable password written by hand or by an older version is still taken.
  Write("proxy.config", R"({"username":"admin","password":"legacy","host":"h","port":1,"type":"http"})");
  r = Call("GET", "/config/proxy");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"username":"admin","password":"legacy","host":"h","port":1,"type":"http"})");
}

// Storing and applying are separate steps. The answer is 204 and the file has the new record even
// though applying it fails, and the transport keeps the host "before". Type names are
// case-sensitive, so HTTP is unsupported.
TEST_F(ConfigServiceTest, UnsupportedProxyTypeIsStoredButNotApplied) {
  ASSERT_EQ(Call("POST", "/config/proxy", R"({"type":"socks5","host":"before","port":1080})").status, 204);
  for (std::string type : {"https", "HTTP", ""}) {
    http::Response r = Call("POST", "/config/proxy", R"({"type":")" + type + R"(","host":"after","port":3128})");
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(Logged("error", "cannot setup proxy connection: unsupported proxy type")) << Lines();
    EXPECT_NE(File("proxy.config").find("after"), std::string::npos);
    EXPECT_EQ(client_.Current().transport->proxy().host, "before");
  }
}

// Covers wrong types, a port beyond 32 bits, text that is no object, excessive nesting, and hosts
// with control characters. The raw strings leave the escapes to the JSON parser, so a host has to
// be checked after decoding.
TEST_F(ConfigServiceTest, MalformedProxyBodiesAreRefused) {
  for (const std::string& body : std::vector<std::string>{R"({"port":"3128"})", R"({"host":7})", R"({"port":1.5})", R"({"port":99999999999})",
                           "[]", "null", "", "{", R"({"host":"proxy.local\r\nX-Injected: 1","port":3128,"type":"http"})",
                           R"({"host":"a\u001b[2Jb","port":1,"type":"socks5"})", R"({"host":"a\u0085b","port":1})",
                           R"({"host":"a\u007f","port":1})", R"({"host":"h","port":1,"x":)" + std::string(200, '[')}) {
    http::Response r = Call("POST", "/config/proxy", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(Logged("warning", "Cannot bind request: ")) << Lines();
  }
  EXPECT_FALSE(std::filesystem::exists(data() / "proxy.config"));
}

// One failure is logged by two layers: first by ProvideProxyConfig when parsing fails, then by the
// handler that gets the error back.
TEST_F(ConfigServiceTest, BrokenProxyFileAnswers500AfterTwoErrorLines) {
  Write("proxy.config", R"({"host":"h",)");
  http::Response r = Call("GET", "/config/proxy");
  EXPECT_EQ(r.status, 500);
  std::string lines = Lines();
  size_t first = lines.find(R"("level":"error","msg":"config cannot be unmarshalled: )");
  size_t second = lines.find(R"("level":"error","msg":"Couldn't get config: )");
  ASSERT_NE(first, std::string::npos) << lines;
  ASSERT_NE(second, std::string::npos) << lines;
  EXPECT_LT(first, second);
  EXPECT_EQ(Call("GET", "/config/errorreport").status, 204);
}

TEST_F(ConfigServiceTest, ErrorReportSwitchIsStoredAndTakesEffectAtOnce) {
  const std::string required =
      "Key: 'ErrorReportConfig.Disable' Error:Field validation for 'Disable' failed on the 'required' tag";
  // An absent member and an explicit null both count as missing, so the switch has to be stated.
  // Member names match in any case: DISABLE reaches the same field and fails on its type, not as
  // missing.
  const std::pair<std::string, std::string> refused[] = {
      {"{}", required},
      {R"({"disable":null})", required},
      {R"({"disable":"true"})", "json: cannot unmarshal string into Go struct field ErrorReportConfig.disable of type bool"},
      {R"({"DISABLE":1})", "json: cannot unmarshal number into Go struct field ErrorReportConfig.disable of type bool"},
      {"[]", "json: cannot unmarshal array into Go value of type ErrorReportConfig"},
      {"null", "json: cannot unmarshal null into Go value of type ErrorReportConfig"},
      {"", "invalid JSON"},
  };
  for (const auto& [body, text] : refused) {
    http::Response r = Call("POST", "/config/errorreport", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(Logged("warning", "Cannot bind request: " + text)) << Lines();
  }
  EXPECT_FALSE(std::filesystem::exists(data() / "report.config"));

  log::SentryEnable();
  EXPECT_EQ(Call("POST", "/config/errorreport", R"({"disable":true})").status, 204);
  EXPECT_EQ(File("report.config"), R"({"disable":true})");
  EXPECT_FALSE(log::SentryEnabled());
  EXPECT_EQ(Call("GET", "/config/errorreport").body, R"({"disable":true})");

  EXPECT_EQ(Call("POST", "/config/errorreport", R"({"Disable":false})").status, 204);
  EXPECT_EQ(File("report.config"), R"({"disable":false})");
  EXPECT_TRUE(log::SentryEnabled());
  EXPECT_EQ(Call("GET", "/config/errorreport").body, R"({"disable":false})");

  struct Case {
    std::string file;
    int status;
    std::string body;
  };
  // Reading is more lenient than posting: null and the empty object are refused as request bodies,
  // but as file contents they give 200, the latter read as false.
  const Case cases[] = {{"null", 200, "null"}, {"{}", 200, R"({"disable":false})"}, {"{x", 500, ""},
                        {R"({"disable":"no"})", 500, ""}};
  for (const Case& c : cases) {
    Write("report.config", c.file);
    http::Response r = Call("GET", "/config/errorreport");
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_EQ(r.body, c.body) << c.file;
  }
}

TEST_F(ConfigServiceTest, StartUpDecidesReportingFromTheStoredSwitch) {
  struct Case {
    std::optional<std::string> file;
    bool enabled;
    bool init_error_line;
  };
  // The first case leaves reporting on, the second turns it off and the third turns it on again,
  // so the decision is seen to work in both directions.
  const Case cases[] = {
      {std::nullopt, true, false}, {R"({"disable":true})", false, false}, {R"({"disable":false})", true, false},
      {"{}", true, false},         {"null", true, false},                {"{broken", true, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(data() / "report.config");
    if (c.file) Write("report.config", *c.file);
    // No such route is mounted; the request is there because Call empties the log text.
    Call("GET", "/nothing");
    EXPECT_EQ(StartErrorReporting(nullptr, *service_, "", "Oqz", "rev", "date"), c.enabled) << c.file.value_or("-");
    EXPECT_EQ(log::SentryEnabled(), c.enabled);
    EXPECT_EQ(Logged("error", "Sentry initialization error: "), c.init_error_line) << Lines();
  }
}

TEST_F(ConfigServiceTest, StartUpAppliesTheStoredProxy) {
  struct Case {
    std::optional<std::string> file;
    std::string host;  // of the transport afterwards
    std::vector<std::string> lines;
  };
  // The expected lines show the stage that failed. An unsupported type parses and fails when
  // applied; a bad host or excessive depth fails in parsing; a password that cannot be opened
  // lists just the config error line.
  const Case cases[] = {
      {std::nullopt, "", {}},
      {R"({"host":"socks.local","port":1080,"type":"socks5"})", "socks.local", {}},
      {R"({"host":"x","port":1,"type":"HTTP"})", "", {"Unsupported proxy type: HTTP", "Proxy initialization error: "}},
      {R"({"host":)", "", {"config cannot be unmarshalled: ", "Proxy config error: "}},
      {R"({"host":"x\ny","port":1,"type":"http"})", "",
       {"config cannot be unmarshalled: invalid proxy host: control character", "Proxy config error: "}},
      {R"({"host":"x","port":1,"type":"http","deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "", {"config cannot be unmarshalled: invalid JSON: nesting deeper than 128 levels", "Proxy config error: "}},
      {R"({"host":"x","port":1,"password":")" + std::string(platform::kProtectedPrefix) + R"(AAAA","type":"http"})", "",
       {"Proxy config error: "}},
  };
  for (const Case& c : cases) {
    // Without this, the host applied by an earlier case would still be in the transport, and the
    // later cases that expect an empty host would fail.
    client_.Replace(nullptr);
    std::filesystem::remove(data() / "proxy.config");
    if (c.file) Write("proxy.config", *c.file);
    Call("GET", "/nothing");
    ApplyStoredProxy(nullptr, *service_);
    EXPECT_EQ(client_.Current().transport->proxy().host, c.host) << c.file.value_or("-");
    std::string lines = Lines();
    size_t at = 0;
    for (const std::string& want : c.lines) {
      // Searching on from the last hit also checks the order of the lines. After a miss, at is
      // npos, so the lines that follow are reported missing too.
      at = lines.find(R"("level":"error","msg":")" + want, at);
      EXPECT_NE(at, std::string::npos) << want << " in " << lines;
    }
    if (c.lines.empty()) {
      EXPECT_EQ(lines.find(R"("level":"error")"), std::string::npos) << lines;
    }
  }
}

// The resolver fails as if the data folder could not be created. GET must answer 500 here, because
// the 204 it gives for a missing file would hide the failure.
TEST_F(ConfigServiceTest, UnusableDataFolderAnswers500) {
  http::Router router;
  auto fail = [](std::string_view) -> Result<std::filesystem::path> {
    return std::unexpected(Error("mkdir /nope: permission denied"));
  };
  std::unique_ptr<Service> service = NewFileSystemService(fail, platform::DataProtection(tmp_.path()), client_);
  service->ExportEndpoints(router.Group("/"));
  http::Request r;
  r.method = "POST";
  r.target = "/config";
  r.body = "{}";
  // The request is passed without a move, so it can be changed and sent again. These calls bypass
  // Call, so log text adds up and the two messages must differ to be told apart.
  EXPECT_EQ(router.Serve(r).status, 500);
  EXPECT_TRUE(Logged("error", "Error during SetConfig: cannot get filepath: cannot create directory: mkdir /nope"))
      << Lines();
  r.target = "/config/errorreport";
  r.body = R"({"disable":true})";
  EXPECT_EQ(router.Serve(r).status, 500);
  EXPECT_TRUE(Logged("error", "config cannot be stored: cannot get filepath")) << Lines();
  r.method = "GET";
  r.target = "/config";
  r.body = "";
  EXPECT_EQ(router.Serve(r).status, 500);
}

}  // namespace
}  // namespace quork::config
