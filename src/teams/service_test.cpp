/*
 * Checks the team rules at two levels. The plain tests call the validators and the member
 * conversion directly with tables of inputs. The fixture tests send requests through a real router
 * and Service to a fake backend, then compare the response with what the fake recorded. Logging
 * goes through a process-wide sink that tests replace, so a test that installs one has to keep its
 * target alive while it is in use.
 */
#include "teams/service.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/fakes_for_test.h"
#include "frame/log.h"
#include "keys/admin_key_service.h"
#include "session/fakes_for_test.h"
#include "support/fake_env.h"

namespace quork::teams {
namespace {

using backend::testing::FakeTeams;

class TeamsServiceTest : public ::testing::Test {
 protected:
  // The fake replaces the backend client before any request is served, and the routes are mounted
  // at the root, so tests use targets such as "/team/get". The request log is given a function
  // that does nothing to keep the test output quiet.
  void SetUp() override {
    fake_ = std::make_shared<FakeTeams>();
    service_.SetClient(fake_);
    service_.ExportEndpoints(router_.Group("/"));
    router_.SetRequestLog([](std::string_view) {});
    log::SetSink([this](std::string_view line) { log_.emplace_back(line); });
  }
  // The sink installed in SetUp captures this and writes to log_, so it has to be removed before
  // the fixture is destroyed.
  void TearDown() override { log::SetSink({}); }

  // Runs the request through the router in the same process, without a socket. The body defaults
  // to empty for the GET targets, and no request headers are set; who is logged in is decided by
  // auth_.
  http::Response Call(std::string method, std::string target, std::string body = "") {
    http::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.body = std::move(body);
    return router_.Serve(std::move(request));
  }

  // The order of these members matters: they are constructed from top to bottom and destroyed in
  // reverse, and service_ is built from env_, auth_, keys_ and audit_, as keys_ is from env_.
  session::testing::FakeAuth auth_;
  quork::testing::FakeEnv env_;
  keys::KeyService keys_{env_, backend::Configuration{}};
  backend::APIClient audit_{backend::ApiConfig{}};
  Service service_{env_, auth_, keys_, audit_, backend::Configuration{}};
  std::shared_ptr<FakeTeams> fake_;
  http::Router router_;
  std::vector<std::string> log_;
};

// The prefix has to stand at the very start, in lower case, with something after it. "tid:" fails
// for want of a rest, "TID:1" for its case and "xtid:1" for the extra letter.
TEST(TeamsIdentifiers, Forms) {
  struct Case {
    std::string id;
    bool team, user;
  } cases[] = {{"tid:", false, false}, {"tid:1", true, false}, {"uid:1", false, true},
               {"TID:1", false, false}, {"", false, false},    {"xtid:1", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidTeamID(c.id), c.team) << c.id;
    EXPECT_EQ(IsValidUserID(c.id), c.user) << c.id;
  }
}

TEST(TeamsInvitation, NormalisationTable) {
  struct Case {
    std::string email, first, last, team, role;
    std::string want_error;  // empty: accepted
    std::string want_email, want_role;
  } cases[] = {
      {"JANE@Example.COM", " Jane ", "Doe", "tid:1", "", "", "jane@example.com", "team:member"},
      {"Jane Doe <jane@example.com>", "Jane", "Doe", "tid:1", "team:guest", "", "jane@example.com", "team:guest"},
      {"not an address", "Jane", "Doe", "tid:1", "", "invalid email address in request", "", ""},
      {"JÄNE@Example.COM", "\u00a0Jane\u3000", "Doe", "tid:1", "", "", "jäne@example.com", "team:member"},
      {"jane@example.com", "   ", "Doe", "tid:1", "", "invalid InviteMember request", "", ""},
      {"jane@example.com", "\u00a0\u00a0", "Doe", "tid:1", "", "invalid InviteMember request", "", ""},
      {"jane@example.com", "Jane", "", "tid:1", "", "invalid InviteMember request", "", ""},
      {"jane@example.com", "Jane", "Doe", "tid:", "", "invalid teamid in the request: tid:", "", ""},
      {"jane@example.com", "Jane", "Doe", "tid:1", "team:admin", "invalid role", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh request is built for each row because NormalizeInvitation edits its argument in
    // place, and the edited fields are what the checks below read.
    backend::TeamsInviteTeamMemberRequest r{
        .email = c.email, .first_name = c.first, .last_name = c.last, .locale = "de", .role = c.role, .team_id = c.team};
    Status ok = NormalizeInvitation(r);
    if (!c.want_error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only after
      // a refusal.
      ASSERT_FALSE(ok) << c.email;
      EXPECT_EQ(ok.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(r.email, c.want_email);
    EXPECT_EQ(r.role, c.want_role);
    // This value is fixed, so each accepted row must have a first name that trims to "Jane".
    EXPECT_EQ(r.first_name, "Jane");
  }
}

// A code of 0 marks a row that must pass. Both empty names share code 1003, so the text tells them
// apart. The last row shows that names are not trimmed here: " " passes, whereas an invitation
// with a blank first name is refused.
TEST(TeamsUserNames, ValidationTable) {
  struct Case {
    backend::TeamsUpdateUserNamesRequest r;
    int code;
    std::string text;
  } cases[] = {
      {{.firstname = "a", .lastname = "b", .team_id = "tid:", .user_id = "uid:1"}, 1027, "invalid team ID"},
      {{.firstname = "a", .lastname = "b", .team_id = "tid:1", .user_id = "uid"}, 1008, "invalid user ID"},
      {{.firstname = "", .lastname = "b", .team_id = "tid:1", .user_id = "uid:1"}, 1003, "first name is empty"},
      {{.firstname = "a", .lastname = "", .team_id = "tid:1", .user_id = "uid:1"}, 1003, "last name is empty"},
      {{.firstname = " ", .lastname = " ", .team_id = "tid:1", .user_id = "uid:1"}, 0, ""},
  };
  for (const auto& c : cases) {
    Status ok = ValidateUserNames(c.r);
    if (c.code == 0) {
      EXPECT_TRUE(ok);
      continue;
    }
    ASSERT_FALSE(ok) << c.text;
    EXPECT_EQ(ok.error().Code(), c.code);
    EXPECT_NE(ok.error().text().find(c.text), std::string::npos) << ok.error().text();
  }
}

// Sets TZ for the life of the object and restores the earlier value.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // The old value is copied into a string at once, because the pointer from getenv may no longer
    // hold it after setenv.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    // An unset TZ and an empty one mean different things, hence the optional: without a saved
    // value the variable is removed instead of being set to "". The tzset that follows makes the C
    // library read the restored zone.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TeamsMember, LocalRecord) {
  backend::TeamsTeamMember m;
  m.user_id = "uid:1";
  m.team_id = "tid:1";
  m.status = "archived";
  m.archived_at = "0";
  m.user.firstname = "Ann";
  m.user.emails.resize(2);
  m.user.emails[0].address = "first@x.org";
  m.user.emails[1].address = "second@x.org";
  m.property = {{.name = "dept", .value = "R&D"}};
  m.pending_requests.resize(1);
  backend::Json j = GetLocalTeamMember(m);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // Comparing the list in sequence pins the order of the keys as well as their presence. There is
  // no "lastname" because the member has none, and "email" is the first of the two addresses.
  EXPECT_EQ(keys, (std::vector<std::string>{"userID", "teamID", "status", "firstname", "email", "property", "user",
                                            "archivedAt", "hasPendingKeyRestoreRequest"}));
  EXPECT_EQ(j["email"], "first@x.org");
  EXPECT_EQ(j["property"], backend::Json::parse(R"([{"name":"dept","value":"R&D"}])"));
  EXPECT_EQ(j["user"]["firstname"], "Ann");
  EXPECT_EQ(j["hasPendingKeyRestoreRequest"], true);

  // archived_at still holds "0" here, so the missing "archivedAt" shows that the status decides
  // whether it is written.
  m.status = "active";
  m.pending_requests.clear();
  j = GetLocalTeamMember(m);
  EXPECT_FALSE(j.contains("archivedAt"));
  EXPECT_EQ(j["hasPendingKeyRestoreRequest"], false);
}

// The input counts nanoseconds since 1970 and the output drops the fraction: 1530403200999999999
// is 2018-07-01T00:00:00Z plus 0.999999999 s, shown as 18:30 on the day before at -05:30. POSIX
// zone strings count westwards, so "UTC-2" is two hours ahead of UTC and prints +02:00. One sign
// is allowed, but not "+-1", blanks, trailing characters or a number too big for 64 bits.
TEST(TeamsMember, ArchivedAtInTheLocalZone) {
  struct Case {
    const char* zone;
    std::string archived_at;
    std::string want;  // empty: left out, with an error line
  } cases[] = {
      {"UTC", "0", "1970-01-01T00:00:00Z"},
      {"UTC-2", "0", "1970-01-01T02:00:00+02:00"},
      {"UTC+5:30", "1530403200999999999", "2018-06-30T18:30:00-05:30"},
      {"UTC", "-1000000000", "1969-12-31T23:59:59Z"},
      {"UTC", "+1000000000", "1970-01-01T00:00:01Z"},
      {"UTC", "+-1", ""},
      {"UTC", "+", ""},
      {"UTC", " 1", ""},
      {"UTC", "", ""},
      {"UTC", "12x", ""},
      {"UTC", "1.5", ""},
      {"UTC", "99999999999999999999", ""},
  };
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    // Cleared for each row, so that the count of exactly one error line below refers to this row
    // alone.
    lines.clear();
    backend::TeamsTeamMember m;
    m.user_id = "uid:1";
    m.status = "archived";
    m.archived_at = c.archived_at;
    backend::Json j = GetLocalTeamMember(m);
    if (c.want.empty()) {
      EXPECT_FALSE(j.contains("archivedAt")) << c.archived_at;
      ASSERT_EQ(lines.size(), 1u) << c.archived_at;
      EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("Cannot parse the archivedAt timestamp of member"), std::string::npos) << lines[0];
    } else {
      // The default "" makes a missing key fail the comparison instead of throwing.
      EXPECT_EQ(j.value("archivedAt", ""), c.want) << c.zone << " " << c.archived_at;
      EXPECT_TRUE(lines.empty());
    }
  }
  log::SetSink({});
}

// The body spells the key "EMAIL" and gives no role, so this also covers case-insensitive member
// names and the default role on the way through the handler.
TEST_F(TeamsServiceTest, InvitationIsSentNormalised) {
  auto res = Call("POST", "/team/inviteMember",
                  R"({"EMAIL":"Jane <JANE@example.com>","firstName":" Jane","lastName":"Doe ","teamID":"tid:1"})");
  EXPECT_EQ(res.status, 201);
  ASSERT_TRUE(fake_->invited);
  EXPECT_EQ(fake_->invited->email, "jane@example.com");
  EXPECT_EQ(fake_->invited->role, "team:member");
  EXPECT_EQ(fake_->invited->last_name, "Doe");
}

// Each row fails validation or parsing and must give 400 with an empty body. The rows share one
// fake, so a single look at its records after the loop covers them together.
TEST_F(TeamsServiceTest, RefusalsNeverReachTheBackend) {
  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"POST", "/team/get", "not json", 400},
      {"POST", "/team/inviteMember", R"({"email":"a@b.c","firstName":"A","lastName":"B","teamID":"tid:1","role":"team:admin"})", 400},
      {"GET", "/team/teamWithMembers?team=tid:", "", 400},
      {"POST", "/team/reinviteMember", R"({"TeamID":"tid:1","UserID":"x"})", 400},
      {"POST", "/team/updateUserNames", R"({"teamID":"tid:1","userID":"uid:1","firstname":"","lastname":"b"})", 400},
  };
  for (const auto& c : cases) {
    auto res = Call(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, "") << c.target;
  }
  EXPECT_FALSE(fake_->invited);
  EXPECT_FALSE(fake_->got);
  EXPECT_FALSE(fake_->listed);
}

// A backend 404 is handed on as the status, yet the body is still the JSON "{}". The status filter
// must arrive at the backend unchanged.
TEST_F(TeamsServiceTest, MembersPassTheBackendStatusOn) {
  fake_->members_status = 404;
  auto res = Call("POST", "/team/getTeamMembers", R"({"teamID":"tid:1","status":["active"]})");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{}");
  ASSERT_TRUE(fake_->listed);
  EXPECT_EQ(fake_->listed->status, std::vector<std::string>{"active"});
}

// The identifiers are deliberately out of alphabetical order, so sorting anywhere on the way would
// put "uid:a" first and fail the test.
TEST_F(TeamsServiceTest, TeamWithMembersKeepsMemberOrder) {
  fake_->members.resize(2);
  fake_->members[0].user_id = "uid:b";
  fake_->members[1].user_id = "uid:a";
  auto res = Call("GET", "/team/teamWithMembers?team=tid:1");
  ASSERT_EQ(res.status, 200);
  auto body = nlohmann::json::parse(res.body);
  ASSERT_EQ(body["members"].size(), 2u);
  EXPECT_EQ(body["members"][0]["userID"], "uid:b");
  EXPECT_EQ(fake_->got->team_id, "tid:1");
}

// A not-found error from the session has to become 401, not 404, and the handler must stop before
// it asks the backend for the team.
TEST_F(TeamsServiceTest, NobodyLoggedInIs401) {
  auth_.SetError(ErrNotFound());
  EXPECT_EQ(Call("GET", "/team/teamWithMembers?team=tid:1").status, 401);
  EXPECT_EQ(Call("GET", "/team/subscriptionInfo?team=tid:1").status, 401);
  EXPECT_EQ(Call("GET", "/team/myTeams").status, 401);
  EXPECT_FALSE(fake_->got);
}

}  // namespace
}  // namespace quork::teams
