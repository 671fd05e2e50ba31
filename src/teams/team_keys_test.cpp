/*
 * Follows team keys from generation through protection and upload to the creation and repair of a
 * whole team. The network tests script status codes per path in an in-process HTTP server, run the
 * operation through the real clients, and then read back the calls the server recorded. The path
 * list shows the order of steps, the retries and where a failure stopped; the JSON bodies show
 * what was sent. For creation and repair, one administrator ring is built and sealed once per
 * suite and served as the key backup, so the passphrase and owner given to a case decide whether
 * its keys can be had.
 */
#include "teams/team_keys.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/loopback_server_for_test.h"
#include "crypto/bytes.h"
#include "crypto/identity_package.h"
#include "crypto/protect.h"
#include "keys/admin_key_service.h"
#include "support/fake_env.h"

namespace quork::teams {
namespace {

using nlohmann::json;

const std::string kOwner = "uid:admin-1";
const std::string kPassphrase = "team-keys-passphrase";
// The id that the scripted customer/create hands out. The tests never pass it to CreateTeam, so
// finding it in later requests shows that it was taken from that response.
const std::string kNewTeam = "tid:new-team";
const backend::HeaderMap kHeaders = {{"Authorization", "Bearer tok"}};

// These strings serve as script keys and as the expected entries of Paths(), so a change here
// moves both together.
constexpr const char* kBackupPath = "/metadata/get/user:private_key_backup";
constexpr const char* kCustomerPath = "/customer/create";
constexpr const char* kProtectedPath = "/teams/addProtectedKeys";
constexpr const char* kPublicPath = "/teams/addTeamPublicKeys";
constexpr const char* kGetPath = "/teams/get";

// Replaces the wait between attempts with a call that returns at once, so that a case with three
// failing attempts costs no real time.
backend::BackoffOption NoWait() {
  return backend::WithSleeper([](std::chrono::milliseconds) {});
}

// The administrator's private keyring, as the key backup holds it.
struct AdminRing {
  // The order is fixed by MakeAdminRing: index 0 is the identity signing key, 1 the identity
  // encryption key and 2 the messaging key. The two accessors below rely on it.
  crypto::KeyRing ring;
  const crypto::Key& identity() const { return ring.keys[1]; }
  const crypto::Key& messaging() const { return ring.keys[2]; }
};

AdminRing MakeAdminRing() {
  AdminRing out;
  using Create = Result<crypto::KeyPair> (*)(std::string_view);
  // The order of this list is the index order that identity() and messaging() read; a new key type
  // belongs at the end.
  for (Create create : {Create{crypto::CreateIdentitySigningKey}, Create{crypto::CreateIdentityEncryptionKey},
                        Create{crypto::CreateMessagingEncryptionKey}}) {
    Result<crypto::KeyPair> pair = create(kOwner);
    EXPECT_TRUE(pair);
    out.ring.keys.push_back(pair->private_key);
  }
  return out;
}

// The backend operations of team creation and repair on a real loopback
// server. Each path answers the statuses scripted for it in turn, then 200.
class TeamBackend {
 public:
  // The handlers run on the server's threads while the test runs on its own, so the script, backup
  // and status members are reached under mu_. The handlers do not judge the requests; tests do
  // that afterwards through Paths() and Body().
  TeamBackend() {
    httplib::Server& s = server_.server();
    // One request per connection: a connection kept open would hold up the
    // server's stop until it times out.
    s.set_keep_alive_max_count(1);
    // The pattern accepts any metadata key, yet the script consulted is that of kBackupPath. A
    // request for a different key would still get the backup, and would show up as a wrong entry
    // in Paths().
    s.Get(R"(/metadata/get/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      // Next locks mu_ itself and releases it on return. It has to run before the lock below,
      // because std::mutex is not recursive and a nested lock would be undefined behaviour,
      // typically a hang.
      if (int status = Next(kBackupPath); status != 200) return Answer(res, status);
      std::lock_guard lock(mu_);
      // An empty backup stands for an owner who has none; the "no backup" case expects this 404 to
      // surface as code 3000.
      if (backup_.empty()) return Answer(res, 404);
      res.set_content(
          json{{"key", "user:private_key_backup"}, {"value", crypto::Base64Encode(crypto::AsBytes(backup_))}}.dump(),
          "application/json");
    });
    s.Post(kCustomerPath, [this](const httplib::Request&, httplib::Response& res) {
      if (int status = Next(kCustomerPath); status != 200) return Answer(res, status);
      res.set_content(json{{"customer_id", "cid:1"}, {"team_id", kNewTeam}}.dump(), "application/json");
    });
    for (const char* path : {kProtectedPath, kPublicPath}) {
      // `path` is captured by value because the handler runs long after the loop variable is gone;
      // the text it points to is a constant and stays valid.
      s.Post(path, [this, path](const httplib::Request&, httplib::Response& res) {
        if (int status = Next(path); status != 200) return Answer(res, status);
        res.set_content("{}", "application/json");
      });
    }
    // The team id is echoed from the request, so a test that sees the right id in the result knows
    // the right id was asked for. The status is whatever SetTeamStatus left: the uploads do not
    // change it, which is how a team can still read "nokeys" after a successful upload.
    s.Post(kGetPath, [this](const httplib::Request& req, httplib::Response& res) {
      if (int status = Next(kGetPath); status != 200) return Answer(res, status);
      std::lock_guard lock(mu_);
      res.set_content(
          json{{"teamID", json::parse(req.body).value("teamID", "")}, {"teamName", "Crew"}, {"status", team_status_}}
              .dump(),
          "application/json");
    });
  }

  void SetBackup(std::string text) {
    std::lock_guard lock(mu_);
    backup_ = std::move(text);
  }
  void SetTeamStatus(std::string status) {
    std::lock_guard lock(mu_);
    team_status_ = std::move(status);
  }
  // Replaces what is left of an earlier script for the path instead of adding to it. Each call
  // takes one status, and a scripted 200 counts as one too.
  void Script(const std::string& path, std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    scripts_[path].assign(statuses.begin(), statuses.end());
  }

  // The paths called, in order (the query, if any, left out).
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    // Without a query, find gives npos and substr then keeps the whole target.
    for (const auto& r : server_.seen()) out.push_back(r.target.substr(0, r.target.find('?')));
    return out;
  }
  // The JSON body of the n-th call of `path`.
  json Body(const std::string& path, size_t n = 0) const {
    for (const auto& r : server_.seen()) {
      // The path is compared first, so n is counted down on matching calls alone. With n = 1 the
      // first match tests 1 == 0 and leaves n at 0, and the second match is returned. Unlike in
      // Paths(), the target is compared with its query included.
      if (r.target == path && n-- == 0) return json::parse(r.body);
    }
    // ADD_FAILURE records the failure without leaving the function, so a null JSON value is
    // returned and the caller's comparisons can carry on.
    ADD_FAILURE() << "no call " << n << " of " << path;
    return json();
  }

  // The clients get their own no-wait sleeper here, separate from the one that tests pass for the
  // uploads.
  backend::Configuration Config() const {
    return backend::Configuration{.base_path = server_.url(), .retry_options = {NoWait()}};
  }

 private:
  int Next(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path that was never scripted gets an empty queue here and so answers 200. With {500, 200}
    // the first call gets 500, the second 200, and any later call 200 because the queue has run
    // out.
    std::deque<int>& script = scripts_[path];
    if (script.empty()) return 200;
    int status = script.front();
    script.pop_front();
    return status;
  }
  static void Answer(httplib::Response& res, int status) {
    res.status = status;
    res.set_content(R"({"error":"scripted"})", "application/json");
  }

  backend::testing::LoopbackServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<int>> scripts_;  // guarded by mu_
  std::string backup_;                              // guarded by mu_
  std::string team_status_ = "active";              // guarded by mu_
};

TEST(TeamKeyCollection, FreshPairsWithoutSubject) {
  quork::testing::FakeEnv env;
  // The clock is pinned so that the creation time can be compared as exact text: 1700000000
  // seconds is 2023-11-14 22:13:20 UTC.
  env.SetNow(Time::FromUnix(1700000000));
  Result<TeamKeyCollection> keys = NewTeamKeyCollection(env);
  ASSERT_TRUE(keys) << keys.error().text();
  const struct {
    const crypto::Key& key;
    std::string_view usage, description;
  } cases[] = {
      {keys->identity_signing_private_key, crypto::kUsageIdentitySigning, "IdentitySigningPrivateKey"},
      {keys->identity_signing_public_key, crypto::kUsageIdentitySigning, "IdentitySigningPublicKey"},
      {keys->identity_encryption_private_key, crypto::kUsageIdentityEncryption, "IdentityEncryptionPrivateKey"},
      {keys->identity_encryption_public_key, crypto::kUsageIdentityEncryption, "IdentityEncryptionPublicKey"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.usage, c.usage);
    EXPECT_EQ(c.key.description, c.description);
    EXPECT_EQ(c.key.subject, "");
    EXPECT_EQ(c.key.created_at.RFC3339Nano(), "2023-11-14T22:13:20Z");  // the environment's clock, in UTC
  }
  // Both halves of a pair carry the same key id, while the two pairs differ. The later tests
  // depend on this when they match an encryption_key_id against either half.
  EXPECT_EQ(keys->identity_signing_private_key.key_id, keys->identity_signing_public_key.key_id);
  EXPECT_EQ(keys->identity_encryption_private_key.key_id, keys->identity_encryption_public_key.key_id);
  EXPECT_NE(keys->identity_signing_public_key.key_id, keys->identity_encryption_public_key.key_id);
}

TEST(TeamKeyCollection, ProtectedKeysOpenOnlyForTheirRecipient) {
  const AdminRing admin = MakeAdminRing();
  quork::testing::FakeEnv env;
  Result<TeamKeyCollection> team = NewTeamKeyCollection(env);
  ASSERT_TRUE(team);

  Result<TeamProtectedKeyCollection> locked = team->GenerateProtectedKeys("tid:t1", admin.identity());
  ASSERT_TRUE(locked) << locked.error().text();
  const struct {
    const crypto::ProtectedKey& locked;
    const crypto::Key& plain;
    std::string_view description;
  } team_cases[] = {
      {locked->identity_signing_key, team->identity_signing_private_key, "ProtectedIdentitySigningPrivateKey"},
      {locked->identity_encryption_key, team->identity_encryption_private_key, "ProtectedIdentityEncryptionPrivateKey"},
  };
  for (const auto& c : team_cases) {
    // The generated private keys have an empty subject; the team id enters when they are
    // protected.
    EXPECT_EQ(c.locked.subject, "tid:t1");
    EXPECT_EQ(c.locked.description, c.description);
    EXPECT_EQ(c.locked.key_id, c.plain.key_id);
    EXPECT_EQ(c.locked.encryption_key_id, admin.identity().key_id);
    EXPECT_EQ(c.locked.encryption_protocol, "Saltpack");
    EXPECT_EQ(c.locked.encryption_encoding, "base85");
    Result<crypto::Key> opened = crypto::DecryptProtectedKey(c.locked, admin.identity());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(opened->Equals(c.plain));
    // The team's own encryption key must not open the keys locked for the administrator, or the
    // choice of recipient would have no effect.
    EXPECT_FALSE(crypto::DecryptProtectedKey(c.locked, team->identity_encryption_private_key));
  }

  // This is the opposite direction: the administrator's identity key is now the sender and the
  // team's encryption key the recipient. The subject therefore stays the administrator's, and the
  // sender's own key must fail to open the result below.
  Result<crypto::ProtectedKey> user = team->GenerateProtectedUserKey(admin.identity(), admin.messaging());
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->subject, kOwner);
  EXPECT_EQ(user->encryption_key_id, team->identity_encryption_public_key.key_id);
  Result<crypto::Key> opened = crypto::DecryptProtectedKey(*user, team->identity_encryption_private_key);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->Equals(admin.messaging()));
  EXPECT_FALSE(crypto::DecryptProtectedKey(*user, admin.identity()));

  // An administrator key that is no Saltpack key text fails unchanged.
  crypto::Key odd = admin.identity();
  odd.encoding = "base85";
  Result<TeamProtectedKeyCollection> refused = team->GenerateProtectedKeys("tid:t1", odd);
  ASSERT_FALSE(refused);
  // The whole text is compared, so a "cannot encrypt ..." prefix on this error would fail the
  // test. It comes from deriving the administrator's public key, before either team key is
  // protected.
  EXPECT_EQ(refused.error().text(), "unknown encoding");
}

TEST(TeamKeyUpload, AttemptsAndOutcomeByStatus) {
  struct Case {
    std::vector<int> statuses;
    // `waits` counts calls of the sleeper. Three 500s give three waits, so the sleeper is also
    // called after the last failed attempt; {500, 200} gives one, and a 403 ends the upload
    // without one. In {404, 403} the first status is retried and the second stops it, so the
    // outcome is forbidden after two attempts and one wait.
    size_t attempts, waits;
    int code;  // coded outcome, 0: none
    bool forbidden;
  } cases[] = {
      {{200}, 1, 0, 0, false},      {{403}, 1, 0, 0, true},      {{500, 500, 500}, 3, 3, 2003, false},
      {{500, 200}, 2, 1, 0, false}, {{404, 403}, 2, 1, 0, true},
  };
  for (bool protected_keys : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (protected_keys ? "protected" : "public") << " " << c.statuses.size()
                                        << " statuses, first " << c.statuses[0]);
      // A fresh server per case makes the recorded calls start empty, so Paths() can be compared
      // as a whole.
      TeamBackend backend;
      const std::string path = protected_keys ? kProtectedPath : kPublicPath;
      backend.Script(path, c.statuses);
      backend::TeamsServiceApi teams(backend.Config());
      size_t waits = 0;
      const std::vector<backend::BackoffOption> retry{
          backend::WithSleeper([&waits](std::chrono::milliseconds) { ++waits; })};
      Status done = protected_keys
                        ? AddProtectedTeamKeys(teams, kHeaders, "tid:t1", {{.key = "k", .usage = "u"}}, retry)
                        : AddPublicTeamKeys(teams, kHeaders, "tid:t1", {{.key = "k", .usage = "u"}}, retry);
      // The expected value is `attempts` copies of the one path, which also rules out a call to
      // any other endpoint.
      EXPECT_EQ(backend.Paths(), std::vector<std::string>(c.attempts, path));
      EXPECT_EQ(waits, c.waits);
      // The comparison is exact, so members left empty in the key record must be absent from the
      // JSON, not sent as empty strings. The extra pair of braces around the key makes "keys" an
      // array holding one object.
      EXPECT_EQ(backend.Body(path), (json{{"keys", {{{"key", "k"}, {"usage", "u"}}}}, {"team_id", "tid:t1"}}));
      if (c.code == 0 && !c.forbidden) {
        EXPECT_TRUE(done) << done.error().text();
        continue;
      }
      ASSERT_FALSE(done);
      // Forbidden is recognised by its root error and has code 0, whereas an exhausted upload is
      // recognised by code 2003; each case checks both, so one cannot pass for the other.
      EXPECT_EQ(done.error().RootIs(ErrForbidden()), c.forbidden) << done.error().text();
      EXPECT_EQ(done.error().Code(), c.code);
      if (c.code == 2003) {
        EXPECT_EQ(done.error().record()->message,
                  protected_keys ? "protected key upload failed" : "public key upload failed");
      }
    }
  }
}

TEST(TeamKeyUpload, TransportFailureIsTheOutcome) {
  // Nothing is expected to listen on this port, so the attempts fail before there is any HTTP
  // status.
  backend::TeamsServiceApi teams(
      backend::Configuration{.base_path = "http://127.0.0.1:1", .retry_options = {NoWait()}});
  Status done = AddProtectedTeamKeys(teams, kHeaders, "tid:t1", {}, {NoWait()});
  ASSERT_FALSE(done);
  // Code 0 tells a transport error from the coded 2003 error that an unexpected status would give.
  EXPECT_EQ(done.error().Code(), 0) << done.error().text();
  EXPECT_FALSE(done.error().RootIs(ErrForbidden()));
}

// The sealed administrator ring is shared by the suite, while googletest builds a new fixture
// object, and with it a new server and clients, for each test. Tests may therefore change backend
// state freely but must leave admin_ and backup_ as they are.
class TeamCreationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    admin_ = new AdminRing(MakeAdminRing());
    // Seals the ring under the owner and passphrase that the tests use by default. Cases that need
    // a failing keyring or key lookup vary one of these two and keep the same backup.
    Result<std::string> sealed = crypto::IdentityPackageSeal(admin_->ring, kOwner, kPassphrase);
    ASSERT_TRUE(sealed);
    backup_ = new std::string(*sealed);
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete backup_;
  }

  void SetUp() override {
    backend_.SetBackup(*backup_);
    key_service_.SetOwner(kOwner);
  }

  // The result holds references to fixture members, so it is valid as long as the test object is.
  TeamKeyBackend Backend() {
    return {.env = env_, .teams = teams_, .customers = customers_, .key_service = key_service_,
            .upload_retry = {NoWait()}};
  }

  static AdminRing* admin_;
  static std::string* backup_;
  // Declared ahead of the clients and the key service because their initializers call
  // backend_.Config(), and members are initialized in declaration order. The same holds for env_,
  // which the key service takes.
  TeamBackend backend_;
  quork::testing::FakeEnv env_;
  backend::TeamsServiceApi teams_{backend_.Config()};
  backend::CustomerServiceApi customers_{backend_.Config()};
  keys::KeyService key_service_{env_, backend_.Config()};
};

AdminRing* TeamCreationTest::admin_ = nullptr;
std::string* TeamCreationTest::backup_ = nullptr;

TEST_F(TeamCreationTest, CreatesTheCustomerAndStoresTheProtectedKeys) {
  Result<backend::TeamsTeam> team = CreateTeam(Backend(), nullptr, kHeaders, "Crew", kPassphrase);
  ASSERT_TRUE(team) << team.error().text();
  EXPECT_EQ(team->team_id, kNewTeam);
  EXPECT_EQ(team->status, "active");
  // The backup is read before the customer is created, so a wrong passphrase leaves no half-made
  // team behind. The protected keys are stored before the team is read back, so the returned
  // status reflects the finished team.
  EXPECT_EQ(backend_.Paths(), (std::vector<std::string>{kBackupPath, kCustomerPath, kProtectedPath, kGetPath}));

  json customer = backend_.Body(kCustomerPath);
  EXPECT_EQ(customer["company_name"], "Crew");
  EXPECT_EQ(customer["planned_seats"], "0");
  EXPECT_FALSE(customer.contains("customer_ref"));
  EXPECT_FALSE(customer.contains("team_name"));
  // The public halves travel with customer/create, encryption key first, which is why the path
  // list has no separate public key upload.
  ASSERT_EQ(customer["public_keys"].size(), 2u);
  EXPECT_EQ(customer["public_keys"][0]["description"], "IdentityEncryptionPublicKey");
  EXPECT_EQ(customer["public_keys"][1]["description"], "IdentitySigningPublicKey");
  for (const json& key : customer["public_keys"]) {
    EXPECT_FALSE(key.contains("created_at"));
    EXPECT_FALSE(key.contains("subject"));
  }

  json stored = backend_.Body(kProtectedPath);
  EXPECT_EQ(stored["team_id"], kNewTeam);
  const struct {
    // `opened_by` is the id of the key that can open the entry. The two team keys are for the
    // administrator's identity key; the administrator's messaging key is for the team's encryption
    // key, whose id is taken from the first key published above.
    std::string usage, subject, opened_by;
  } want[] = {
      {"IdentitySigning", kNewTeam, admin_->identity().key_id},
      {"IdentityEncryption", kNewTeam, admin_->identity().key_id},
      {"MessagingEncryption", kOwner, customer["public_keys"][0]["key_id"].get<std::string>()},
  };
  ASSERT_EQ(stored["keys"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored["keys"][i]["usage"], want[i].usage);
    EXPECT_EQ(stored["keys"][i]["subject"], want[i].subject);
    EXPECT_EQ(stored["keys"][i]["encryption_key_id"], want[i].opened_by);
    EXPECT_EQ(stored["keys"][i]["encryption_encoding"], "base85");
    EXPECT_FALSE(stored["keys"][i].contains("created_at"));
  }
  // The team is asked for by the id from customer/create, and the request has no other member.
  EXPECT_EQ(backend_.Body(kGetPath), (json{{"teamID", kNewTeam}}));
}

TEST_F(TeamCreationTest, FailuresStopAtTheirStep) {
  const std::vector<std::string> through_customer{kBackupPath, kCustomerPath};
  struct Case {
    std::string name;
    std::function<void(TeamBackend&)> setup;
    // These defaults describe a run that would succeed, so each case names just what it changes
    // and what it expects.
    std::string passphrase = kPassphrase;
    std::string owner = kOwner;
    std::string text;  // the whole error text ("": not checked)
    int code = 0;
    bool forbidden = false;
    std::vector<std::string> paths;
  } cases[] = {
      {.name = "wrong passphrase",
       .setup = [](TeamBackend&) {},
       .passphrase = "not-the-passphrase",
       .text = "cannot get keyring: authentication failed",
       .paths = {kBackupPath}},
      {.name = "no backup", .setup = [](TeamBackend& b) { b.SetBackup(""); }, .code = 3000, .paths = {kBackupPath}},
      {.name = "customer refused",
       .setup = [](TeamBackend& b) { b.Script(kCustomerPath, {500}); },
       .text = "Received an unexpected status code while calling customer/create: 500",
       .paths = through_customer},
      {.name = "key of another owner",
       .setup = [](TeamBackend&) {},
       .owner = "uid:someone-else",
       .text = "cannot get key from keyring: not found",
       .paths = through_customer},
      {.name = "upload forbidden",
       .setup = [](TeamBackend& b) { b.Script(kProtectedPath, {403}); },
       .forbidden = true,
       .paths = {kBackupPath, kCustomerPath, kProtectedPath}},
      {.name = "upload failing",
       .setup =
           [](TeamBackend& b) {
             // Three statuses use up the three attempts. With fewer, the script would run out, the
             // next attempt would get 200 and the upload would succeed. The mixed 502 shows that
             // the outcome does not depend on which failing status came last or between.
             b.Script(kProtectedPath, {500, 502, 500});
           },
       .code = 2003,
       .paths = {kBackupPath, kCustomerPath, kProtectedPath, kProtectedPath, kProtectedPath}},
      {.name = "team not read",
       .setup = [](TeamBackend& b) { b.Script(kGetPath, {404}); },
       .text = "Received an unexpected status code while calling teams/get: 404",
       .paths = {kBackupPath, kCustomerPath, kProtectedPath, kGetPath}},
      {.name = "team still without keys",
       .setup = [](TeamBackend& b) { b.SetTeamStatus("nokeys"); },
       .text = "Code: [2003] SubCode: [0] Message: [Team has no keys]",
       .code = 2003,
       .paths = {kBackupPath, kCustomerPath, kProtectedPath, kGetPath}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server, clients and key service; of the fixture's members just the
    // sealed backup is used, so no script or recorded call carries over.
    TeamBackend backend;
    backend.SetBackup(*backup_);
    c.setup(backend);
    backend::TeamsServiceApi teams(backend.Config());
    backend::CustomerServiceApi customers(backend.Config());
    quork::testing::FakeEnv env;
    keys::KeyService key_service(env, backend.Config());
    key_service.SetOwner(c.owner);
    Result<backend::TeamsTeam> team =
        CreateTeam({.env = env, .teams = teams, .customers = customers, .key_service = key_service,
                    .upload_retry = {NoWait()}},
                   nullptr, kHeaders, "Crew", c.passphrase);
    // A fatal assertion leaves the test function, so an unexpected success also ends the remaining
    // cases.
    ASSERT_FALSE(team);
    if (!c.text.empty()) {
      EXPECT_EQ(team.error().text(), c.text);
    }
    EXPECT_EQ(team.error().Code(), c.code) << team.error().text();
    EXPECT_EQ(team.error().RootIs(ErrForbidden()), c.forbidden) << team.error().text();
    // The list must match exactly, which shows that nothing runs after the failing step. It also
    // shows that customer/create and teams/get are not repeated: their scripts hold one failure,
    // so a second call would have been answered with 200.
    EXPECT_EQ(backend.Paths(), c.paths);
  }
}

TEST_F(TeamCreationTest, RepairOnlyForATeamWithoutKeys) {
  struct Case {
    std::string name;
    // What teams/get reports for the team. Only "nokeys" leads to uploads; "active" must end in
    // success after the backup and the team have been read.
    std::string status;
    std::map<std::string, std::vector<int>> scripts;
    std::string passphrase = kPassphrase;
    int code = 0;
    bool forbidden = false;
    std::string text;
    std::vector<std::string> paths;
  } cases[] = {
      {.name = "active team", .status = "active", .paths = {kBackupPath, kGetPath}},
      {.name = "wrong passphrase",
       .status = "nokeys",
       .passphrase = "wrong",
       .text = "cannot get keyring: authentication failed",
       .paths = {kBackupPath}},
      {.name = "repaired", .status = "nokeys", .paths = {kBackupPath, kGetPath, kPublicPath, kProtectedPath}},
      {.name = "public upload forbidden",
       .status = "nokeys",
       .scripts = {{kPublicPath, {403}}},
       .forbidden = true,
       .paths = {kBackupPath, kGetPath, kPublicPath}},
      {.name = "public upload failing",
       .status = "nokeys",
       .scripts = {{kPublicPath, {500, 500, 500}}},
       .code = 2003,
       .paths = {kBackupPath, kGetPath, kPublicPath, kPublicPath, kPublicPath}},
      {.name = "team not read",
       .status = "nokeys",
       .scripts = {{kGetPath, {403}}},
       .text = "Received an unexpected status code while calling teams/get: 403",
       .paths = {kBackupPath, kGetPath}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeamBackend backend;
    backend.SetBackup(*backup_);
    backend.SetTeamStatus(c.status);
    // Applied before the call, since the handlers take their statuses as the requests arrive;
    // paths a case leaves out answer 200.
    for (const auto& [path, statuses] : c.scripts) backend.Script(path, statuses);
    backend::TeamsServiceApi teams(backend.Config());
    backend::CustomerServiceApi customers(backend.Config());
    quork::testing::FakeEnv env;
    keys::KeyService key_service(env, backend.Config());
    key_service.SetOwner(kOwner);
    Status done =
        GenerateKeys({.env = env, .teams = teams, .customers = customers, .key_service = key_service,
                      .upload_retry = {NoWait()}},
                     nullptr, kHeaders, "tid:broken", c.passphrase);
    // Checked before the outcome so that it covers successes and failures alike. The public upload
    // comes first, and when it fails no protected key is sent.
    EXPECT_EQ(backend.Paths(), c.paths);
    // Four calls single out the "repaired" case, as no other case here has that many. A new
    // failing case with four expected paths would wrongly be held to success, so this condition
    // would need to change with it.
    if (c.paths.size() == 4) {
      ASSERT_TRUE(done) << done.error().text();
      json published = backend.Body(kPublicPath);
      EXPECT_EQ(published["team_id"], "tid:broken");
      ASSERT_EQ(published["keys"].size(), 2u);
      EXPECT_EQ(published["keys"][0]["usage"], "IdentityEncryption");
      EXPECT_EQ(published["keys"][1]["usage"], "IdentitySigning");
      json stored = backend.Body(kProtectedPath);
      ASSERT_EQ(stored["keys"].size(), 3u);
      EXPECT_EQ(stored["keys"][0]["subject"], "tid:broken");
      EXPECT_EQ(stored["keys"][1]["subject"], "tid:broken");
      EXPECT_EQ(stored["keys"][2]["subject"], kOwner);
      // The administrator's messaging key must be locked for the encryption key published in this
      // same run, otherwise the holders of the new team key could not open it.
      EXPECT_EQ(stored["keys"][2]["encryption_key_id"], published["keys"][0]["key_id"]);
      continue;
    }
    // A case that names no code, text or forbidden outcome is expected to succeed; here that is
    // the active team, which needs no keys.
    if (c.code == 0 && !c.forbidden && c.text.empty()) {
      EXPECT_TRUE(done) << done.error().text();
      continue;
    }
    ASSERT_FALSE(done);
    if (!c.text.empty()) {
      EXPECT_EQ(done.error().text(), c.text);
    }
    EXPECT_EQ(done.error().Code(), c.code) << done.error().text();
    EXPECT_EQ(done.error().RootIs(ErrForbidden()), c.forbidden) << done.error().text();
  }
}

}  // namespace
}  // namespace quork::teams
