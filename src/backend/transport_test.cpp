// The transport against real servers and real proxies on loopback: tinyproxy (HTTP proxy with basic
// authorisation), microsocks (SOCKS5 with user name and password), and a TLS server whose certificate
// comes from a test authority made for the test.
#include "backend/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "backend/loopback_server_for_test.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "frame/path.h"

namespace quork::backend {
namespace {

using testing::LoopbackServer;

HttpRequest Get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void Answer(LoopbackServer& server) {
  server.server().Get(
      "/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
}

class Tinyproxy {
 public:
  // `connect_port`: the only port CONNECT may reach (0: any).
  explicit Tinyproxy(int connect_port = 0) : port_(quork::testing::FreeLoopbackPort()) {
    const std::string conf = PathText(dir_.path() / "tinyproxy.conf");
    std::ofstream(Utf8Path(conf)) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "Allow 127.0.0.1\nBasicAuth user s3cret-pw\nLogLevel Critical\n"
                        << (connect_port ? "ConnectPort " + std::to_string(connect_port) + "\n" : "");
    process_ = std::make_unique<quork::testing::Process>(
        "/usr/bin/tinyproxy", quork::testing::ProcessOptions{.args = {"-d", "-c", conf}});
    ready_ = process_->started() && quork::testing::WaitForPort(port_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  quork::testing::TempDir dir_;
  int port_;
  std::unique_ptr<quork::testing::Process> process_;
  bool ready_ = false;
};

class Microsocks {
 public:
  Microsocks() : port_(quork::testing::FreeLoopbackPort()) {
    process_ = std::make_unique<quork::testing::Process>(
        "/usr/bin/microsocks",
        quork::testing::ProcessOptions{
            .args = {"-i", "127.0.0.1", "-p", std::to_string(port_), "-u", "sock", "-P", "pw:1"}});
    ready_ = process_->started() && quork::testing::WaitForPort(port_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<quork::testing::Process> process_;
  bool ready_ = false;
};

TEST(TransportTest, DirectTransportIgnoresProxiesOfTheEnvironment) {
  LoopbackServer server;
  Answer(server);
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:1");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  CancelScope scope;
  Result<HttpResponse> r = Transport::Direct()->Send(Get(server.url() + "/hello"), scope);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->body, "hi");
}

TEST(TransportTest, ConnectionsArePooledAcrossCalls) {
  LoopbackServer server;
  std::set<std::string> peers;
  std::mutex mu;
  server.server().Get("/peer", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    peers.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
    res.set_content("ok", "text/plain");
  });
  auto transport = Transport::Direct();
  CancelScope scope;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(transport->Send(Get(server.url() + "/peer"), scope));
  EXPECT_EQ(peers.size(), 1u) << "every call should reuse the one connection";
}

TEST(TransportTest, FailuresCarryTheMarkersOfTheirCondition) {
  CancelScope scope;
  CancelScope cancelled;
  cancelled.Cancel();
  struct Case {
    const char* name;
    std::shared_ptr<const Transport> transport;
    std::string url;
    const CancelScope* scope;
    const char* marker;
  };
  const Case cases[] = {
      {"unknown host", Transport::Direct(), "http://no-such-host.invalid/x", &scope, "no such host"},
      {"unknown proxy host",
       Transport::WithProxy({ProxySettings::Type::kHttp, "no-such-proxy.invalid", 3128, "", ""}),
       "http://127.0.0.1:1/x", &scope, "no such host"},
      {"cancelled scope", Transport::Direct(), "http://127.0.0.1:1/x", &cancelled, "context canceled"},
      {"proxy refuses connections",
       Transport::WithProxy({ProxySettings::Type::kHttp, "127.0.0.1", 1, "", ""}), "http://127.0.0.1:1/x", &scope,
       "proxy unreachable: refused or timed out"},
  };
  for (const Case& c : cases) {
    Result<HttpResponse> r = c.transport->Send(Get(c.url), *c.scope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.marker), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("Get \"" + c.url + "\": ")) << r.error().text();
    EXPECT_TRUE(r.error().Is(ErrorKind::kNoConnection)) << c.name;
  }
  // A backend refusing a direct call is no lost connection (500, not 504).
  Result<HttpResponse> refused = Transport::Direct()->Send(Get("http://127.0.0.1:1/x"), scope);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(ErrorKind::kNoConnection)) << refused.error().text();
}

TEST(TransportTest, HttpProxyWithBasicAuthorisation) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  LoopbackServer server;
  Answer(server);
  CancelScope scope;
  auto with = [&](const char* user, const char* password) {
    return Transport::WithProxy({ProxySettings::Type::kHttp, "127.0.0.1", proxy.port(), user, password});
  };

  // Plain HTTP is forwarded, and the proxy's refusal is an answer like any other.
  Result<HttpResponse> through = with("user", "s3cret-pw")->Send(Get(server.url() + "/hello"), scope);
  ASSERT_TRUE(through) << through.error().text();
  EXPECT_EQ(through->body, "hi");
  EXPECT_NE(server.last().header("Via").find("tinyproxy"), std::string::npos);
  const size_t reached = server.seen().size();

  Result<HttpResponse> refused = with("user", "wrong")->Send(Get(server.url() + "/hello"), scope);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_TRUE(refused->status_code == 401 || refused->status_code == 407) << refused->status_code;

  // HTTPS goes through a CONNECT tunnel; its refusal is a transport failure.
  Result<HttpResponse> tunnel =
      with("", "")->Send(Get("https://127.0.0.1:" + std::to_string(server.port()) + "/"), scope);
  ASSERT_FALSE(tunnel);
  EXPECT_NE(tunnel.error().text().find("Proxy Authentication Required"), std::string::npos)
      << tunnel.error().text();
  EXPECT_TRUE(tunnel.error().Is(ErrorKind::kNoConnection));
  EXPECT_EQ(server.seen().size(), reached) << "nothing refused may reach the server";
}

TEST(TransportTest, ProxyRefusingTheTunnelIsConnectionForbidden) {
  Tinyproxy proxy(/*connect_port=*/443);
  ASSERT_TRUE(proxy.ready());
  CancelScope scope;
  auto transport =
      Transport::WithProxy({ProxySettings::Type::kHttp, "127.0.0.1", proxy.port(), "user", "s3cret-pw"});
  Result<HttpResponse> r = transport->Send(Get("https://127.0.0.1:1/"), scope);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("connection forbidden"), std::string::npos) << r.error().text();
  EXPECT_TRUE(r.error().Is(ErrorKind::kNoConnection));
}

TEST(TransportTest, Socks5WithUserAndPassword) {
  Microsocks socks;
  ASSERT_TRUE(socks.ready());
  LoopbackServer server;
  Answer(server);
  CancelScope scope;
  auto good = Transport::WithProxy({ProxySettings::Type::kSocks5, "127.0.0.1", socks.port(), "sock", "pw:1"});
  Result<HttpResponse> r = good->Send(Get(server.url() + "/hello"), scope);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "hi");

  auto bad = Transport::WithProxy({ProxySettings::Type::kSocks5, "127.0.0.1", socks.port(), "sock", "wrong"});
  EXPECT_FALSE(bad->Send(Get(server.url() + "/hello"), scope));
  auto none = Transport::WithProxy({ProxySettings::Type::kSocks5, "127.0.0.1", socks.port(), "", ""});
  EXPECT_FALSE(none->Send(Get(server.url() + "/hello"), scope));
  EXPECT_EQ(server.seen().size(), 1u);
}

// The stored SOCKS5 host is a host: a text that a URL parser would read as a scheme or as user
// information makes the calls fail; it never switches the proxy type or adds credentials.
TEST(TransportTest, Socks5HostTextNeverChangesTypeOrCredentials) {
  Tinyproxy http_proxy;
  Microsocks socks;
  ASSERT_TRUE(http_proxy.ready());
  ASSERT_TRUE(socks.ready());
  LoopbackServer server;
  Answer(server);
  CancelScope scope;
  struct Case {
    std::string host;
    int port;
  } cases[] = {
      {"http://user:s3cret-pw@127.0.0.1", http_proxy.port()},  // would be an HTTP proxy with credentials
      {"http://127.0.0.1", http_proxy.port()},
      {"sock:pw:1@127.0.0.1", socks.port()},  // would log in to the SOCKS5 server
      {"127.0.0.1/x", socks.port()},
  };
  for (const Case& c : cases) {
    auto transport = Transport::WithProxy({ProxySettings::Type::kSocks5, c.host, c.port, "", ""});
    Result<HttpResponse> r = transport->Send(Get(server.url() + "/hello"), scope);
    ASSERT_FALSE(r) << c.host << ": " << r->status_code;
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(server.seen().empty());
}

// A certificate authority and a server certificate for 127.0.0.1, made with the openssl tool.
struct TestPki {
  quork::testing::TempDir dir;
  std::string ca, cert, key;
  bool ok = false;
  TestPki() {
    ca = PathText(dir.path() / "ca.pem");
    cert = PathText(dir.path() / "server.pem");
    key = PathText(dir.path() / "server.key");
    const std::string d = dir.str();
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=test-ca "
        ">/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext >/dev/null 2>&1";
    ok = std::system(script.c_str()) == 0;
  }
};

TEST(TransportTest, TlsIsCheckedAgainstTheAuthorityNamedBySslCertFile) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  LoopbackServer server(std::make_unique<httplib::SSLServer>(pki.cert.c_str(), pki.key.c_str()), "https");
  Answer(server);
  CancelScope scope;
  {
    ScopedEnv file("SSL_CERT_FILE", PathText(pki.dir.path() / "missing.pem"));
    Result<HttpResponse> untrusted = Transport::Direct()->Send(Get(server.url() + "/hello"), scope);
    ASSERT_FALSE(untrusted) << "a certificate from an unknown authority must be refused";
  }
  ScopedEnv file("SSL_CERT_FILE", pki.ca);
  Result<HttpResponse> trusted = Transport::Direct()->Send(Get(server.url() + "/hello"), scope);
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->body, "hi");

  // The name checked is the one in the URL.
  Result<HttpResponse> wrong_name =
      Transport::Direct()->Send(Get("https://localhost:" + std::to_string(server.port()) + "/hello"), scope);
  ASSERT_FALSE(wrong_name);

  // Through an HTTP proxy the tunnel carries TLS end to end.
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  auto proxied =
      Transport::WithProxy({ProxySettings::Type::kHttp, "127.0.0.1", proxy.port(), "user", "s3cret-pw"});
  Result<HttpResponse> tunnelled = proxied->Send(Get(server.url() + "/hello"), scope);
  ASSERT_TRUE(tunnelled) << tunnelled.error().text();
  EXPECT_EQ(tunnelled->body, "hi");
  EXPECT_FALSE(server.last().has("Via"));
}

TEST(HeadersTest, FirstValueAndReplace) {
  Headers h;
  h.Add("Set-Cookie", "a");
  h.Add("set-cookie", "b");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a");
  h.Set("Set-Cookie", "c");
  EXPECT_EQ(h.fields().size(), 1u);
}

}  // namespace
}  // namespace quork::backend
