// No secret leaves the service in its output or its error reports. The real
// service (the build that reports to a loopback receiver) runs at debug level
// against the real simulator, with a password in its API URL; every route that
// takes a secret is driven with distinctive values (canaries), well-formed and
// malformed, and the backend is stopped for a transport failure. Afterwards
// standard output, standard error and every report received are searched for
// the canaries, for the access and refresh tokens the simulator issued, and for
// the administrator's private keys in Base64 and hex. A second test counts the
// secrets the service holds (the test build's GET /test/secrets) after each
// request that handled one.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/ui_client.h"
#include "channel/box.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"
#include "support/report_receiver.h"
#include "support/sim_harness.h"
#include "support/ui_session.h"

namespace quork::e2e {
namespace {

using namespace std::chrono_literals;
using quork::testing::ReportReceiver;
using quork::testing::SimAndService;

// The DSN the report-test build of the service carries (tests/CMakeLists.txt).
constexpr const char* kReceiverHost = "127.0.0.77";
constexpr int kReceiverPort = 18523;

constexpr const char* kApiPassword = "CanaryApiPw7f3a";
constexpr const char* kLoginPassword = "CanaryLoginPw91c";
constexpr const char* kLoginNumber = "7319046283751";
constexpr const char* kBackupPassphrase = "CanaryBackupPass2d8";
constexpr const char* kBackupNumber = "8137264519";
constexpr const char* kRegisterPassword = "CanaryRegisterPw5e0";
constexpr const char* kProxyPassword = "CanaryProxyPw44b";
constexpr const char* kProxyFilePassword = "CanaryProxyFilePw0a9";
constexpr const char* kArchivePassword = "CanaryArchivePw3c7";
constexpr const char* kRestorePassphrase = "CanaryRestorePass6f1";
constexpr const char* kExportPassphrase = "CanaryExportPass8e2";

class SecretsE2E : public ::testing::Test, protected testing::UiSession {
 protected:
  void SetUp() override {
    if (!receiver_.ok()) GTEST_SKIP() << "cannot listen on the receiver's fixed loopback address";
  }

  // A registered UI client of the service `env` runs.
  Status Connect(const SimAndService& env) {
    uiclient::Options o = ClientOptions(env);
    o.timeout = 60s;
    return UiSession::Connect(o);
  }

  ReportReceiver receiver_{kReceiverHost, kReceiverPort};
};

// Every private key record anywhere below `value`.
void CollectPrivateKeys(const nlohmann::json& value, std::vector<crypto::Key>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "private_keys" && it->is_array()) {
        for (const nlohmann::json& k : *it) {
          if (Result<crypto::Key> key = crypto::KeyFromJson(k)) out.push_back(*key);
        }
      } else {
        CollectPrivateKeys(*it, out);
      }
    }
  } else if (value.is_array()) {
    for (const nlohmann::json& v : value) CollectPrivateKeys(v, out);
  }
}

TEST_F(SecretsE2E, NoSecretInAnyOutputOrReport) {
  testing::SimAndServiceOptions options;
  options.service_program = "quork-steward-report-test";
  options.loglevel = "debug";
  options.api_userinfo = std::string("canary-user:") + kApiPassword;
  SimAndService env(options);
  ASSERT_TRUE(env.ok()) << env.error();
  nlohmann::json org = env.sim().Organisation({{"members", {{{"firstname", "Mia"}, {"lastname", "Member"}}}}});
  ASSERT_TRUE(org.is_object());
  const std::string team = org["team_id"];
  const std::string member = org["members"][0]["user_id"];
  ASSERT_TRUE(env.sim().SetTokenLifetime(6));  // every request after a second refreshes

  ASSERT_TRUE(Connect(env));

  // Login: a wrong password, a malformed body, a password of the wrong type; then the right one.
  EXPECT_EQ(Post("/login", {{"Username", org["username"]}, {"Password", kLoginPassword}}).status, 401);
  EXPECT_EQ(Do("POST", "/login", std::string(R"({"Username":"a","Password":")") + kLoginPassword).status, 400);
  EXPECT_EQ(Do("POST", "/login", std::string(R"({"Username":"a","Password":)") + kLoginNumber + "}").status, 400);
  ASSERT_EQ(Post("/login", {{"Username", org["username"]}, {"Password", org["password"]}}).status, 200);

  // Key backup: malformed and mistyped passphrases (a real backup would replace the keys).
  EXPECT_EQ(Do("POST", "/keyBackup", std::string(R"({"passphrase":")") + kBackupPassphrase).status, 400);
  EXPECT_EQ(Do("POST", "/keyBackup", std::string(R"({"passphrase":)") + kBackupNumber + "}").status, 400);

  // Account registration, accepted and malformed.
  EXPECT_EQ(Post("/register", {{"firstname", "New"}, {"lastname", "User"}, {"locale", "de"},
                               {"email", "new.user@example.com"}, {"password", kRegisterPassword}})
                .status,
            200);
  EXPECT_EQ(Do("POST", "/register", std::string(R"({"locale":"de","password":")") + kRegisterPassword).status, 400);

  // Proxy: set (a proxy nobody listens on, so a backend call fails through it), read, malformed, reset.
  EXPECT_EQ(Post("/config/proxy", {{"type", "http"}, {"host", "127.0.0.1"}, {"port", 9}, {"username", "proxy-user"},
                                   {"password", kProxyPassword}})
                .status,
            204);
  EXPECT_EQ(Do("GET", "/config/proxy").status, 200);
  EXPECT_EQ(Do("GET", "/isLoggedIn").status, 504);  // through the dead proxy: no connection
  EXPECT_EQ(Do("POST", "/config/proxy", std::string(R"({"type":"http","password":")") + kProxyPassword).status, 400);
  EXPECT_EQ(Do("POST", "/config/proxy", std::string(R"({"password":)") + kLoginNumber + "}").status, 400);
  EXPECT_EQ(Post("/config/proxy", {{"type", "none"}}).status, 204);

  // A hand-written proxy.config with a readable password: well-formed, then broken.
  const std::filesystem::path file = env.appdata() / "QuorkSteward" / "proxy.config";
  std::ofstream(file) << R"({"type":"none","password":")" << kProxyFilePassword << R"("})";
  EXPECT_EQ(Do("GET", "/config/proxy").status, 200);
  std::ofstream(file) << R"({"type":"none","password":")" << kProxyFilePassword;
  EXPECT_EQ(Do("GET", "/config/proxy").status, 500);
  std::filesystem::remove(file);

  // Member archiving and key restoration with wrong secrets and malformed bodies.
  Post("/team/archiveMember", {{"TeamID", team}, {"UserID", member}, {"Password", kArchivePassword}});
  Do("POST", "/team/archiveMember", std::string(R"({"TeamID":")") + team + R"(","Password":")" + kArchivePassword);
  env.sim().RequestKeyRestoration(team, member);
  EXPECT_EQ(Post("/team/restoreDataKey", {{"TeamID", team}, {"UserID", member}, {"Passphrase", kRestorePassphrase}})
                .status,
            401);
  Do("POST", "/team/restoreDataKey", std::string(R"({"Passphrase":")") + kRestorePassphrase);

  // Export: a wrong passphrase, a malformed body, and a real one.
  const quork::testing::TempDir out;
  nlohmann::json body{{"userID", member}, {"teamID", team}, {"path", out.str()}, {"exportShares", true}};
  body["passphrase"] = kExportPassphrase;
  EXPECT_EQ(Post("/archive/export", body).status, 401);
  Do("POST", "/archive/export", std::string(R"({"path":"/tmp","passphrase":")") + kExportPassphrase);
  body["passphrase"] = org["passphrase"];
  EXPECT_EQ(Post("/archive/export", body).status, 204);
  EXPECT_EQ(Post("/team/auditTeam", {{"team", team}}).status, 200);

  // The tokens the service was issued, as the simulator saw them come back; then log out.
  EXPECT_EQ(Do("POST", "/logout").status, 204);
  std::set<std::string> tokens;
  for (const nlohmann::json& r : env.sim().Requests()) {
    // The Host on the wire is host and port, never user information.
    EXPECT_EQ(testing::SimClient::Header(r, "Host"), "127.0.0.1:" + std::to_string(env.sim_port())) << r.dump();
    std::string auth = testing::SimClient::Header(r, "Authorization");
    if (auth.starts_with("Bearer ")) tokens.insert(auth.substr(7));
    std::string form = r.contains("body") && r["body"].is_string() ? r["body"].get<std::string>() : "";
    for (std::string_view field : {"refresh_token=", "token="}) {
      for (size_t at = form.find(field); at != std::string::npos; at = form.find(field, at + 1)) {
        if (at > 0 && form[at - 1] != '&') continue;
        std::string value = form.substr(at + field.size(), form.find('&', at) - at - field.size());
        if (!value.empty()) tokens.insert(value);
      }
    }
  }
  EXPECT_GE(tokens.size(), 2u) << "the simulator saw no tokens come back";

  // A transport failure: the backend is gone. Log in again first so the calls reach the transport.
  ASSERT_EQ(Post("/login", {{"Username", org["username"]}, {"Password", org["password"]}}).status, 200);
  env.sim_process().Signal(SIGKILL);
  ASSERT_TRUE(env.sim_process().WaitForExit());
  EXPECT_EQ(Do("GET", "/isLoggedIn").status, 500);
  EXPECT_EQ(Post("/team/auditTeam", {{"team", team}}).status, 500);
  (void)receiver_.WaitFor(1, 5s);
  std::this_thread::sleep_for(1s);  // reports are sent in the background
  ASSERT_TRUE(env.StopService());

  std::vector<std::string> secrets = {kApiPassword,       kLoginPassword,     kLoginNumber,      kBackupPassphrase,
                                      kBackupNumber,      kRegisterPassword,  kProxyPassword,    kProxyFilePassword,
                                      kArchivePassword,   kRestorePassphrase, kExportPassphrase, org["password"],
                                      org["passphrase"]};
  secrets.insert(secrets.end(), tokens.begin(), tokens.end());
  std::vector<crypto::Key> keys;
  CollectPrivateKeys(org, keys);
  EXPECT_FALSE(keys.empty());
  for (const crypto::Key& key : keys) {
    secrets.emplace_back(key.key.view());
    Result<Secret> raw = key.GetRawKey();
    if (!raw) continue;
    std::string bytes(raw->view());
    secrets.push_back(channel::HexEncode(bytes));
    secrets.push_back(crypto::Base64Encode(raw->bytes()));
    if (bytes.size() > 32) secrets.push_back(channel::HexEncode(bytes.substr(0, 32)));
  }

  std::vector<std::pair<std::string, std::string>> outputs = {{"standard output", env.ServiceStdout()},
                                                              {"standard error", env.ServiceStderr()}};
  EXPECT_GT(receiver_.Count(), 0u) << "no error report arrived";
  for (const ReportReceiver::Received& r : receiver_.All()) outputs.emplace_back("an error report", r.body);
  for (const auto& [where, text] : outputs) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret (" << secret.substr(0, 6) << "...) in " << where;
    }
  }
  // The API URL is shown, with its password as xxxxx.
  EXPECT_NE(env.ServiceStderr().find("canary-user:xxxxx@"), std::string::npos);
}

// Every secret a request opens (passwords, passphrases, private keys and
// keyrings, the team's new keys, the member's key of an export) is wiped by
// the time the request has answered: the count of secrets the service holds
// is back where it was after each one, failed requests included.
TEST_F(SecretsE2E, EveryRequestWipesWhatItOpened) {
  testing::SimAndServiceOptions options;
  options.service_program = "quork-steward-testbin";
  SimAndService env(options);
  ASSERT_TRUE(env.ok()) << env.error();
  nlohmann::json org = env.sim().Organisation(
      {{"members", {{{"firstname", "Mia"}, {"lastname", "Member"}}}}, {"conversations", true}});
  ASSERT_TRUE(org.is_object());
  const std::string team = org["team_id"];
  const std::string member = org["members"][0]["user_id"];
  ASSERT_TRUE(env.sim().CreateUser("keyless@example.com", "keyless-password").is_object());
  ASSERT_TRUE(Connect(env));
  auto held = [&]() -> int64_t {
    uiclient::Answer a = Do("GET", "/test/secrets");
    return a.status == 200 ? nlohmann::json::parse(a.body)["held"].get<int64_t>() : -1;
  };
  const int64_t idle = held();
  ASSERT_GE(idle, 0);

  const quork::testing::TempDir out;
  auto export_body = [&](const nlohmann::json& passphrase) {
    return nlohmann::json{{"userID", member},          {"teamID", team},           {"path", out.str()},
                          {"exportShares", true}, {"passphrase", passphrase}};
  };
  struct Step {
    const char* what;
    std::string path;
    nlohmann::json body;
    int status;
  } steps[] = {
      {"wrong login", "/login", {{"Username", org["username"]}, {"Password", "not the password"}}, 401},
      {"login", "/login", {{"Username", org["username"]}, {"Password", org["password"]}}, 200},
      {"export, wrong passphrase", "/archive/export", export_body("nope"), 401},
      {"export", "/archive/export", export_body(org["passphrase"]), 204},
      {"team creation, wrong passphrase", "/team/create", {{"teamName", "Night"}, {"passphrase", "nope"}}, 401},
      {"team creation", "/team/create", {{"teamName", "Night"}, {"passphrase", org["passphrase"]}}, 200},
      {"key backup refused (the account has keys)", "/keyBackup", {{"passphrase", "a new passphrase"}}, 500},
      {"login without keys", "/login", {{"Username", "keyless@example.com"}, {"Password", "keyless-password"}}, 200},
      {"key backup", "/keyBackup", {{"passphrase", "a new passphrase"}}, 200},
  };
  for (const Step& step : steps) {
    uiclient::Answer a = Post(step.path, step.body);
    EXPECT_EQ(a.status, step.status) << step.what << ": " << a.body;
    EXPECT_EQ(held(), idle) << step.what;
  }
  EXPECT_FALSE(std::filesystem::is_empty(out.path()));
}

}  // namespace
}  // namespace quork::e2e
