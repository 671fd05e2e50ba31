// Team creation and key repair, member archiving and data-key restoration end
// to end: the real quork-steward against the real quork-backend-sim, driven
// through the signed and encrypted UI channel and through quork-admin. The
// keys the service stored are opened here with the private keys the
// simulator and the key backup hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "admin/ui_client.h"
#include "crypto/bytes.h"
#include "crypto/identity_package.h"
#include "crypto/keys.h"
#include "crypto/protect.h"
#include "support/process.h"
#include "support/sim_harness.h"
#include "support/ui_session.h"

namespace quork::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SimAndService;

// Keep both values distinctive: TearDown looks for them in what the service wrote, and a short or
// ordinary word could turn up there by chance.
constexpr const char* kPassword = "Team-keys-pw-4c81e";
constexpr const char* kPassphrase = "Team-keys-passphrase-0b7d2";

// A key the service sent to the backend (snake-case members) as a
// ProtectedKey, as far as opening it needs.
crypto::ProtectedKey ProtectedFrom(const json& stored) {
  // `stored` has to be a JSON object. value() fills in "" for a missing member, so a gap shows up
  // later as a failed comparison or decryption, but it throws on null, which is what StoredKey
  // returns when nothing matched.
  crypto::ProtectedKey out;
  out.key = stored.value("key", "");
  out.key_id = stored.value("key_id", "");
  out.usage = stored.value("usage", "");
  out.subject = stored.value("subject", "");
  out.encryption_key_id = stored.value("encryption_key_id", "");
  return out;
}

// EXPECT is used because ASSERT cannot appear in a function that returns a value. After a failure
// the caller goes on with an empty key.
crypto::Key KeyFrom(const json& key_json) {
  Result<crypto::Key> key = crypto::KeyFromJson(key_json);
  EXPECT_TRUE(key) << key_json.dump();
  return key ? *key : crypto::Key{};
}

// The private key of `usage` in a simulator answer's private_keys.
crypto::Key PrivateKey(const json& private_keys, std::string_view usage) {
  // The member is spelled "Usage" here, while the keys StoredKey searches spell it "usage", so the
  // two helpers cannot swap inputs. The first match wins.
  for (const json& k : private_keys) {
    if (k.value("Usage", "") == usage) return KeyFrom(k);
  }
  ADD_FAILURE() << "no " << usage << " key in " << private_keys.dump();
  return {};
}

// The one key of `usage` and `subject` in a list of stored keys.
json StoredKey(const json& keys, std::string_view usage, std::string_view subject) {
  json found;
  // A key without a subject counts as having the subject "", which is how ExpectKeyChain finds the
  // team's public keys. The loop runs to the end instead of stopping at a match, so that a
  // duplicate is reported.
  for (const json& k : keys) {
    if (k.value("usage", "") == usage && k.value("subject", "") == subject) {
      EXPECT_TRUE(found.is_null()) << "two " << usage << " keys of " << subject;
      found = k;
    }
  }
  EXPECT_FALSE(found.is_null()) << "no " << usage << " key of " << subject << " in " << keys.dump();
  return found;
}

// Fixture for one simulator and one service per test. GoogleTest builds a new object for each
// test, so the request log, administrator and secrets start fresh. SetUp only connects; a test
// then calls AdminWithoutTeam or Organisation, which log in and set admin_id_, and ExpectKeyChain
// relies on that id.
class TeamKeysE2ETest : public ::testing::Test, protected testing::UiSession {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
    // environment that did not start. TearDown still runs.
    ASSERT_TRUE(env_.ok()) << env_.error();
    Status connected = Connect(env_);
    ASSERT_TRUE(connected) << connected.error().text();
  }

  // No secret a test used may appear in anything the service wrote.
  void TearDown() override { env_.ExpectNotWritten(secrets_); }

  // A body that is not JSON is recorded as a failure and becomes null. Indexing the result then
  // gives null and fails the comparison, while calling value() on it throws.
  json JsonOf(const uiclient::Answer& a) {
    Result<json> j = a.Json();
    EXPECT_TRUE(j) << a.status << " " << a.body;
    return j ? *j : json();
  }
  void Login(const std::string& username, const std::string& password) {
    // The password is recorded before the attempt, so TearDown also looks for it when the login
    // fails. The ASSERT below leaves only this helper; the calling test continues.
    secrets_.push_back(password);
    uiclient::Answer login = LogIn(username, password);
    ASSERT_EQ(login.status, 200) << login.body;
  }
  // Counts add up over the whole test until ClearRequests is called, so an exact expectation must
  // either clear first or include the earlier requests.
  size_t Count(const std::string& path) { return env_.sim().Requests(path).size(); }

  // An administrator with backed-up keys and no team yet, logged in; returns
  // the private keyring of the backup.
  crypto::KeyRing AdminWithoutTeam(const std::string& username) {
    // admin_id_ must be set before the loop below, which uses it to pick the account out of the
    // simulator's state.
    admin_id_ = env_.sim().CreateUser(username, kPassword).value("user_id", "");
    Login(username, kPassword);
    EXPECT_EQ(Post("/keyBackup", {{"passphrase", kPassphrase}}).status, 200);
    // State is copied here, so it has to be read after the backup request; a copy taken earlier
    // would have no user:private_key_backup entry for this user.
    const json state = env_.sim().State();
    for (const json& a : state["accounts"]) {
      if (a["user_id"] != admin_id_) continue;
      // The backup is unwrapped in two layers: Base64 text to bytes, then the identity package,
      // which opens with the same passphrase that was posted to /keyBackup.
      Result<crypto::Bytes> raw = crypto::Base64Decode(a["metadata"]["user:private_key_backup"].get<std::string>());
      EXPECT_TRUE(raw);
      Result<crypto::UnpackedIdentity> opened = crypto::IdentityPackageUnpack(crypto::ToString(*raw), kPassphrase);
      EXPECT_TRUE(opened);
      if (opened) return opened->keyring;
    }
    // Reached when no account matches and also when the package did not open, so look at the
    // failures reported before this one for the cause.
    ADD_FAILURE() << "no backup of " << admin_id_;
    return {};
  }

  // An administrator with a team of members who joined with keys, logged in.
  json Organisation(int members) {
    // Organisation(2) asks for members "M0 Ember" and "M1 Ember"; tests address them by position,
    // as in org["members"][0].
    json shape = {{"team_name", "Key Team"}, {"members", json::array()}};
    for (int i = 0; i < members; ++i)
      shape["members"].push_back({{"firstname", "M" + std::to_string(i)}, {"lastname", "Ember"}});
    json org = env_.sim().Organisation(shape);
    EXPECT_TRUE(org.is_object());
    // The simulator supplies this passphrase, and it is not kPassphrase. Tests using Organisation
    // must send org["passphrase"], and it must be listed here for TearDown to look for it. Login
    // adds the password.
    secrets_.push_back(org.value("passphrase", "?"));
    admin_id_ = org.value("user_id", "");
    Login(org["username"], org["password"]);
    return org;
  }

  json TeamState(const std::string& team_id) {
    // Each call takes a new copy of the state, so call it again after a request that changes the
    // team; an older result does not follow the change.
    const json state = env_.sim().State();
    for (const json& t : state["teams"]) {
      if (t["team_id"] == team_id) return t;
    }
    ADD_FAILURE() << "no team " << team_id;
    return json::object();
  }

  // The team's keys as the messenger's apps read them: the protected team
  // keys open with the administrator's identity encryption key, the team's
  // identity encryption key opens the administrator's messaging key, and
  // the published public keys belong to the stored private ones.
  void ExpectKeyChain(const std::string& team_id, const crypto::KeyRing& admin) {
    const json team = TeamState(team_id);
    // Both lookups use admin_id_ as the subject, so the keyring passed in must belong to the
    // administrator who is logged in.
    Result<crypto::Key> admin_identity = admin.GetKey(crypto::kUsageIdentityEncryption, admin_id_);
    Result<crypto::Key> admin_messaging = admin.GetKey(crypto::kUsageMessagingEncryption, admin_id_);
    ASSERT_TRUE(admin_identity && admin_messaging);

    crypto::Key team_keys[2];
    // The order matters: index 0 is the signing key and index 1 the encryption key, and the checks
    // after the loop use team_keys[0] and team_keys[1] by position.
    const std::string_view usages[] = {crypto::kUsageIdentitySigning, crypto::kUsageIdentityEncryption};
    for (int i = 0; i < 2; ++i) {
      crypto::ProtectedKey locked = ProtectedFrom(StoredKey(team["protected_keys"], usages[i], team_id));
      // Checked before decrypting, so a key locked for the wrong recipient is reported as an id
      // mismatch and not only as a decryption error.
      EXPECT_EQ(locked.encryption_key_id, admin_identity->key_id);
      Result<crypto::Key> opened = crypto::DecryptProtectedKey(locked, *admin_identity);
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(opened->usage, usages[i]);
      EXPECT_EQ(opened->key_id, locked.key_id);
      // The published keys carry no subject, hence the empty string. Both halves of a pair share
      // one key_id, which ties the public key to the private key just opened.
      EXPECT_EQ(StoredKey(team["public_keys"], usages[i], "")["key_id"], opened->key_id);
      team_keys[i] = *opened;
    }
    // The size is that of the decoded bytes: 64 bytes would be 88 characters as padded Base64
    // text, so measuring the string itself would give the wrong number.
    Result<crypto::Bytes> seed = crypto::Base64Decode(team_keys[0].key);
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->size(), 64u);

    // The last link is opened with the team key decrypted above, not with a key from the backup.
    // It therefore succeeds only if the stored team encryption key really works, and Equals then
    // shows that the content is the administrator's own messaging key.
    crypto::ProtectedKey admin_locked =
        ProtectedFrom(StoredKey(team["protected_keys"], crypto::kUsageMessagingEncryption, admin_id_));
    EXPECT_EQ(admin_locked.encryption_key_id, team_keys[1].key_id);
    Result<crypto::Key> messaging = crypto::DecryptProtectedKey(admin_locked, team_keys[1]);
    ASSERT_TRUE(messaging) << messaging.error().text();
    EXPECT_TRUE(messaging->Equals(*admin_messaging));
  }

  SimAndService env_;
  std::string admin_id_;
  // Starts with the shared constants. A test that sends any other secret, a deliberately wrong one
  // included, must add it here or TearDown will not look for it.
  std::vector<std::string> secrets_ = {kPassword, kPassphrase};
};

TEST_F(TeamKeysE2ETest, CreatesATeamWhoseKeysOpenAlongTheChain) {
  // The keyring is read before the team exists, so ExpectKeyChain later proves that the team's
  // keys hang from the keys already in the backup.
  const crypto::KeyRing admin = AdminWithoutTeam("founder@example.com");
  uiclient::Answer made = Post("/team/create", {{"teamName", "  Night Crew "}, {"passphrase", kPassphrase}});
  ASSERT_EQ(made.status, 200) << made.body;
  json team = JsonOf(made);
  const std::string team_id = team.value("teamID", "");
  EXPECT_THAT(team_id, ::testing::StartsWith("tid:"));
  // The surrounding spaces are trimmed: "  Night Crew " comes back as "Night Crew", and the
  // customer record below must carry the same trimmed name.
  EXPECT_EQ(team["teamName"], "Night Crew");
  EXPECT_EQ(team["status"], "active");
  EXPECT_EQ(team["public_keys"].size(), 2u);

  // The simulator logs a request body as text, so it has to be parsed a second time to compare its
  // members.
  json customer = json::parse(env_.sim().Requests("/customer/create")[0]["body"].get<std::string>());
  EXPECT_EQ(customer["company_name"], "Night Crew");
  EXPECT_EQ(customer["planned_seats"], "0");
  ExpectKeyChain(team_id, admin);

  // The administrator now administers a team with keys.
  uiclient::Answer status = Do("GET", "/isLoggedIn");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(JsonOf(status)["teams"][0]["teamID"], team_id);
  EXPECT_EQ(JsonOf(status)["needTeamKeyRepair"], false);
}

TEST_F(TeamKeysE2ETest, RefusedUploadsLeaveTheTeamForRepair) {
  const crypto::KeyRing admin = AdminWithoutTeam("unlucky@example.com");

  // Refused: tried once, answered 403.
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/addProtectedKeys"}, {"status", 403}, {"times", 1}}));
  // The fault is used up by one request. If the service retried after a 403, the second upload
  // would get through and the answer would not be 403.
  uiclient::Answer forbidden = Post("/team/create", {{"teamName", "First"}, {"passphrase", kPassphrase}});
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, "");
  EXPECT_EQ(Count("/teams/addProtectedKeys"), 1u);
  EXPECT_EQ(Count("/teams/get"), 0u);

  // Failing: tried three times, answered 500 with code 2003.
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/addProtectedKeys"}, {"status", 500}, {"times", 3}}));
  // Three faults cover exactly the three attempts; a fourth would reach the working simulator and
  // succeed.
  uiclient::Answer failed = Post("/team/create", {{"teamName", "Second"}, {"passphrase", kPassphrase}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(JsonOf(failed),
            (json{{"Code", 2003}, {"Subcode", 0}, {"Message", "protected key upload failed"}, {"Details", nullptr}}));
  // The log was not cleared in between, so the single refused upload of "First" is still counted:
  // 1 + 3 = 4.
  EXPECT_EQ(Count("/teams/addProtectedKeys"), 1u + 3u);

  // Both teams stay at the backend with their public keys and nothing else.
  const json customers = env_.sim().Requests("/customer/create");
  ASSERT_EQ(customers.size(), 2u);
  // The failed answer carries no team id, so the id is looked up by name in the simulator's state.
  std::string second;
  const json state = env_.sim().State();
  for (const json& t : state["teams"]) {
    if (t["name"] == "Second") second = t["team_id"];
  }
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(TeamState(second)["public_keys"].size(), 2u);
  EXPECT_TRUE(TeamState(second).value("protected_keys", json::array()).empty());
  EXPECT_EQ(JsonOf(Do("GET", "/isLoggedIn"))["needTeamKeyRepair"], true);

  // The repair gives the team new keys along the whole chain.
  env_.sim().ClearRequests();
  // Only "Second" is repaired; "First" keeps its public keys alone. The log was cleared just
  // before, so the counts below belong to this request.
  uiclient::Answer repaired = Post("/team/generateKeys", {{"TeamID", second}, {"Passphrase", kPassphrase}});
  EXPECT_EQ(repaired.status, 200) << repaired.body;
  EXPECT_EQ(repaired.body, "");
  EXPECT_EQ(Count("/teams/addTeamPublicKeys"), 1u);
  EXPECT_EQ(Count("/teams/addProtectedKeys"), 1u);
  ExpectKeyChain(second, admin);

  // A team with keys needs nothing after reading it.
  env_.sim().ClearRequests();
  // The members are spelled in lower case here and as TeamID and Passphrase above; both spellings
  // have to be accepted.
  EXPECT_EQ(Post("/team/generateKeys", {{"teamid", second}, {"passphrase", kPassphrase}}).status, 200);
  EXPECT_EQ(Count("/teams/get"), 1u);
  EXPECT_EQ(Count("/teams/addTeamPublicKeys") + Count("/teams/addProtectedKeys"), 0u);
}

TEST_F(TeamKeysE2ETest, RequestsFailingTheirChecksReachNoBackend) {
  // Real team and member ids let a case fail only at the check it is aimed at. The log is cleared
  // afterwards because setting up and logging in also reach the backend.
  json org = Organisation(1);
  const std::string team = org["team_id"], member = org["members"][0]["user_id"];
  env_.sim().ClearRequests();
  // Some cases fail two checks at once and so fix their order. An empty name with an empty
  // passphrase gives 1025, so the passphrase comes before the name (1026). "team-1" with an empty
  // passphrase gives 1027, so the team id comes before the passphrase. "tid" with "uid:" gives
  // 1027, so the team id comes before the user id (1008).
  struct Case {
    std::string path;
    std::string body;
    int code;  // 0: 400 without a service error
  } cases[] = {
      {"/team/create", R"({"teamName":"","passphrase":""})", 1025},
      {"/team/create", R"({"TEAMNAME":"Crew"})", 1025},
      {"/team/create", R"({"teamName":" \t ","passphrase":"p"})", 1026},
      {"/team/create", R"({"teamName":"Crew",)", 0},
      {"/team/generateKeys", R"({"TeamID":"tid:","Passphrase":"p"})", 1027},
      {"/team/generateKeys", R"({"TeamID":"team-1","Passphrase":""})", 1027},
      {"/team/generateKeys", R"({"teamID":")" + team + R"(","passphrase":""})", 1025},
      {"/team/generateKeys", "[]", 0},
      {"/team/archiveMember", R"({"TeamID":")" + team + R"(","UserID":"uid:","Password":"x"})", 1008},
      {"/team/archiveMember", R"({"TeamID":"tid","UserID":"uid:","Password":"x"})", 1027},
      {"/team/restoreDataKey", R"({"teamId":")" + team + R"(","userId":"u:12345","Passphrase":"x"})", 1008},
      {"/team/restoreDataKey", R"({"TeamID":"","UserID":")" + member + R"("})", 1027},
      {"/team/rejectDataKeyRestoration", R"({"TeamID":")" + team + R"("})", 1008},
      {"/team/restoreDataKey", R"({"TeamID":"tid:1","UserID":"uid:1","Passphrase":918273645})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    uiclient::Answer a = Do("POST", c.path, c.body);
    EXPECT_EQ(a.status, 400);
    // With code 0 the body could not be decoded. Creating a team and generating keys then answer
    // with an empty body; the member requests answer with an error text, which is checked after
    // the loop.
    if (c.code != 0) {
      EXPECT_EQ(JsonOf(a).value("Code", 0), c.code);
    } else if (c.path == "/team/create" || c.path == "/team/generateKeys") {
      EXPECT_EQ(a.body, "");
    }
  }
  // Not even the keyring is read for a request that fails its checks. This has to stay ahead of
  // the rejection of "tid:x" below, which does reach the backend.
  EXPECT_EQ(env_.sim().Requests("*").size(), 0u) << env_.sim().Requests("*").dump();

  // Member requests describe a body that does not decode, without quoting it.
  uiclient::Answer broken = Do("POST", "/team/archiveMember", R"({"TeamID":"tid:1","Password":"Zq9-pw-fragment)");
  EXPECT_EQ(broken.status, 400);
  EXPECT_THAT(JsonOf(broken).value("error", ""), HasSubstr("invalid JSON"));
  EXPECT_THAT(broken.body + env_.ServiceStderr(), Not(HasSubstr("Zq9-pw")));
  // 918273645 is the numeric passphrase of the last case above. A type error could easily quote
  // the offending value, so the log is searched for it.
  EXPECT_THAT(env_.ServiceStderr(), Not(HasSubstr("918273645")));
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("Cannot bind request"));

  // "tid:x" has the right prefix and something after it, so it passes the local checks and the 404
  // comes from the backend.
  uiclient::Answer none = Post("/team/rejectDataKeyRestoration", {{"TeamID", "tid:x"}, {"UserID", member}});
  EXPECT_EQ(none.status, 404);  // no such team
  EXPECT_THAT(env_.ServiceStderr(),
              HasSubstr("Received an unexpected status code while calling teams/GetKeyRestoration: 404"));
}

TEST_F(TeamKeysE2ETest, WrongPassphraseStopsAfterTheKeyringRead) {
  json org = Organisation(1);
  const std::string team = org["team_id"], member = org["members"][0]["user_id"];
  // With a restoration pending, the 401 for restoreDataKey below can only be due to the
  // passphrase, not to a missing restoration.
  env_.sim().RequestKeyRestoration(team, member);
  env_.sim().ClearRequests();
  const std::string wrong = "Not-the-passphrase-77";
  secrets_.push_back(wrong);
  EXPECT_EQ(Post("/team/create", {{"teamName", "Other"}, {"passphrase", wrong}}).status, 401);
  EXPECT_EQ(Post("/team/generateKeys", {{"TeamID", team}, {"Passphrase", wrong}}).status, 401);
  EXPECT_EQ(Post("/team/restoreDataKey", {{"TeamID", team}, {"UserID", member}, {"Passphrase", wrong}}).status, 401);
  // The two checks work together: every request was a metadata read, and there were three, one for
  // each call. So no call went on to the team or the restoration.
  EXPECT_EQ(env_.sim().Requests("*").size(), Count("/metadata/get/*"));
  EXPECT_EQ(Count("/metadata/get/*"), 3u);
}

TEST_F(TeamKeysE2ETest, ArchivesAMemberWithTheAdministratorsPassword) {
  json org = Organisation(2);
  const std::string team = org["team_id"], member = org["members"][0]["user_id"];

  const std::string wrong = "Wrong-admin-pw-1f0c";
  secrets_.push_back(wrong);
  uiclient::Answer refused = Post("/team/archiveMember", {{"TeamID", team}, {"UserID", member}, {"Password", wrong}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(JsonOf(refused),
            (json{{"Code", 1004}, {"Subcode", 0}, {"Message", "non-matching admin password"}, {"Details", nullptr}}));

  uiclient::Answer archived =
      Post("/team/archiveMember", {{"teamid", team}, {"userid", member}, {"password", org["password"]}});
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(JsonOf(archived), (json{{"userID", member}, {"status", "archived"}}));
  // back() takes the latest request, the one that succeeded, whatever the refused attempt left in
  // the log.
  json sent = json::parse(env_.sim().Requests("/teamadmin/archiveTeamMember").back()["body"].get<std::string>());
  // The whole object is compared, so an extra member sent to the backend fails the test as well.
  EXPECT_EQ(sent, (json{{"password", org["password"]}, {"team_id", team}, {"user_id", member}}));

  // Already archived: the backend's status, without a body.
  uiclient::Answer again =
      Post("/team/archiveMember", {{"TeamID", team}, {"UserID", member}, {"Password", org["password"]}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "");

  // The backend forbids archiving oneself; the warning names the member, not the password.
  uiclient::Answer self =
      Post("/team/archiveMember", {{"TeamID", team}, {"UserID", admin_id_}, {"Password", org["password"]}});
  EXPECT_EQ(self.status, 403);
  EXPECT_EQ(self.body, "");
  EXPECT_THAT(env_.ServiceStderr(),
              HasSubstr("It is forbidden to archive member: {TeamID:" + team + " UserID:" + admin_id_ + "}"));
}

// Adds an organisation of two whose first member is the subject of each restoration. messaging_
// keeps that member's original key, which a restored key must equal.
class RestorationE2ETest : public TeamKeysE2ETest {
 protected:
  void SetUp() override {
    // The base SetUp has to come first: Organisation needs the connected session to log in.
    TeamKeysE2ETest::SetUp();
    org_ = Organisation(2);
    team_ = org_["team_id"];
    member_ = org_["members"][0]["user_id"];
    messaging_ = PrivateKey(org_["members"][0]["private_keys"], crypto::kUsageMessagingEncryption);
  }

  json Restoration() {
    const json team = TeamState(team_);
    for (const json& r : team["restorations"]) {
      if (r["user_id"] == member_) return r;
    }
    ADD_FAILURE() << "no restoration of " << member_;
    return json::object();
  }
  // Uses the organisation's passphrase, since that is the one protecting this administrator's
  // backup.
  uiclient::Answer Restore() {
    return Post("/team/restoreDataKey", {{"TeamID", team_}, {"UserID", member_}, {"Passphrase", org_["passphrase"]}});
  }
  uiclient::Answer Reject() { return Post("/team/rejectDataKeyRestoration", {{"TeamID", team_}, {"UserID", member_}}); }
  // The next read of the restoration answers `restoration` instead.
  void FakeNextRead(const json& restoration) {
    // The simulator's own record stays as it was; only one answer is replaced. A later
    // confirmation or rejection is therefore judged against the real record, and the read after it
    // is genuine again.
    ASSERT_TRUE(env_.sim().AddFault(
        {{"path", "/teamadmin/getKeyRestoration"}, {"status", 200}, {"body", restoration}, {"times", 1}}));
  }
  // The messaging key the confirmed restoration carries, opened with `key`.
  Result<crypto::Key> Restored(const crypto::Key& key) {
    json stored = Restoration()["data_messaging_key"];
    EXPECT_EQ(stored.value("encryption_key_id", ""), key.key_id);
    return crypto::DecryptProtectedKey(ProtectedFrom(stored), key);
  }

  json org_;
  std::string team_, member_;
  crypto::Key messaging_;
};

TEST_F(RestorationE2ETest, MemberOpensTheRestoredKeyWithTheNewKey) {
  json requested = env_.sim().RequestKeyRestoration(team_, member_);
  // The private half of the key the member asked with. The test needs it to open the result as the
  // member would.
  const crypto::Key new_key = KeyFrom(requested["private_key"]);
  uiclient::Answer done = Restore();
  ASSERT_EQ(done.status, 204) << done.body;
  EXPECT_EQ(done.body, "");

  json confirm = json::parse(env_.sim().Requests("/teamadmin/confirmKeyRestoration")[0]["body"].get<std::string>());
  // The etag of the restoration as read is sent back as if_match, so the backend can refuse an
  // answer to a record that has since changed.
  EXPECT_EQ(confirm["if_match"], requested["etag"]);
  EXPECT_EQ(confirm["team_id"], team_);
  EXPECT_EQ(confirm["user_id"], member_);
  EXPECT_FALSE(confirm.contains("author_id"));
  EXPECT_EQ(confirm["data_messaging_key"]["usage"], "MessagingEncryption");
  EXPECT_EQ(confirm["data_messaging_key"]["subject"], member_);
  // The restored key keeps its original key_id; only the key it is locked with is new, and that
  // one is named by encryption_key_id.
  EXPECT_EQ(confirm["data_messaging_key"]["key_id"], messaging_.key_id);

  EXPECT_EQ(Restoration()["status"], "confirmed");
  Result<crypto::Key> restored = Restored(new_key);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(restored->Equals(messaging_));

  // Confirmed already: the backend's 409 passes through.
  uiclient::Answer again = Restore();
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "");
}

TEST_F(RestorationE2ETest, KeyIsProtectedForTheFirstIdentityEncryptionKey) {
  json requested = env_.sim().RequestKeyRestoration(team_, member_);
  const crypto::Key new_key = KeyFrom(requested["private_key"]);
  json record = Restoration();
  Result<crypto::KeyPair> decoy = crypto::CreateMessagingEncryptionKey(member_);
  ASSERT_TRUE(decoy);
  json decoy_json = {{"key", decoy->public_key.key},
                     {"key_id", decoy->public_key.key_id},
                     {"usage", "MessagingEncryption"},
                     {"protocol", "Saltpack"},
                     {"encoding", "base64"}};
  // The decoy goes to the front, so code that simply took pub_keys[0] would lock the messaging key
  // for it and new_key could not open the result. The etag is untouched, so the confirmation still
  // matches the real record.
  record["pub_keys"].insert(record["pub_keys"].begin(), decoy_json);
  FakeNextRead(record);
  ASSERT_EQ(Restore().status, 204);
  Result<crypto::Key> restored = Restored(new_key);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(restored->Equals(messaging_));
}

TEST_F(RestorationE2ETest, RestorationsTheServiceCannotCarryOut) {
  // None pending: the backend's 404 passes through.
  EXPECT_EQ(Restore().status, 404);
  EXPECT_EQ(Reject().status, 404);

  // No identity encryption key to protect the messaging key for.
  env_.sim().RequestKeyRestoration(team_, member_);
  json record = Restoration();
  // Every usage is rewritten, which leaves no key the service could choose for encryption.
  for (json& k : record["pub_keys"]) k["usage"] = "IdentitySigning";
  FakeNextRead(record);
  uiclient::Answer unprotectable = Restore();
  EXPECT_EQ(unprotectable.status, 500);
  EXPECT_EQ(unprotectable.body, "");
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("Cannot restore the user messaging key"));
  // The service gives up before confirming, so the restoration stays pending and the steps below
  // can use it again.
  EXPECT_EQ(Count("/teamadmin/confirmKeyRestoration"), 0u);

  // The restoration changed between reading and answering it: 412.
  record = Restoration();
  // Copied from a fresh read, because the earlier record had its usages altered. Only the etag
  // differs now, so the 412 can have no other cause.
  json stale = record;
  stale["etag"] = "etag-from-before";
  FakeNextRead(stale);
  uiclient::Answer late = Restore();
  EXPECT_EQ(late.status, 412);
  EXPECT_EQ(late.body, "");
  // Restore used up the first faked read, so the stale record must be set up again for Reject.
  FakeNextRead(stale);
  EXPECT_EQ(Reject().status, 412);
  EXPECT_EQ(Restoration()["status"], "pending");
}

TEST_F(RestorationE2ETest, RejectsARestoration) {
  json requested = env_.sim().RequestKeyRestoration(team_, member_);
  uiclient::Answer done = Reject();
  EXPECT_EQ(done.status, 204);
  EXPECT_EQ(done.body, "");
  json sent = json::parse(env_.sim().Requests("/teamadmin/rejectKeyRestoration")[0]["body"].get<std::string>());
  // A rejection is tied to the etag in the same way as a confirmation, and it carries no key.
  EXPECT_EQ(sent, (json{{"if_match", requested["etag"]}, {"team_id", team_}, {"user_id", member_}}));
  EXPECT_EQ(Restoration()["status"], "rejected");
  EXPECT_EQ(Reject().status, 409);
}

TEST_F(RestorationE2ETest, QuorkAdminCommands) {
  auto admin = [&](std::vector<std::string> args, const std::string& input = "") {
    return env_.RunAdmin(std::move(args), input);
  };
  // The newline ends the line, as if the passphrase had been typed.
  const std::string passphrase = org_["passphrase"].get<std::string>() + "\n";

  env_.sim().RequestKeyRestoration(team_, member_);
  testing::RunResult restored = admin({"restore-key", team_, member_, "--passphrase-stdin"}, passphrase);
  EXPECT_EQ(restored.status.code, 0) << restored.err;
  EXPECT_EQ(Restoration()["status"], "confirmed");

  // The first restoration is already confirmed, so rejecting needs a new request.
  env_.sim().RequestKeyRestoration(team_, member_);
  testing::RunResult rejected = admin({"reject-restore", team_, member_});
  EXPECT_EQ(rejected.status.code, 0) << rejected.err;
  EXPECT_EQ(Restoration()["status"], "rejected");

  // The failed attempt must come before the successful one below: once the member is archived, the
  // backend answers 409 instead.
  testing::RunResult wrong = admin({"archive-member", team_, member_, "--password-stdin"}, "not-it\n");
  EXPECT_EQ(wrong.status.code, 41);
  EXPECT_THAT(wrong.out, HasSubstr("\"Code\":1004"));
  // One sentence on standard error: the cause, the status and the service's error record.
  EXPECT_THAT(wrong.err, HasSubstr("wrong account password: give the password you log in with, not the key backup "
                                   "passphrase (401)"));
  EXPECT_THAT(wrong.err, HasSubstr("error 1004: non-matching admin password"));
  testing::RunResult archived =
      admin({"archive-member", team_, member_, "--password-stdin"}, org_["password"].get<std::string>() + "\n");
  EXPECT_EQ(archived.status.code, 0) << archived.err;
  EXPECT_EQ(json::parse(archived.out), (json{{"userID", member_}, {"status", "archived"}}));

  testing::RunResult created = admin({"team", "create", "Second Team", "--passphrase-stdin"}, passphrase);
  ASSERT_EQ(created.status.code, 0) << created.err;
  json team = json::parse(created.out);
  EXPECT_EQ(team["teamName"], "Second Team");
  EXPECT_EQ(team["status"], "active");
  // The team was created with its keys, so this repair finds nothing to do and must still exit
  // with 0.
  testing::RunResult repaired = admin({"team", "repair", team["teamID"], "--passphrase-stdin"}, passphrase);
  EXPECT_EQ(repaired.status.code, 0) << repaired.err;

  // Secrets only from the terminal or standard input; usage errors exit 2.
  EXPECT_EQ(admin({"team", "create", "X", "--passphrase-stdin"}).status.code, 2);
  // "rename" is not a subcommand of team, and the next call lacks the member id; both count as
  // usage errors.
  EXPECT_EQ(admin({"team", "rename", "X"}).status.code, 2);
  EXPECT_EQ(admin({"archive-member", team_}).status.code, 2);
  testing::RunResult help = admin({"team", "--help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_THAT(help.out, HasSubstr("repair"));
}

}  // namespace
}  // namespace quork::e2e
