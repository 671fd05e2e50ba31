// Session, key backup and account registration end to end: the real
// quork-steward against the real quork-backend-sim, driven through the signed
// and encrypted UI channel by the client library (and by quork-admin).
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/ui_client.h"
#include "crypto/bytes.h"
#include "crypto/identity_package.h"
#include "support/process.h"
#include "support/sim_harness.h"
#include "support/ui_session.h"

namespace quork::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::SimAndService;

constexpr const char* kPassword = "Pw-for-e2e-7f3a9c";
constexpr const char* kPassphrase = "Passphrase-e2e-51d2e8";

class SessionE2ETest : public ::testing::Test, protected testing::UiSession {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    Status connected = Connect(env_);
    ASSERT_TRUE(connected) << connected.error().text();
  }

  // No secret a test used may appear in anything the service wrote.
  void TearDown() override { env_.ExpectNotWritten(secrets_); }

  uiclient::Answer Login(const std::string& username, const std::string& password) {
    secrets_.push_back(password);
    return LogIn(username, password);
  }
  nlohmann::json JsonOf(const uiclient::Answer& a) {
    Result<nlohmann::json> j = a.Json();
    EXPECT_TRUE(j) << a.status << " " << a.body;
    return j ? *j : nlohmann::json();
  }
  // A fresh account without keys or team; returns its user id.
  std::string NewUser(const std::string& username) {
    nlohmann::json made = env_.sim().CreateUser(username, kPassword);
    return made.value("user_id", "");
  }
  nlohmann::json Account(const std::string& user_id) {
    const nlohmann::json state = env_.sim().State();
    for (const nlohmann::json& a : state["accounts"]) {
      if (a["user_id"] == user_id) return a;
    }
    ADD_FAILURE() << "no account " << user_id;
    return {};
  }
  std::string BackupOf(const std::string& user_id) {
    nlohmann::json metadata = Account(user_id)["metadata"];
    if (!metadata.contains("user:private_key_backup")) return "";
    Result<crypto::Bytes> raw = crypto::Base64Decode(metadata["user:private_key_backup"].get<std::string>());
    return raw ? crypto::ToString(*raw) : "";
  }
  size_t CountRequests(const std::string& path, const std::string& needle = "") {
    size_t n = 0;
    for (const nlohmann::json& r : env_.sim().Requests(path)) {
      if (needle.empty() || r.value("body", "").find(needle) != std::string::npos) ++n;
    }
    return n;
  }

  SimAndService env_;
  std::vector<std::string> secrets_ = {kPassword, kPassphrase};
};

TEST_F(SessionE2ETest, RegistersAnAccountAndPollsItsStatus) {
  const std::string password = "Register-pw-8812";
  secrets_.push_back(password);
  uiclient::Answer made = Post("/register", {{"firstname", "  Nora "},
                                             {"lastname", "New"},
                                             {"locale", "de"},
                                             {"email", "Nora New <Nora.New@Example.COM>"},
                                             {"password", password},
                                             {"newsletter", false}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string rrid = JsonOf(made).value("registerRequestID", "");
  ASSERT_FALSE(rrid.empty()) << made.body;

  nlohmann::json sent = env_.sim().Requests("/register/register");
  ASSERT_EQ(sent.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["email"], "nora.new@example.com");
  EXPECT_EQ(body["firstname"], "Nora");
  EXPECT_EQ(body["tag"], "business");
  EXPECT_FALSE(body.contains("newsletter"));
  EXPECT_THAT(testing::SimClient::Header(sent[0], "Authorization"), ::testing::StartsWith("Basic "));
  nlohmann::json pin = env_.sim().Requests("/register/sendpin");
  ASSERT_EQ(pin.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(pin[0]["body"].get<std::string>()),
            (nlohmann::json{{"complete_registration", true}, {"registerRequestID", rrid}, {"sendEmailPIN", true}}));

  uiclient::Answer status = Do("GET", "/registerStatus?rrid=" + rrid);
  ASSERT_EQ(status.status, 200) << status.body;
  nlohmann::json s = JsonOf(status);
  EXPECT_EQ(s["registerRequestID"], rrid);
  EXPECT_EQ(s["status"], "complete");
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("registration completed"));

  // Bad input.
  EXPECT_EQ(Do("POST", "/register", R"({"email": )").status, 400);
  uiclient::Answer blank = Post("/register", {{"locale", " "}, {"email", ""}, {"password", password}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "{}");
  EXPECT_EQ(Do("GET", "/registerStatus?rrid=%20%20").status, 400);
  EXPECT_EQ(Do("GET", "/registerStatus").status, 400);
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("Request is not valid: locale is not given"));
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("RegisterRequestID not given."));
}

TEST_F(SessionE2ETest, AdministratorWithoutKeysBacksThemUp) {
  const std::string user_id = NewUser("keyless@example.com");
  uiclient::Answer first = Login("Keyless Admin <KeyLess@Example.com>", kPassword);
  ASSERT_EQ(first.status, 200) << first.body;
  nlohmann::json answer = JsonOf(first);
  EXPECT_EQ(answer["user"]["userID"], user_id);
  EXPECT_FALSE(answer.contains("teams"));
  EXPECT_EQ(answer["needKeyBackup"], true);
  EXPECT_EQ(answer["needTeamKeyRepair"], false);

  uiclient::Answer backup = Post("/keyBackup", {{"passphrase", kPassphrase}});
  EXPECT_EQ(backup.status, 200);
  EXPECT_EQ(backup.body, "");

  uiclient::Answer again = Do("GET", "/isLoggedIn");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(JsonOf(again)["needKeyBackup"], false);

  // The backup opens with the passphrase into three keys of the owner, and
  // their public halves were published.
  Result<crypto::UnpackedIdentity> opened = crypto::IdentityPackageUnpack(BackupOf(user_id), kPassphrase);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->user_id, user_id);
  ASSERT_EQ(opened->keyring.keys.size(), 3u);
  for (const crypto::Key& k : opened->keyring.keys) EXPECT_EQ(k.subject, user_id);
  nlohmann::json published = Account(user_id)["keys"];
  ASSERT_EQ(published.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(published[i]["keyID"], opened->keyring.keys[i].key_id);
    EXPECT_EQ(published[i]["usage"], opened->keyring.keys[i].usage);
  }
  nlohmann::json sets = env_.sim().Requests("/metadata/set");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(testing::SimClient::Header(sets[0], "X-Tavernix-No-Encryption"), "true");
  EXPECT_EQ(testing::SimClient::Header(sets[1], "X-Tavernix-No-Encryption"), "false");
  EXPECT_EQ(Account(user_id)["metadata"]["user:keypair_generated"], crypto::Base64Encode(crypto::AsBytes("true")));

  // Bad input.
  EXPECT_EQ(Post("/keyBackup", {{"passphrase", ""}}).status, 400);
  EXPECT_EQ(Do("POST", "/keyBackup", "{\"passphrase\":").status, 400);
  EXPECT_EQ(Do("POST", "/login", "not json").status, 400);
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("Passphrase is empty, can't protect keys."));
}

TEST_F(SessionE2ETest, UploadRefusedOnceThenAcceptedAnswers200) {
  const std::string user_id = NewUser("retry@example.com");
  ASSERT_EQ(Login("retry@example.com", kPassword).status, 200);
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/me/addKeys"}, {"status", 500}, {"times", 1}}));

  uiclient::Answer backup = Post("/keyBackup", {{"passphrase", kPassphrase}});
  EXPECT_EQ(backup.status, 200);
  EXPECT_EQ(backup.body, "");
  EXPECT_EQ(CountRequests("/metadata/set", "user:private_key_backup"), 2u);  // once per attempt
  EXPECT_EQ(Account(user_id)["keys"].size(), 3u);                           // uploaded once
  EXPECT_TRUE(crypto::IdentityPackageUnpack(BackupOf(user_id), kPassphrase));
}

TEST_F(SessionE2ETest, UploadRefusedEveryTimeKeepsTheEarlierBackup) {
  const std::string user_id = NewUser("twice@example.com");
  ASSERT_EQ(Login("twice@example.com", kPassword).status, 200);
  ASSERT_EQ(Post("/keyBackup", {{"passphrase", kPassphrase}}).status, 200);
  const std::string earlier = BackupOf(user_id);
  const nlohmann::json earlier_keys = Account(user_id)["keys"];

  // The account holds keys now: the backend refuses every further upload.
  const std::string other = "Other-passphrase-90b1";
  secrets_.push_back(other);
  uiclient::Answer refused = Post("/keyBackup", {{"passphrase", other}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(CountRequests("/me/addKeys"), 1u + 3u);
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("Error backing keys up: key already exists"));
  EXPECT_EQ(BackupOf(user_id), earlier);
  EXPECT_EQ(Account(user_id)["keys"], earlier_keys);
  EXPECT_TRUE(crypto::IdentityPackageUnpack(BackupOf(user_id), kPassphrase));
}

TEST_F(SessionE2ETest, GateWrongPasswordAndLogout) {
  nlohmann::json org = env_.sim().Organisation({{"members", {{{"firstname", "Mia"}, {"lastname", "Member"}}}}});
  ASSERT_FALSE(org.is_null());
  const nlohmann::json& member = org["members"][0];

  // A member who administers no team is refused, and stays refused.
  uiclient::Answer refused = Login(member["username"], member["password"]);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(Do("GET", "/isLoggedIn").status, 403);
  EXPECT_EQ(Do("POST", "/keyBackup", R"({"passphrase":"member-passphrase"})").status, 403);

  // The administrator gets in with the team and its role.
  uiclient::Answer admin = Login(org["username"], org["password"]);
  ASSERT_EQ(admin.status, 200) << admin.body;
  nlohmann::json answer = JsonOf(admin);
  ASSERT_EQ(answer["teams"].size(), 1u);
  EXPECT_EQ(answer["teams"][0]["teamID"], org["team_id"]);
  EXPECT_EQ(answer["teams"][0]["role"], "team:admin");
  EXPECT_EQ(answer["needKeyBackup"], false);
  EXPECT_EQ(answer["needTeamKeyRepair"], false);

  // A wrong password: 401, and the earlier token stays.
  const std::string wrong = "Wrong-pw-3e3e";
  EXPECT_EQ(Login(org["username"], wrong).status, 401);
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("cannot login: user is not authorized"));
  EXPECT_EQ(Do("GET", "/isLoggedIn").status, 200);

  // Logout twice: 204 both times; the refresh token was revoked.
  EXPECT_EQ(Do("POST", "/logout").status, 204);
  EXPECT_EQ(Do("POST", "/logout").status, 204);
  EXPECT_EQ(CountRequests("/auth/revoke"), 1u);
  EXPECT_EQ(Do("GET", "/isLoggedIn").status, 401);
  EXPECT_EQ(Do("POST", "/keyBackup", R"({"passphrase":"x"})").status, 401);
}

TEST_F(SessionE2ETest, ShortLivedTokenIsRefreshedAndRequestsKeepWorking) {
  NewUser("short@example.com");
  ASSERT_TRUE(env_.sim().SetTokenLifetime(5));  // due at every use
  ASSERT_EQ(Login("short@example.com", kPassword).status, 200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Do("GET", "/isLoggedIn").status, 200);

  nlohmann::json grants = env_.sim().Requests("/auth/token");
  size_t refreshes = 0;
  for (const nlohmann::json& r : grants) {
    std::map<std::string, std::string> form;
    std::stringstream fields(r.value("body", ""));
    for (std::string field; std::getline(fields, field, '&');) {
      const size_t eq = field.find('=');
      form[field.substr(0, eq)] = eq == std::string::npos ? "" : field.substr(eq + 1);
    }
    if (form["grant_type"] != "refresh_token") continue;
    ++refreshes;
    EXPECT_EQ(form.size(), 6u);
    EXPECT_EQ(form["username"], "");
    EXPECT_EQ(form["password"], "");
    EXPECT_NE(form["refresh_token"], "");
  }
  EXPECT_GE(refreshes, 3u);
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("refreshing token"));
}

TEST_F(SessionE2ETest, QuorkAdminReadsSecretsFromStandardInput) {
  NewUser("cli@example.com");
  auto admin = [&](std::vector<std::string> args, const std::string& input = "") {
    return env_.RunAdmin(std::move(args), input);
  };
  testing::RunResult login = admin({"login", "cli@example.com", "--password-stdin"}, std::string(kPassword) + "\n");
  ASSERT_EQ(login.status.code, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("\"needKeyBackup\":true"));

  testing::RunResult backup = admin({"key-backup", "--passphrase-stdin"}, std::string(kPassphrase) + "\n");
  EXPECT_EQ(backup.status.code, 0) << backup.err;
  testing::RunResult status = admin({"status"});
  EXPECT_EQ(status.status.code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("\"needKeyBackup\":false"));

  testing::RunResult no_input = admin({"login", "cli@example.com", "--password-stdin"});
  EXPECT_EQ(no_input.status.code, 2);

  EXPECT_EQ(admin({"logout"}).status.code, 0);
  EXPECT_EQ(admin({"status"}).status.code, 3);  // nobody logged in: status's own code
}

}  // namespace
}  // namespace quork::e2e
