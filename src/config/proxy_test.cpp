#include "config/proxy.h"

#include <gtest/gtest.h>

#include "frame/log.h"

namespace quork::config {
namespace {

using Type = backend::ProxySettings::Type;

TEST(PrepareProxyURLTest, BuildsTheProxyAddress) {
  struct Case {
    std::string user, password, host;
    int port;
    std::string scheme, want_host;
    bool has_user;
    std::string want_user, want_password, redacted;
  };
  const Case cases[] = {
      {"user", "password", "proxy", 3128, "http", "proxy", true, "user", "password", "http://user:xxxxx@proxy:3128"},
      {"", "", "https://secure.example", 8443, "https", "secure.example", false, "", "", "https://secure.example:8443"},
      {"", "", "http://plain.example", 8080, "http", "plain.example", false, "", "", "http://plain.example:8080"},
      {"user", "", "proxy", 3128, "http", "proxy", false, "", "", "http://proxy:3128"},
      {"", "password", "proxy", 3128, "http", "proxy", false, "", "", "http://proxy:3128"},
      // "https" anywhere in the host selects TLS; only a scheme prefix is removed.
      {"", "", "my-https-proxy", 3128, "https", "my-https-proxy", false, "", "", "https://my-https-proxy:3128"},
      // Credentials go in as they are; escapes in them are read as escapes.
      {"u", "p%41ss:w", "proxy", 1, "http", "proxy", true, "u", "pAss:w", "http://u:xxxxx@proxy:1"},
      {"us@er", "p@ss", "proxy", 2, "http", "proxy", true, "us@er", "p@ss", "http://us@er:xxxxx@proxy:2"},
  };
  for (const Case& c : cases) {
    Result<ProxyURL> url = prepareProxyURL(nullptr, c.user, c.password, c.host, c.port, "http");
    ASSERT_TRUE(url) << c.host << ": " << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme) << c.host;
    EXPECT_EQ(url->host, c.want_host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->has_user, c.has_user);
    EXPECT_EQ(url->username, c.want_user);
    EXPECT_EQ(url->password, c.want_password);
    EXPECT_EQ(url->Redacted(), c.redacted);
  }
}

TEST(PrepareProxyURLTest, ParseErrorsNeverHoldThePassword) {
  struct Case {
    std::string user, password, host;
    std::string error;
  };
  const Case cases[] = {
      {"u", "se/cret", "proxy", "parse \"http://u:xxxxx@proxy:3128\": invalid port after host"},
      {"u", "se#cret", "proxy", "parse \"http://u:xxxxx@proxy:3128\": invalid port after host"},
      {"u", "se%zzcret", "proxy", "parse \"http://u:xxxxx@proxy:3128\": net/url: invalid userinfo"},
      {"u", "se cret", "proxy", "parse \"http://u:xxxxx@proxy:3128\": net/url: invalid userinfo"},
      {"", "", "pro xy", "parse \"http://pro xy:3128\": invalid character in host name"},
      {"", "", "proxy\n", "parse \"http://proxy\n:3128\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    Result<ProxyURL> url = prepareProxyURL(nullptr, c.user, c.password, c.host, 3128, "http");
    ASSERT_FALSE(url) << c.password << c.host;
    EXPECT_EQ(url.error().text(), c.error);
    if (!c.password.empty()) {
      EXPECT_EQ(url.error().TraceText().find("cret"), std::string::npos);
    }
  }
}

class SetupConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) { lines_ += line; });
  }
  void TearDown() override { log::SetSink({}); }
  std::string lines_;
  backend::DefaultClient client_;
};

TEST_F(SetupConnectionTest, InstallsTheChosenTransportAndCancelsCallsInFlight) {
  struct Case {
    ProxyConfig config;
    Type type;
    std::string host;
    int port;
    std::string user, password;
  };
  const Case cases[] = {
      {{"user", "s3cretPW", "proxy", 3128, "http"}, Type::kHttp, "proxy", 3128, "user", "s3cretPW"},
      {{"", "", "https://tls-proxy", 8443, "http"}, Type::kHttps, "tls-proxy", 8443, "", ""},
      {{"user", "", "proxy", 3128, "http"}, Type::kHttp, "proxy", 3128, "", ""},
      {{"user", "s3cretPW", "socks.local", 1080, "socks5"}, Type::kSocks5, "socks.local", 1080, "user", "s3cretPW"},
      {{"user", "", "socks.local", 1080, "socks5"}, Type::kSocks5, "socks.local", 1080, "", ""},
      {{"", "", "socks.local", 0, "socks5"}, Type::kNone, "", 0, "", ""},    // port 0: direct
      {{"", "", "", 3128, "HTTP"}, Type::kNone, "", 0, "", ""},              // no host: direct, whatever the type
      {{"", "", "proxy", 3128, "none"}, Type::kNone, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    backend::DefaultClient::Pair before = client_.Current();
    Status s = SetupConnection(nullptr, c.config, client_);
    ASSERT_TRUE(s) << c.config.type << ": " << s.error().text();
    backend::DefaultClient::Pair after = client_.Current();
    EXPECT_TRUE(before.scope->cancelled()) << c.config.type;
    EXPECT_FALSE(after.scope->cancelled());
    const backend::ProxySettings& p = after.transport->proxy();
    EXPECT_EQ(p.type, c.type) << c.config.host << " " << c.config.type;
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.username, c.user);
    EXPECT_EQ(p.password, c.password);
  }
  EXPECT_EQ(lines_, "");
}

// A proxy's transport keeps the stall limit of the client it goes to (the
// build's, through the environment), as does the direct one of a removed proxy.
TEST_F(SetupConnectionTest, ProxyTransportKeepsTheClientsStallLimit) {
  backend::DefaultClient client(std::chrono::seconds(7));
  EXPECT_EQ(client.Current().transport->stall_limit(), std::chrono::seconds(7));
  for (const ProxyConfig& config : {ProxyConfig{"", "", "proxy.local", 3128, "http"},
                                    ProxyConfig{"u", "p", "socks.local", 1080, "socks5"}, ProxyConfig{}}) {
    ASSERT_TRUE(SetupConnection(nullptr, config, client)) << config.host;
    EXPECT_EQ(client.Current().transport->stall_limit(), std::chrono::seconds(7)) << config.host;
  }
  EXPECT_EQ(client_.Current().transport->stall_limit(), backend::kDefaultStallLimit);
}

TEST_F(SetupConnectionTest, RefusedConfigsChangeNothing) {
  ASSERT_TRUE(SetupConnection(nullptr, {"", "", "previous", 3128, "http"}, client_));
  struct Case {
    ProxyConfig config;
    std::string error, line;
  };
  const Case cases[] = {
      {{"u", "s3cretPW", "proxy", 3128, "HTTP"}, "unsupported proxy type", R"("msg":"Unsupported proxy type: HTTP")"},
      {{"u", "s3cretPW", "proxy", 3128, "https"}, "unsupported proxy type", R"("msg":"Unsupported proxy type: https")"},
      {{"u", "s3cretPW", "proxy", 3128, ""}, "unsupported proxy type", R"("msg":"Unsupported proxy type: ")"},
      {{"u", "s3cret/PW", "proxy", 3128, "http"}, "parse \"http://u:xxxxx@proxy:3128\": invalid port after host",
       R"("msg":"Cannot parse proxy url: parse \"http://u:xxxxx@proxy:3128\": invalid port after host)"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    backend::DefaultClient::Pair before = client_.Current();
    Status s = SetupConnection(nullptr, c.config, client_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
    backend::DefaultClient::Pair after = client_.Current();
    EXPECT_EQ(after.transport, before.transport);
    EXPECT_FALSE(before.scope->cancelled());
    EXPECT_EQ(after.transport->proxy().host, "previous");
    EXPECT_NE(lines_.find(c.line), std::string::npos) << lines_;
    EXPECT_EQ(lines_.find("s3cret"), std::string::npos) << lines_;
  }
}

}  // namespace
}  // namespace quork::config
