/*
 * Tests the login answer without HTTP: BuildLoginResponse is called directly on fakes for the user
 * details, teams and key owner, and LoginResponse is serialized on its own. The fixture wires real
 * Service and AccountService objects to those fakes, and each test changes the fakes' fields
 * before a call. The tests cover the administrator gate, the two key flags, error wrapping and the
 * JSON shape.
 */
#include "session/user_endpoints.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/fakes_for_test.h"
#include "keys/fakes_for_test.h"
#include "session/fakes_for_test.h"
#include "support/fake_env.h"

namespace quork::session {
namespace {

const backend::HeaderMap kHeaders{{"Authorization", "Bearer t"}};

// The default status is simply one that differs from "nokeys", so a team asks for key repair only
// where a case says so.
backend::TeamsMyTeam Team(std::string id, std::string role, std::string status = "active") {
  backend::TeamsMyTeam t;
  t.team_id = std::move(id);
  t.role = std::move(role);
  t.status = std::move(status);
  return t;
}

// Member order matters: `auth_` is built from `env_`, and `endpoints_` keeps references to the
// services and fakes. Being declared last, `endpoints_` is constructed after them and destroyed
// before them.
class LoginAnswerTest : public ::testing::Test {
 protected:
  LoginAnswerTest()
      : auth_(env_, std::make_unique<MemoryStorageProvider>(), "id", "secret", "http://unused"),
        account_("http://unused"),
        endpoints_(account_, auth_, teams_, keys_) {
    account_.SetClient(me_);
    me_->expected_headers = kHeaders;
    me_->user.user_id = "uid:admin";
  }

  // Only the number of keys counts for the backup flag, so default-constructed keys are enough.
  void WithKeys(size_t n) { me_->user.key_ring.keys.assign(n, backend::Key{}); }

  std::shared_ptr<backend::testing::FakeMe> me_ = std::make_shared<backend::testing::FakeMe>();
  session::testing::FakeMyTeams teams_;
  keys::testing::FakeSessionKeys keys_;  // only the owner matters to the login answer
  quork::testing::FakeEnv env_;
  Service auth_;
  AccountService account_;
  UserEndpoints endpoints_;
};

TEST_F(LoginAnswerTest, GateAndFlags) {
  struct Case {
    const char* name;
    std::vector<backend::TeamsMyTeam> teams;
    size_t keys;
    bool allowed;
    bool need_key_backup;
    bool need_team_key_repair;
  };
  // The key counts surround the required three: 3 clears the backup flag, while 0, 2 and 4 set it.
  // The letter-case rows pin exact matching, so "NoKeys" asks for no repair and "Team:Admin" is
  // refused. In refused rows the last two values are not checked.
  const Case cases[] = {
      {"no team", {}, 0, true, true, false},
      {"admin with 3 keys", {Team("tid:a", "team:admin")}, 3, true, false, false},
      {"admin with 2 keys", {Team("tid:a", "team:admin")}, 2, true, true, false},
      {"admin with 4 keys", {Team("tid:a", "team:admin")}, 4, true, true, false},
      {"admin of one of two", {Team("tid:a", "team:member"), Team("tid:b", "team:admin")}, 3, true, false, false},
      {"one team without keys", {Team("tid:a", "team:admin"), Team("tid:b", "team:admin", "nokeys")}, 3, true,
       false, true},
      {"status differs in case", {Team("tid:a", "team:admin", "NoKeys")}, 3, true, false, false},
      {"member only", {Team("tid:a", "team:member")}, 3, false, false, false},
      {"guest only", {Team("tid:a", "team:guest"), Team("tid:b", "team:member")}, 3, false, false, false},
      {"admin in other letter case", {Team("tid:a", "Team:Admin")}, 3, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    teams_.answer.teams = c.teams;
    WithKeys(c.keys);
    // Starting from a foreign owner makes both outcomes visible: an allowed user must replace it
    // with "uid:admin", and a refused one must leave it empty. Without this reset, the owner left
    // by the previous row could hide a missing update.
    keys_.owner = "uid:previous";
    Result<LoginResponse> answer = endpoints_.BuildLoginResponse(nullptr, kHeaders);
    ASSERT_TRUE(auth_.GetCurrentUser(nullptr).has_value());  // recorded even when the gate refuses
    EXPECT_FALSE(auth_.GetRandomID().empty());
    if (!c.allowed) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().SameAs(ErrForbidden()));
      EXPECT_EQ(keys_.owner, "");
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(keys_.owner, "uid:admin");
    EXPECT_EQ(answer->need_key_backup, c.need_key_backup);
    EXPECT_EQ(answer->need_team_key_repair, c.need_team_key_repair);
    ASSERT_EQ(answer->teams.size(), c.teams.size());
    for (size_t i = 0; i < c.teams.size(); ++i) {
      EXPECT_EQ(answer->teams[i].team_id, c.teams[i].team_id);
      EXPECT_EQ(answer->teams[i].role, c.teams[i].role);
    }
  }
}

TEST_F(LoginAnswerTest, BackendFailuresAreWrapped) {
  // The details call is the first step, so its failure must return before any user is recorded.
  me_->status = 500;
  Result<LoginResponse> details = endpoints_.BuildLoginResponse(nullptr, kHeaders);
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().text(),
            "cannot get details: Received an unexpected status code while calling me/getDetails: 500");
  EXPECT_FALSE(auth_.GetCurrentUser(nullptr).has_value());

  // With details working again, the second call gets as far as the teams and fails there. Neither
  // call reaches SetOwner, so the owner keeps its initial empty value.
  me_->status = 200;
  teams_.error = Error("api returned wrong status code: 502");
  Result<LoginResponse> teams = endpoints_.BuildLoginResponse(nullptr, kHeaders);
  ASSERT_FALSE(teams);
  EXPECT_EQ(teams.error().text(), "cannot get teams: api returned wrong status code: 502");
  EXPECT_EQ(keys_.owner, "");
}

TEST(LoginResponseTest, JsonLeavesOutEmptyTeamsButAlwaysWritesFlags) {
  LoginResponse empty;
  empty.user.user_id = "uid:x";
  nlohmann::ordered_json j = empty.ToJson();
  EXPECT_FALSE(j.contains("teams"));
  EXPECT_EQ(j["needKeyBackup"], false);
  EXPECT_EQ(j["needTeamKeyRepair"], false);
  EXPECT_EQ(j["user"]["userID"], "uid:x");
  // A creation time that was never set is still written, as the first instant of year 1.
  EXPECT_EQ(j["user"]["createdAt"], "0001-01-01T00:00:00Z");

  LoginResponse some = empty;
  some.teams = {{"tid:a", "team:admin"}, {"", ""}};
  some.need_key_backup = true;
  // Comparing the dumped text also pins member order, since ordered_json keeps insertion order:
  // "teamID" comes before "role". The second team, with both fields empty, becomes {}.
  EXPECT_EQ(some.ToJson()["teams"].dump(), R"([{"teamID":"tid:a","role":"team:admin"},{}])");
  EXPECT_EQ(some.ToJson()["needKeyBackup"], true);
}

}  // namespace
}  // namespace quork::session
