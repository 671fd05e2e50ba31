// The simulator's own contract: what the service and the end-to-end tests
// rely on. The simulator runs inside the test process on a loopback port and
// is driven over real HTTP.
#include <curl/curl.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <sstream>

#include "clients.h"
#include "content.h"
#include "crypto/aes_cbc.h"
#include "crypto/identity_package.h"
#include "crypto/protect.h"
#include "launch.h"
#include "support/sim_client.h"
#include "support/temp_dir.h"

namespace quork::sim {
namespace {

using quork::testing::SimClient;
using nlohmann::json;

// Start passes only the secret to the launch options, so this id has to be one the simulator
// accepts by itself; with any other, the token calls would be refused.
constexpr const char* kClientId = "QuorkWorkStewardProduction1.0";
constexpr const char* kSecret = "SimTestSecret0000000000000000000000000000000";

// Builds the value of an HTTP Basic header: id and secret are joined by a colon and then encoded.
// An id must not hold a colon, since a reader splits at the first one.
std::string Basic(const std::string& id, const std::string& secret) {
  return "Basic " + Base64Encode(id + ":" + secret);
}

// Each test gets a new fixture object and so its own simulator: accounts, clock, faults and
// request log start fresh and cannot leak from one test into the next. The helpers cover the ways
// in: TokenCall for client credentials, Api for a bearer token, and c() for control calls.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(LaunchOptions{}); }

  // Overwrites the secret in whatever options it is given, so that it matches the one the tests
  // send. It returns void because ASSERT_TRUE needs that; when the launch fails inside SetUp, the
  // test framework skips the test body, so no test runs with a null sim_.
  void Start(LaunchOptions options) {
    options.client_secret = kSecret;
    std::ostringstream out;
    auto launched = Launch(options, out);
    ASSERT_TRUE(launched) << launched.error().text();
    sim_ = std::move(*launched);
    sim_->Start();
    client_ = std::make_unique<SimClient>(sim_->url(), sim_->ca_file());
  }

  SimClient& c() { return *client_; }

  // POST /auth/token with the given client authorization and form fields.
  httplib::Result TokenCall(const std::string& authorization, const httplib::Params& form) {
    // Goes around SimClient so that a test can send a wrong or empty authorization and read the
    // status itself. The result is empty when no answer arrived, so callers check it before they
    // use `->`.
    httplib::Client http(sim_->url());
    return http.Post("/auth/token", httplib::Headers{{"Authorization", authorization}}, form);
  }

  std::string Token(const std::string& user, const std::string& password) {
    return c().Login(user, password, kClientId, kSecret);
  }

  // The headers are taken by value, so adding the bearer token changes only this call's copy.
  // Calls without a body pass nullptr, which becomes a null JSON value.
  SimClient::Answer Api(const std::string& method, const std::string& path, const json& body,
                        const std::string& token, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token);
    return c().Call(method, path, body, headers);
  }

  // An organisation: administrator, team with keys, `members` members.
  json Org(int members, bool conversations = false) {
    json shape = {{"members", json::array()}, {"conversations", conversations}};
    const char* names[] = {"Ann", "Ben", "Cleo"};
    // The first names repeat after three, so a fourth member would be Ann Lee again. Tests
    // therefore tell members apart by user_id or position, not by name.
    for (int i = 0; i < members; ++i) shape["members"].push_back({{"firstname", names[i % 3]}, {"lastname", "Lee"}});
    return c().Organisation(shape);
  }

  // Returns the first key that parses and has this usage; entries that do not parse are passed
  // over. Without a match it records a failure but does not stop the test, because a fatal
  // assertion is not possible in a function that returns a value, and the caller goes on with an
  // empty key.
  static crypto::Key PrivateKey(const json& keys, std::string_view usage) {
    for (const json& k : keys) {
      Result<crypto::Key> key = crypto::KeyFromJson(k);
      if (key && key->usage == usage) return *key;
    }
    ADD_FAILURE() << "no private key of usage " << usage;
    return {};
  }

  // Declared before client_, so it is destroyed after it: the client is gone before the server it
  // talks to.
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<SimClient> client_;
};

// ---------------------------------------------------------------- OAuth

TEST_F(SimTest, TokenGrantRejectsBadCredentials) {
  ASSERT_FALSE(c().CreateUser("ann@example.com", "right").is_null());
  struct Case {
    const char* what;
    std::string authorization;
    httplib::Params form;
    int status;
  };
  const Case cases[] = {
      {"right", Basic(kClientId, kSecret), {{"grant_type", "password"}, {"username", "ANN@example.com"}, {"password", "right"}}, 200},
      {"wrong password", Basic(kClientId, kSecret), {{"grant_type", "password"}, {"username", "ann@example.com"}, {"password", "wrong"}}, 401},
      {"unknown user", Basic(kClientId, kSecret), {{"grant_type", "password"}, {"username", "bob@example.com"}, {"password", "right"}}, 401},
      {"wrong client secret", Basic(kClientId, "other"), {{"grant_type", "password"}, {"username", "ann@example.com"}, {"password", "right"}}, 401},
      {"no client", "", {{"grant_type", "password"}, {"username", "ann@example.com"}, {"password", "right"}}, 401},
      {"unknown refresh token", Basic(kClientId, kSecret), {{"grant_type", "refresh_token"}, {"refresh_token", "rt-x"}}, 401},
      {"unknown grant", Basic(kClientId, kSecret), {{"grant_type", "magic"}}, 400},
  };
  for (const Case& tc : cases) {
    httplib::Result res = TokenCall(tc.authorization, tc.form);
    // A missing answer leaves nothing to read a status from, so this one is fatal while a wrong
    // status lets the remaining cases run.
    ASSERT_TRUE(res) << tc.what;
    EXPECT_EQ(res->status, tc.status) << tc.what << ": " << res->body;
  }
}

TEST_F(SimTest, TokensExpireWithTheClockAndRefreshUntilRevoked) {
  ASSERT_FALSE(c().CreateUser("ann@example.com", "pw").is_null());
  // Has to come before the login, as the grant read below is expected to carry this lifetime in
  // expires_in.
  ASSERT_TRUE(c().SetTokenLifetime(60));
  httplib::Result res = TokenCall(Basic(kClientId, kSecret),
                                  {{"grant_type", "password"}, {"username", "ann@example.com"}, {"password", "pw"}});
  ASSERT_TRUE(res && res->status == 200);
  json grant = json::parse(res->body);
  EXPECT_EQ(grant["expires_in"], 60);
  std::string access = grant["access_token"], refresh = grant["refresh_token"];

  EXPECT_EQ(Api("GET", "/me/getDetails", nullptr, access).status, 200);
  EXPECT_EQ(c().Call("GET", "/me/getDetails").status, 401) << "no bearer token";
  // The clock counts whole seconds, and the real one may pass a second
  // boundary during the test: two seconds short of the lifetime stay valid.
  c().AdvanceClock(58);
  EXPECT_EQ(Api("GET", "/me/getDetails", nullptr, access).status, 200) << "two seconds left";
  // 58 and 2 make the full 60 seconds, so a token whose age equals its lifetime already counts as
  // expired. Real seconds that pass meanwhile only move the clock further past that point.
  c().AdvanceClock(2);
  EXPECT_EQ(Api("GET", "/me/getDetails", nullptr, access).status, 401) << "expired";

  // The refresh token outlives the access token it came with: the clock now stands past the 60
  // seconds and it still buys a new one.
  res = TokenCall(Basic(kClientId, kSecret), {{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "");
  std::string fresh = json::parse(res->body)["access_token"];
  EXPECT_EQ(Api("GET", "/me/getDetails", nullptr, fresh).status, 200);

  httplib::Client http(sim_->url());
  // Only the arrival of an answer is checked here; that the revocation worked is shown by the two
  // refusals after it.
  ASSERT_TRUE(http.Post("/auth/revoke", httplib::Params{{"token", refresh}}));
  res = TokenCall(Basic(kClientId, kSecret), {{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // The clock was not advanced after `fresh` was issued, so its refusal comes from the revocation
  // and not from its age.
  EXPECT_EQ(Api("GET", "/me/getDetails", nullptr, fresh).status, 401) << "access tokens of a revoked refresh token";
}

TEST_F(SimTest, RegistrationCompletesAfterThePinStep) {
  // The registration calls run before there is a user to log in, so they carry the client's Basic
  // credentials where other calls carry a bearer token.
  auto call = [&](const std::string& method, const std::string& path, const json& body) {
    return c().Call(method, path, body, {{"Authorization", Basic(kClientId, kSecret)}});
  };
  SimClient::Answer reg = call("POST", "/register/register",
                               {{"email", "New@Example.com"}, {"password", "pw"}, {"locale", "en"}, {"tag", "business"}});
  ASSERT_EQ(reg.status, 200) << reg.text;
  std::string rrid = reg.body["registerRequestID"];
  // The request stays pending until the sendpin call; that call alone completes it, as the status
  // read right after shows, and no PIN is handed in.
  EXPECT_EQ(call("GET", "/register/status/" + rrid, nullptr).body["status"], "pending");
  EXPECT_EQ(call("POST", "/register/sendpin", {{"registerRequestID", rrid}, {"sendEmailPIN", true}}).status, 200);
  SimClient::Answer status = call("GET", "/register/status/" + rrid, nullptr);
  EXPECT_EQ(status.body["status"], "complete");
  EXPECT_EQ(status.body["userID"], reg.body["userID"]);
  EXPECT_FALSE(Token("new@example.com", "pw").empty());
  // With valid client credentials an unknown request is a 404, while a known one without
  // credentials is a 401, so the two refusals stay distinguishable.
  EXPECT_EQ(call("GET", "/register/status/rr-unknown", nullptr).status, 404);
  EXPECT_EQ(c().Call("GET", "/register/status/" + rrid).status, 401) << "without client credentials";
}

// ---------------------------------------------------------------- accounts, teams, keys

TEST_F(SimTest, AccountKeysMetadataAndTeamStatus) {
  ASSERT_FALSE(c().CreateUser("ann@example.com", "pw").is_null());
  std::string token = Token("ann@example.com", "pw");
  // The id k1 is used again below as the encryption_key_id of the protected team keys.
  json key = {{"keyID", "k1"}, {"key", "AAAA"}, {"usage", "IdentityEncryption"}, {"createdAt", "2024-01-01T00:00:00Z"}};
  EXPECT_EQ(Api("POST", "/me/addKeys", {{"keys", json::array({key})}}, token).status, 204);
  EXPECT_EQ(Api("POST", "/me/addKeys", {{"keys", json::array({key})}}, token).status, 403) << "the account holds keys already";
  // The size of 1 shows that the refused second call added nothing to the key ring.
  EXPECT_EQ(Api("GET", "/me/getDetails", nullptr, token).body["keyRing"]["keys"].size(), 1u);

  // A metadata entry that was never set is a 404 and not an empty value, which lets a caller tell
  // a missing backup from a stored one.
  EXPECT_EQ(Api("GET", "/metadata/get/user:private_key_backup", nullptr, token).status, 404);
  EXPECT_EQ(Api("POST", "/metadata/set", {{"key", "user:private_key_backup"}, {"value", "aGVsbG8="}}, token).status,
            200);
  EXPECT_EQ(Api("GET", "/metadata/get/user:private_key_backup", nullptr, token).body["value"], "aGVsbG8=");

  // The usage doubles as the key id, which keeps the ids of the two public keys different.
  auto pub = [](const char* usage) { return json{{"key", "AAAA"}, {"key_id", usage}, {"usage", usage}}; };
  SimClient::Answer customer = Api("POST", "/customer/create",
                                   {{"company_name", "Acme"},
                                    {"planned_seats", "0"},
                                    {"public_keys", json::array({pub("IdentityEncryption"), pub("IdentitySigning")})}},
                                   token);
  ASSERT_EQ(customer.status, 200) << customer.text;
  std::string team = customer.body["team_id"];
  // Asks the backend anew on every call, so the same expression can follow the team through its
  // changes of status.
  auto status = [&] { return Api("POST", "/teams/get", {{"teamID", team}}, token).body["status"]; };
  EXPECT_EQ(status(), "nokeys") << "public keys only";
  auto protected_key = [&](const char* usage) {
    return json{{"key", "armour"}, {"key_id", usage}, {"usage", usage}, {"subject", team},
                {"encryption_key_id", "k1"}, {"encryption_protocol", "Saltpack"}};
  };
  // The keys go in one at a time to show that both are needed: after the signing key the team is
  // still "nokeys", and only with the encryption key as well does it become "active".
  ASSERT_EQ(Api("POST", "/teams/addProtectedKeys", {{"team_id", team}, {"keys", json::array({protected_key("IdentitySigning")})}},
                token).status, 200);
  EXPECT_EQ(status(), "nokeys") << "one protected team key";
  ASSERT_EQ(Api("POST", "/teams/addProtectedKeys",
                {{"team_id", team}, {"keys", json::array({protected_key("IdentityEncryption")})}}, token).status, 200);
  EXPECT_EQ(status(), "active");
  json mine = Api("POST", "/teams/myTeams", json::object(), token).body["teams"];
  ASSERT_EQ(mine.size(), 1u);
  // Nobody gave the caller a role; creating the customer is what made the account administrator of
  // the new team.
  EXPECT_EQ(mine[0]["role"], "team:admin");
  EXPECT_EQ(Api("POST", "/teams/get", {{"teamID", "tid:unknown"}}, token).status, 404);
}

// Follows one line of decryption from the passphrase to a member's messaging key: the passphrase
// opens the backup, the backup holds the administrator's key, that key opens the team key, and the
// team key opens the member's. Every step needs the result of the one before, hence the fatal
// assertions between them.
TEST_F(SimTest, MemberMessagingKeyOpensWithTheTeamKey) {
  json org = Org(1);
  ASSERT_FALSE(org.is_null());
  std::string token = Token(org["username"], org["password"]);
  std::string team = org["team_id"];
  json member = org["members"][0];

  // The administrator's backup opens with the passphrase and holds the keys.
  SimClient::Answer backup = Api("GET", "/metadata/get/user:private_key_backup", nullptr, token);
  ASSERT_EQ(backup.status, 200);
  // The metadata value is text, so the binary package travels in Base64 and has to be decoded
  // before it can be unpacked.
  std::optional<std::string> package = Base64Decode(backup.body["value"].get<std::string>());
  ASSERT_TRUE(package);
  Result<crypto::UnpackedIdentity> unpacked = crypto::IdentityPackageUnpack(*package, org["passphrase"].get<std::string>());
  ASSERT_TRUE(unpacked) << unpacked.error().text();
  EXPECT_EQ(unpacked->user_id, org["user_id"]);
  ASSERT_EQ(unpacked->keyring.keys.size(), 3u);
  // The lookup takes both a usage and a subject; the subject here is the administrator's own user
  // id.
  Result<crypto::Key> admin_key = unpacked->keyring.GetKey(crypto::kUsageIdentityEncryption, org["user_id"].get<std::string>());
  ASSERT_TRUE(admin_key);

  // The chain the service walks: administrator key -> team key -> member key.
  auto protected_key = [&](const std::string& subject, std::string_view usage) {
    // One subject can have protected keys of several usages, so the answer is searched for the
    // wanted one. The error at the end is spelled out as a Result of the same type because a
    // lambda with a deduced return type needs every return to agree.
    json keys = Api("POST", "/teams/getProtectedKeys", {{"subject_id", subject}, {"team_id", team}}, token)
                    .body["protected_keys"];
    for (const json& k : keys) {
      if (k["usage"] == usage) return ProtectedKeyFromCryptoJson(k);
    }
    return Result<crypto::ProtectedKey>(std::unexpected(Error("none")));
  };
  Result<crypto::ProtectedKey> team_protected = protected_key(team, crypto::kUsageIdentityEncryption);
  ASSERT_TRUE(team_protected);
  Result<crypto::Key> team_key = crypto::DecryptProtectedKey(*team_protected, *admin_key);
  ASSERT_TRUE(team_key) << team_key.error().text();
  Result<crypto::ProtectedKey> member_protected = protected_key(member["user_id"], crypto::kUsageMessagingEncryption);
  ASSERT_TRUE(member_protected);
  Result<crypto::Key> messaging = crypto::DecryptProtectedKey(*member_protected, *team_key);
  ASSERT_TRUE(messaging) << messaging.error().text();
  // The control interface hands out the member's private keys when it makes the organisation.
  // Comparing with them proves that the chain ends in the right key, not merely in one that
  // decrypts.
  EXPECT_TRUE(messaging->Equals(PrivateKey(member["private_keys"], crypto::kUsageMessagingEncryption)));

  // The member is active, and the team key also opens the administrator's messaging key.
  json members = Api("POST", "/teams/getTeamMembers", {{"team_id", team}, {"status", json::array({"active"})}}, token).body;
  // Two active people are expected: the administrator counts as a team member beside the one that
  // Org(1) adds.
  EXPECT_EQ(members["members"].size(), 2u);
  Result<crypto::ProtectedKey> admin_messaging = protected_key(org["user_id"], crypto::kUsageMessagingEncryption);
  ASSERT_TRUE(admin_messaging);
  EXPECT_TRUE(crypto::DecryptProtectedKey(*admin_messaging, *team_key).has_value());
}

TEST_F(SimTest, InvitedMemberAcceptsAndTakesASeat) {
  json org = Org(0);
  std::string token = Token(org["username"], org["password"]);
  std::string team = org["team_id"];
  auto free_seats = [&] { return Api("POST", "/teams/getLicenseInfo", {{"teamID", team}}, token).body.value("free_seats", 0); };
  // Seats are compared with this starting value, so the test does not depend on how many seats a
  // new organisation has.
  int before = free_seats();
  SimClient::Answer invited = Api("POST", "/teams/inviteMember",
                                  {{"email", "Eve@Example.com"}, {"firstName", "Eve"}, {"lastName", "Ng"},
                                   {"role", "team:guest"}, {"teamID", team}},
                                  token);
  ASSERT_EQ(invited.status, 200) << invited.text;
  EXPECT_EQ(invited.body["status"], "invited");
  EXPECT_EQ(invited.body["user"]["email"], "eve@example.com");
  // The seat is taken by the invitation itself, before it is accepted.
  EXPECT_EQ(free_seats(), before - 1);
  EXPECT_EQ(Api("POST", "/teams/inviteMember", {{"email", "eve@example.com"}, {"teamID", team}}, token).status, 409);

  // Passing the invited user's id makes this an acceptance of the open invitation and not the
  // addition of another person: the team then has two members, and the second keeps the guest role
  // from the invitation.
  json joined = c().AddMember({{"team_id", team}, {"user_id", invited.body["userID"]}});
  ASSERT_FALSE(joined.is_null());
  json members = Api("POST", "/teams/getTeamMembers", {{"team_id", team}, {"status", json::array({"active"})}}, token)
                     .body["members"];
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1]["role"], "team:guest");
  EXPECT_EQ(members[1]["user"]["key_ring"]["keys"].size(), 3u);
  EXPECT_FALSE(Token("eve@example.com", joined["password"]).empty());
  EXPECT_EQ(Api("POST", "/teams/revokeInvitation", {{"team_id", team}, {"user_id", invited.body["userID"]}}, token)
                .status,
            409)
      << "no longer an invitation";
}

TEST_F(SimTest, KeyRestorationChecksTheEtag) {
  json org = Org(1);
  std::string token = Token(org["username"], org["password"]);
  json body = {{"team_id", org["team_id"]}, {"user_id", org["members"][0]["user_id"]}};
  // No restoration has been requested yet, and that is a 404; the control call after it plays the
  // member who asks for one.
  EXPECT_EQ(Api("POST", "/teamadmin/getKeyRestoration", body, token).status, 404);
  json requested = c().RequestKeyRestoration(org["team_id"], org["members"][0]["user_id"]);
  SimClient::Answer restoration = Api("POST", "/teamadmin/getKeyRestoration", body, token);
  ASSERT_EQ(restoration.status, 200);
  EXPECT_EQ(restoration.body["etag"], requested["etag"]);
  EXPECT_EQ(restoration.body["pub_keys"][0]["usage"], "IdentityEncryption");
  // Index 1 is the member, since the administrator comes first in the list.
  json member = Api("POST", "/teams/getTeamMembers", {{"team_id", org["team_id"]}}, token).body["members"][1];
  EXPECT_EQ(member["pending_requests"].size(), 1u);

  json confirm = body;
  confirm["data_messaging_key"] = {{"key", "armour"}, {"usage", "MessagingEncryption"}};
  confirm["if_match"] = "etag-stale";
  // A stale etag is refused and leaves the request pending, as the next confirmation with the
  // current etag still succeeds.
  EXPECT_EQ(Api("POST", "/teamadmin/confirmKeyRestoration", confirm, token).status, 412);
  confirm["if_match"] = requested["etag"];
  SimClient::Answer done = Api("POST", "/teamadmin/confirmKeyRestoration", confirm, token);
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(done.body["status"], "confirmed");
  // Confirming changed the etag, so the new one is sent. With the old one the refusal could come
  // from the etag check (412) and would say nothing about the state of the request.
  confirm["if_match"] = done.body["etag"];
  EXPECT_EQ(Api("POST", "/teamadmin/confirmKeyRestoration", confirm, token).status, 409) << "no longer pending";
}

TEST_F(SimTest, ArchivingNeedsTheAdministratorsPassword) {
  json org = Org(1);
  std::string token = Token(org["username"], org["password"]);
  json body = {{"team_id", org["team_id"]}, {"user_id", org["members"][0]["user_id"]}, {"password", "wrong"}};
  EXPECT_EQ(Api("POST", "/teamadmin/archiveTeamMember", body, token).status, 401);
  // The same call with only the password corrected now succeeds, so the 401 before it came from
  // the password and did not archive anybody.
  body["password"] = org["password"];
  SimClient::Answer archived = Api("POST", "/teamadmin/archiveTeamMember", body, token);
  ASSERT_EQ(archived.status, 200);
  EXPECT_EQ(archived.body["status"], "archived");
  EXPECT_FALSE(archived.body["archived_at"].get<std::string>().empty());
  std::string member_token = Token(org["members"][0]["username"], org["members"][0]["password"]);
  // The caller is the member archived just above. A 403 instead of a 401 shows that the token is
  // still accepted and that the operation is refused for want of the administrator role.
  EXPECT_EQ(Api("POST", "/teamadmin/archiveTeamMember", body, member_token).status, 403) << "not an administrator";
}

// ---------------------------------------------------------------- archive

// A GET with libcurl, which hands header values over as they were sent (the
// HTTP library's own client percent-decodes them, and armour holds '%').
struct RawAnswer {
  // Stays 0 when the transfer fails, because it is filled in only after curl reports success.
  long status = 0;
  // Keys keep the spelling the server sent and the map is case-sensitive, so lookups must use
  // exactly that spelling. A header sent twice keeps its last value.
  std::map<std::string, std::string> headers;
  std::string text;
};

RawAnswer RawGet(const std::string& url, const std::vector<std::string>& headers) {
  RawAnswer out;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  // curl copies each string but not the list, so the list is freed only after the transfer has
  // run.
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt takes variable
  // arguments, so it would otherwise be handed the lambda object itself. libcurl passes 1 as the
  // second argument, so `n` is the number of bytes; returning anything else would abort the
  // transfer.
  auto on_body = +[](char* data, size_t, size_t n, void* self) {
    static_cast<RawAnswer*>(self)->text.append(data, n);
    return n;
  };
  auto on_header = +[](char* data, size_t, size_t n, void* self) {
    std::string line(data, n);
    size_t colon = line.find(':');
    // The status line "HTTP/1.1 200 OK" and the blank line that ends the headers also come through
    // here; they hold no colon and are skipped.
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // From "Content-Length: 12\r\n" the part after the colon is " 12\r\n", and the two erasures
      // leave "12". For an empty value the second search finds nothing, and npos + 1 wraps to 0,
      // so the whole rest is erased.
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n") + 1);
      static_cast<RawAnswer*>(self)->headers[line.substr(0, colon)] = value;
    }
    return n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

// Opens an archived message's armour (body or control element) with a key.
std::string Open(const std::string& armour, const crypto::Key& key) {
  Result<crypto::saltpack::Opened> opened = crypto::DecryptSaltpackArmor85(armour, key);
  // A failure comes back as text in angle brackets, so a comparison with the expected plaintext
  // fails and prints the reason.
  if (!opened) return "<" + opened.error().text() + ">";
  return crypto::ToString(opened->plaintext);
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  // For "<share>x</share>" the opening mark is found at 0, `a` moves to 7, the closing mark is
  // found at 8, and one character is returned. Without the opening mark the result is empty;
  // without the closing one the count is huge and substr stops at the end of the text.
  size_t a = text.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  return text.substr(a, text.find(close, a) - a);
}

TEST_F(SimTest, ArchivedMessagesAndSharesDecryptForTheMember) {
  json org = Org(2);
  std::string token = Token(org["username"], org["password"]);
  std::string team = org["team_id"];
  json ann = org["members"][0], ben = org["members"][1];
  crypto::Key ann_key = PrivateKey(ann["private_keys"], crypto::kUsageMessagingEncryption);
  json made = c().AddConversation(
      {{"team_id", team},
       {"participants", {ann["user_id"], ben["user_id"]}},
       {"messages",
        {{{"type", "chat"}, {"from", ben["user_id"]}, {"text", "Hi Ann"}},
         {{"type", "share"}, {"from", ann["user_id"]}, {"file_name", "a/b.txt"}, {"content", "stored content"}},
         {{"type", "share"}, {"from", ben["user_id"]}, {"file_name", "big.bin"}, {"size", 1000003}, {"seed", "s1"}}}}});
  ASSERT_FALSE(made.is_null());

  // The stream: consecutive JSON objects, newest first, every member as text.
  SimClient::Answer list = Api("POST", "/teams/archive/messages/list",
                               {{"team_id", team}, {"with", ann["user_id"]}, {"conversation", made["group_id"]}}, token);
  ASSERT_EQ(list.status, 200) << list.text;
  std::vector<json> elements;
  std::istringstream stream(list.text);
  // Each line is a JSON document of its own with the message under "result". The list runs against
  // the order in which the messages were made: elements[0] is made["messages"][2], and elements[2]
  // is made["messages"][0].
  for (std::string line; std::getline(stream, line);) elements.push_back(json::parse(line)["result"]);
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[2]["id"], made["messages"][0]["id"]) << "oldest last";
  EXPECT_TRUE(elements[0]["timestamp"].is_string());
  EXPECT_EQ(elements[2]["recipient"], ann["user_id"]);
  // The body is wrapped twice: Base64 on the outside, then the armour that the member's key opens.
  EXPECT_EQ(Open(*Base64Decode(elements[2]["body"].get<std::string>()), ann_key), "Hi Ann");
  std::string controls = *Base64Decode(elements[1]["controls"].get<std::string>());
  // This is the share that Ann sent herself, so her own key also opens what she wrote. Only the
  // text between the share tags is armour; the tags around it are readable without a key.
  EXPECT_EQ(Open(Between(controls, "<share>", "</share>"), ann_key), made["messages"][1]["share_id"]);

  // Shares: the administrator needs a permission token for the member.
  std::string share_path = "/sharing2/getShare?shareID=" + made["messages"][2]["share_id"].get<std::string>();
  EXPECT_EQ(Api("GET", share_path, nullptr, token).status, 403);
  SimClient::Answer permission = Api("POST", "/teams/permissionToken",
                                     {{"on_behalf_of", ann["user_id"]},
                                      {"requested_permissions", json::array({json{{"permission", "shares:read"}}})},
                                      {"team_id", team}},
                                     token);
  ASSERT_EQ(permission.status, 200) << permission.text;
  // A duration in seconds and not a point in time: the end of the test moves the clock forward by
  // this value to let the token lapse.
  EXPECT_GT(permission.body["expires"].get<int>(), 0);
  struct Case {
    size_t message;
    std::string name;
    std::string content;
  };
  // 1000003 is 62500 blocks of 16 bytes plus 3, so the last block is a partial one and the padding
  // is exercised. The same seed and size as in the conversation give the bytes to expect.
  std::vector<uint8_t> generated(1000003);
  GeneratedPlaintext("s1", 0, generated.data(), generated.size());
  const Case cases[] = {{1, "a/b.txt", "stored content"}, {2, "big.bin", std::string(generated.begin(), generated.end())}};
  for (const Case& tc : cases) {
    std::string path = "/sharing2/getShare?shareID=" + made["messages"][tc.message]["share_id"].get<std::string>();
    // The encryption key header must arrive untouched, which is why this download does not go
    // through SimClient.
    RawAnswer share = RawGet(sim_->url() + path, {"Authorization: Bearer " + token,
                                                  "X-Tavernix-Extended-Permission: " +
                                                      permission.body["token"].get<std::string>()});
    ASSERT_EQ(share.status, 200) << tc.name;
    std::map<std::string, std::string>& h = share.headers;
    EXPECT_EQ(h["Content-Length"], std::to_string(share.text.size()));
    EXPECT_FALSE(h["X-Tavernix-Encrypted-Content-Type"].empty());
    EXPECT_FALSE(h["X-Tavernix-Encryption-Key-Algo"].empty());
    Result<crypto::saltpack::Opened> file_key = crypto::DecryptSaltpackArmor85(h["X-Tavernix-Encryption-Key"], ann_key);
    ASSERT_TRUE(file_key) << file_key.error().text();
    // One key of this length serves both the file name and the content below, so its size is
    // settled before either is tried.
    ASSERT_EQ(file_key->plaintext.size(), 64u);
    Result<crypto::Bytes> sealed_name = crypto::Base64Decode(h["X-Tavernix-Encrypted-Filename"]);
    ASSERT_TRUE(sealed_name);
    Result<crypto::Bytes> name = crypto::AesCBCEncryption{Secret::CopyOf(file_key->plaintext)}.Decrypt(*sealed_name);
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(crypto::ToString(*name), tc.name);
    std::string plaintext;
    // The decryptor is told the size of the ciphertext in advance and hands out plaintext piece by
    // piece. Its last word comes from Finish, so the collected text is compared only after that
    // has succeeded.
    Result<crypto::AesCBCStreamDecryptor> dec = crypto::AesCBCStreamDecryption{Secret::CopyOf(file_key->plaintext)}.Decrypt(
        share.text.size(), [&](crypto::ByteView piece) -> Status {
          plaintext.append(piece.begin(), piece.end());
          return {};
        });
    ASSERT_TRUE(dec) << dec.error().text();
    ASSERT_TRUE(dec->Feed(crypto::AsBytes(share.text)));
    Status outcome = dec->Finish();
    ASSERT_TRUE(outcome) << outcome.error().text();
    // EXPECT_TRUE with == instead of EXPECT_EQ, so that a mismatch does not print a megabyte of
    // content.
    EXPECT_TRUE(plaintext == tc.content) << tc.name;
  }

  // The token is bound to its member and expires with the clock.
  c().AdvanceClock(permission.body["expires"].get<int>());
  EXPECT_EQ(Api("GET", share_path, nullptr, token,
                {{"X-Tavernix-Extended-Permission", permission.body["token"].get<std::string>()}})
                .status,
            403);
}

TEST_F(SimTest, LargeArchiveContentIsMadeOnTheFly) {
  json org = Org(2);
  std::string token = Token(org["username"], org["password"]);
  json ann = org["members"][0];
  json made = c().GenerateArchive({{"team_id", org["team_id"]},
                                   {"user_id", ann["user_id"]},
                                   {"conversations", 2},
                                   {"messages", 3},
                                   {"attachments", 1},
                                   {"attachment_size", 5000}});
  ASSERT_EQ(made["groups"].size(), 2u);
  SimClient::Answer groups =
      Api("POST", "/teams/archive/groups/list", {{"team_id", org["team_id"]}, {"user_id", ann["user_id"]}}, token);
  ASSERT_EQ(groups.body["groups"].size(), 2u);
  crypto::Key ann_key = PrivateKey(ann["private_keys"], crypto::kUsageMessagingEncryption);
  // rfind from position 0 can match only at the very start, so this is a test for the prefix.
  EXPECT_EQ(Open(groups.body["groups"][0]["name"], ann_key).rfind("Archive ", 0), 0u);
  SimClient::Answer list = Api("POST", "/teams/archive/messages/list",
                               {{"team_id", org["team_id"]}, {"with", ann["user_id"]},
                                {"conversation", made["groups"][0]}, {"limit", 2}},
                               token);
  // Each element ends in a newline, so counting newlines counts elements; the three messages asked
  // for would exceed the limit of 2.
  EXPECT_EQ(std::count(list.text.begin(), list.text.end(), '\n'), 2) << "limit";
  // 5000 is 312 blocks of 16 bytes plus 8, so padding brings it to 5008; with the further 16 and
  // 32 bytes the sealed form takes 5056.
  EXPECT_EQ(SealedSize(5000), 16u + 5008u + 32u);
}

// Generated chat is made as it is listed; every listing (bounds, limits) must
// be the bytes that the same conversation stored message by message answers.
TEST_F(SimTest, GeneratedConversationsListAsTheirStoredForm) {
  json org = Org(2);
  std::string token = Token(org["username"], org["password"]);
  json ann = org["members"][0];
  json made = c().GenerateArchive({{"team_id", org["team_id"]},
                                   {"user_id", ann["user_id"]},
                                   {"messages", 131},
                                   {"attachments", 2},
                                   {"attachment_size", 100}});
  ASSERT_EQ(made["groups"].size(), 1u);
  // Nanoseconds since 1970. The 131 chat messages lie one nanosecond apart, from first to first +
  // 130, and the two attachments come after them.
  const int64_t first = 1704067200000000000;  // the first message's time, 2024-01-01
  // The bounds sit on the seams between generated and stored messages. Newest come first, so a
  // limit of 1 stays within the two stored attachments, while 9 takes both and 7 generated
  // messages. The far bounds are the ends of the int64_t range, where careless arithmetic on a
  // bound would overflow.
  struct Query {
    const char* what;
    json bounds;
  } queries[] = {
      {"whole", json::object()},
      {"limit within the stored", {{"limit", 1}}},
      {"limit into the generated", {{"limit", 9}}},
      {"limit past the end", {{"limit", 1000}}},
      {"span inside", {{"start", std::to_string(first + 10)}, {"end", std::to_string(first + 20)}}},
      {"span with a limit", {{"start", std::to_string(first + 10)}, {"end", std::to_string(first + 130)}, {"limit", 7}}},
      {"only the stored", {{"start", std::to_string(first + 131)}}},
      {"before everything", {{"end", std::to_string(first - 1)}}},
      {"after everything", {{"start", std::to_string(first + 500)}}},
      {"far bounds", {{"start", "-9223372036854775808"}, {"end", "9223372036854775807"}}},
  };
  // Runs all queries in a fixed order, so the same index means the same query in both rounds. A
  // wrong status is not fatal, as the lambda returns a value.
  auto list_all = [&] {
    std::vector<std::string> out;
    for (const Query& q : queries) {
      json body = q.bounds;
      body["team_id"] = org["team_id"];
      body["with"] = ann["user_id"];
      body["conversation"] = made["groups"][0];
      SimClient::Answer a = Api("POST", "/teams/archive/messages/list", body, token);
      EXPECT_EQ(a.status, 200) << q.what;
      out.push_back(a.text);
    }
    return out;
  };
  std::vector<std::string> generated = list_all();
  // 131 chat messages and 2 attachments make 133. The span from first + 10 to first + 20 gives 11
  // and not 10, because both ends are included.
  EXPECT_EQ(std::count(generated[0].begin(), generated[0].end(), '\n'), 133);
  EXPECT_EQ(std::count(generated[2].begin(), generated[2].end(), '\n'), 9);
  EXPECT_EQ(std::count(generated[4].begin(), generated[4].end(), '\n'), 11);
  json state = c().State();
  ASSERT_EQ(state["groups"].size(), 1u);
  ASSERT_EQ(state["groups"][0]["messages"].size(), 133u);
  // Must come after the first round of listings: from here on the group answers from stored
  // messages, and the generated form can no longer be compared.
  ASSERT_TRUE(c().Seed({{"groups", state["groups"]}}));  // the same messages, now stored
  std::vector<std::string> stored = list_all();
  for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(generated[i], stored[i]) << queries[i].what;
}

TEST(ContentTest, PreparedContentServesTheGeneratedBytesInPlace) {
  ContentFactory generated = SealedGenerator(crypto::Bytes(64, 7), crypto::Bytes(16, 9), "s", 1000003);
  // Reads a stream to its end in either of two ways: copied into a buffer, or as views of content
  // that is already there. A stream that offers no view yields a sentence that cannot equal the
  // expected bytes. A length of 0 marks the end.
  auto read_all = [](ContentStream& stream, bool in_place, size_t step) {
    std::string out;
    std::string piece(step, '\0');
    for (;;) {
      std::optional<std::string_view> ready = in_place ? stream.NextInPlace(step) : std::nullopt;
      if (in_place && !ready) return std::string("no content in place");
      size_t n = in_place ? ready->size() : stream.Next(piece.data(), step);
      if (n == 0) return out;
      out.append(in_place ? ready->data() : piece.data(), n);
    }
  };
  // The step sizes differ between the reads, and 7777 is not a multiple of 16, so pieces end
  // inside cipher blocks. Equal results show that the bytes do not depend on how they are fetched.
  const std::string expected = read_all(*generated(), false, 7777);
  ASSERT_EQ(expected.size(), SealedSize(1000003));
  ContentFactory prepared = PreparedContent(generated);
  // Each call of the factory gives a new stream, so this read and the next do not share a
  // position.
  EXPECT_TRUE(read_all(*prepared(), true, 100000) == expected);
  EXPECT_TRUE(read_all(*prepared(), false, 4096) == expected) << "every download starts at the beginning";
}

// ---------------------------------------------------------------- control

TEST_F(SimTest, RequestLogKeepsWhatReachedTheBackend) {
  // The first two calls carry no bearer token; they are logged all the same, since logging does
  // not depend on the operation succeeding.
  c().Call("GET", "/sharing2/getShare?shareID=a%26b%3Dc", nullptr, {{"X-Probe", "1"}});
  c().Call("POST", "/teams/get", {{"teamID", "tid:x"}});
  c().Call("GET", "/__sim/health");
  json all = c().Requests();
  ASSERT_EQ(all.size(), 2u) << "control calls are not logged";
  EXPECT_EQ(all[0]["method"], "GET");
  EXPECT_EQ(all[0]["path"], "/sharing2/getShare");
  // The query stays as it was sent. Decoded, it would read shareID=a&b=c and look like two
  // parameters.
  EXPECT_EQ(all[0]["query"], "shareID=a%26b%3Dc");
  // The header was sent as X-Probe and is found as x-probe, so the lookup ignores case.
  EXPECT_EQ(SimClient::Header(all[0], "x-probe"), "1");
  EXPECT_EQ(json::parse(all[1]["body"].get<std::string>())["teamID"], "tid:x");
  EXPECT_EQ(c().Requests("/teams/*").size(), 1u);
  c().ClearRequests();
  EXPECT_TRUE(c().Requests().empty());
}

TEST_F(SimTest, SeedAddsStateAndABadSeedChangesNothing) {
  // The member uid:gone has no account in this seed, and the message body is not encrypted at all:
  // a seed may hold such states, and the reads below return them. The numbers 0 and 5 come back as
  // the texts "0" and "5".
  json seed = {
      {"accounts", json::array({json{{"user_id", "uid:s1"}, {"username", "Seed@Example.com"}, {"password", "pw"}}})},
      {"teams", json::array({json{{"team_id", "tid:s1"},
                                  {"name", "Seeded"},
                                  {"members", json::array({json{{"user_id", "uid:s1"}, {"role", "team:admin"}},
                                                           json{{"user_id", "uid:gone"}, {"status", "archived"},
                                                                {"archived_at", 0}}})}}})},
      {"groups", json::array({json{{"group_id", "gid:s1"},
                                   {"group_type", "OneToOneGeneral"},
                                   {"team_id", "tid:s1"},
                                   {"participants", json::array({"uid:gone"})},
                                   {"messages", json::array({json{{"id", "m1"}, {"timestamp", 5}, {"body", "not armour"}}})}}})}};
  ASSERT_TRUE(c().Seed(seed));
  std::string token = Token("seed@example.com", "pw");
  json members = Api("POST", "/teams/getTeamMembers", {{"team_id", "tid:s1"}}, token).body["members"];
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1]["archived_at"], "0");
  EXPECT_EQ(Api("POST", "/teams/get", {{"teamID", "tid:s1"}}, token).body["status"], "nokeys");
  std::string stream = Api("POST", "/teams/archive/messages/list",
                           {{"team_id", "tid:s1"}, {"with", "uid:gone"}, {"conversation", "gid:s1"}}, token)
                           .text;
  EXPECT_EQ(json::parse(stream)["result"]["body"], "not armour");
  EXPECT_EQ(json::parse(stream)["result"]["timestamp"], "5");

  // The account here is acceptable on its own and only the group is incomplete. If the seed were
  // applied piece by piece, uid:s2 would remain and the count below would be 2.
  json bad = {{"accounts", json::array({json{{"user_id", "uid:s2"}, {"username", "two@example.com"}}})},
              {"groups", json::array({json{{"group_type", "Group"}}})}};
  EXPECT_EQ(c().Call("POST", "/__sim/seed", bad).status, 400);
  json state = c().State();
  EXPECT_EQ(state["accounts"].size(), 1u) << "nothing of a refused seed is kept";
  EXPECT_FALSE(state["accounts"][0].contains("password"));
}

TEST_F(SimTest, InjectedFaults) {
  struct Case {
    const char* what;
    json fault;
    // A truncated answer counts as none as well: the client gets fewer bytes than were announced
    // and reports 0, although the fault also names a status of 500.
    int first_status;  // 0: no answer
  };
  const Case cases[] = {
      {"status", {{"path", "/teams/myTeams"}, {"status", 503}, {"times", 1}}, 503},
      {"drop", {{"path", "/teams/myTeams"}, {"drop", true}, {"times", 1}}, 0},
      {"truncate", {{"path", "/teams/myTeams"}, {"truncate", true}, {"status", 500}, {"body", "0123456789"}, {"times", 1}}, 0},
      {"prefix and method", {{"path", "/teams/*"}, {"method", "POST"}, {"status", 418}, {"times", 1}}, 418},
  };
  for (const Case& tc : cases) {
    ASSERT_TRUE(c().AddFault(tc.fault)) << tc.what;
    EXPECT_EQ(c().Call("POST", "/teams/myTeams", json::object()).status, tc.first_status) << tc.what;
    // With `times` at 1 the fault is used up by the first call, so the second reaches the real
    // operation, which answers 401 because no token is sent.
    EXPECT_EQ(c().Call("POST", "/teams/myTeams", json::object()).status, 401) << tc.what << ": only once";
  }
  EXPECT_EQ(c().Call("POST", "/__sim/faults", {{"path", "/x"}}).status, 400) << "a fault that does nothing";
}

TEST_F(SimTest, AuditStreamIsConsecutiveObjectsFilteredByKind) {
  json org = Org(1);
  std::string token = Token(org["username"], org["password"]);
  std::string team = org["team_id"];
  // An object is added as an event, while a string is sent as the raw text it holds, which lets a
  // test put elements without a result into the stream.
  ASSERT_TRUE(c().AppendAudit(team, json::array({json{{"result", {{"kind", "event.other"}, {"created", "1"}, {"version", "1"}}}},
                                                  "{\"error\":\"raw\"}"})));
  auto audit = [&](const json& query) {
    std::vector<json> out;
    std::string text = Api("POST", "/teamadmin/auditTeam", query, token).text;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  };
  std::vector<json> all = audit({{"team", team}});
  ASSERT_GE(all.size(), 4u);  // created, invited, joined, the injected two
  EXPECT_EQ(all[0]["result"]["kind"], "event.teams.TeamCreated");
  EXPECT_TRUE(all[0]["result"]["created"].is_string());
  EXPECT_EQ(all.back()["error"], "raw");
  // The kind filter drops event.other but lets the raw element through, as that has no kind to
  // compare; with the one invitation this makes two.
  std::vector<json> filtered = audit({{"team", team}, {"filter", {{"kinds", json::array({"event.teams.TeamMemberInvitedEvent"})}}}});
  ASSERT_EQ(filtered.size(), 2u) << "the invitation and the raw element";
  EXPECT_EQ(filtered[0]["result"]["payload"][0]["key"], "USER_EMAIL");
}

// A query from `not_before` on starts past the events created before it
// without reading them, and still sends exactly what a scan of the whole
// stream would: out-of-order events, raw elements and events without a time.
TEST_F(SimTest, AuditQueriesFromNotBeforeMatchAWholeScan) {
  json org = Org(1);
  std::string token = Token(org["username"], org["password"]);
  std::string team = org["team_id"];
  // Still fits an int64_t, which ends near 9.22e18, with room for the small offsets added to it.
  const int64_t base = 4'000'000'000'000'000'000;  // after every event the simulator stamps itself
  // The name is stored as the subject, which is how the answers are matched to the events. Without
  // a time the "created" member is left out entirely.
  auto event = [&](const std::string& name, const std::string& kind, std::optional<int64_t> created) {
    json result{{"kind", kind}, {"subject", name}, {"version", "1"}};
    if (created) result["created"] = std::to_string(base + *created);
    return json{{"result", result}};
  };
  // In stream order the offsets are 10, 20, raw, 5, 30, none, 40. e3 is older than the two events
  // ahead of it, so the stream is not sorted by time and a start position alone cannot decide what
  // to send.
  ASSERT_TRUE(c().AppendAudit(team, json::array({event("e1", "a", 10), event("e2", "b", 20), "{\"subject\":\"raw\"}\n",
                                                  event("e3", "a", 5), event("e4", "b", 30), event("e5", "a", std::nullopt),
                                                  event("e6", "a", 40)})));
  auto names = [&](json query) {
    query["team"] = team;
    std::vector<std::string> out;
    std::istringstream in(Api("POST", "/teamadmin/auditTeam", query, token).text);
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      // Raw elements have no "result", so their subject is read from the top level. A blank line
      // would make the parser throw, so this also checks that the raw text's own newline is not
      // doubled.
      out.push_back(j.contains("result") ? j["result"]["subject"] : j["subject"]);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  // From 15 on, e1 (10) and e3 (5) drop out, while the raw element and the timeless e5 pass any
  // bound. With a limit of 2, e2 and e4 fill the page and the raw element between them is free, so
  // e5 is not reached. Kind still applies to e5: it is missing from the query for b and present in
  // the one for a.
  struct Case {
    const char* what;
    json query;
    Names want;
  } cases[] = {
      {"from 15", {{"not_before", base + 15}}, {"e2", "raw", "e4", "e5", "e6"}},
      {"from 15, two a page (raw not counted)", {{"not_before", base + 15}, {"limit", 2}}, {"e2", "raw", "e4"}},
      {"from 15 to 35, kind b",
       {{"not_before", base + 15}, {"not_after", base + 35}, {"filter", {{"kinds", {"b"}}}}},
       {"e2", "raw", "e4"}},
      {"from 25, kind a", {{"not_before", base + 25}, {"filter", {{"kinds", {"a"}}}}}, {"raw", "e5", "e6"}},
      {"after the last", {{"not_before", base + 41}}, {"raw", "e5"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(names(tc.query), tc.want) << tc.what;
}

// Does not use the fixture, which starts a simulator without TLS. `dir` is declared first, so the
// directory outlives the simulator and its authority file.
TEST(SimTls, ServesHttpsWithItsTestAuthority) {
  quork::testing::TempDir dir;
  LaunchOptions options;
  options.tls = true;
  options.ca_file = (dir.path() / "ca.pem").string();
  std::ostringstream out;
  auto sim = Launch(options, out);
  ASSERT_TRUE(sim) << sim.error().text();
  (*sim)->Start();
  EXPECT_EQ((*sim)->url().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_NE(out.str().find(options.ca_file), std::string::npos) << "the start lines name the authority's file";
  EXPECT_EQ(SimClient((*sim)->url(), options.ca_file).Call("GET", "/__sim/health").status, 200);
  // The file named here does not exist, so the client has no authority to check the certificate
  // against, and the connection ends without an answer, shown as status 0.
  EXPECT_EQ(SimClient((*sim)->url(), (dir.path() / "missing.pem").string()).Call("GET", "/__sim/health").status, 0)
      << "a client that does not trust the authority";
}

}  // namespace
}  // namespace quork::sim
