// Team and member endpoints, seats, subscription, member names and the audit
// log, end to end: the real quork-steward against the real quork-backend-sim,
// driven through the signed and encrypted UI channel (and by quork-admin).
// Checks the answers, what reached the simulator, and the service's log.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/ui_client.h"
#include "support/process.h"
#include "support/proxies.h"
#include "support/sim_harness.h"
#include "support/temp_dir.h"
#include "support/ui_session.h"

namespace quork::e2e {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using testing::SimAndService;
using testing::SimAndServiceOptions;

// 2018-07-01T00:00:00Z in nanoseconds since 1970.
constexpr int64_t kJuly2018 = 1530403200000000000;

// A simulated organisation (administrator, team, two members) and a UI
// logged in as its administrator. The service runs two hours east of UTC.
class TeamsE2ETest : public ::testing::Test, protected testing::UiSession {
 protected:
  // In POSIX TZ strings the sign counts west of UTC, so "UTC-2" is a zone two hours ahead, which
  // reading back archivedAt relies on.
  explicit TeamsE2ETest(SimAndServiceOptions options = {.service_env = {{"TZ", "UTC-2"}}}) : env_(options) {}

  // Each step needs the one before: the simulator must run to create the organisation, and the
  // organisation supplies the login. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    org_ = env_.sim().Organisation({{"team_name", "Crew"},
                                    {"members", {{{"firstname", "Mia"}, {"lastname", "Member"}},
                                                 {{"firstname", "Max"}, {"lastname", "Mustermann"}}}}});
    ASSERT_TRUE(org_.is_object());
    team_ = org_["team_id"];
    ASSERT_TRUE(Connect(env_));
    ASSERT_EQ(LogIn(org_).status, 200);
    // Drops the traffic caused by the login, so the tests can count requests from zero.
    env_.sim().ClearRequests();
  }

  // The JSON bodies of the requests that reached `path` since the last clear.
  std::vector<json> Sent(const std::string& path) {
    std::vector<json> out;
    for (const json& r : env_.sim().Requests(path)) out.push_back(json::parse(r.value("body", "null")));
    return out;
  }
  // The service's log lines of `level` that contain `text`.
  size_t Logged(std::string_view level, std::string_view text) const {
    // Searches everything the service has logged since it started. ClearRequests does not reset
    // this, so an expected count includes matching lines from earlier steps of the same test.
    size_t n = 0;
    std::string err = env_.ServiceStderr();
    size_t at = 0;
    while (at < err.size()) {
      size_t end = err.find('\n', at);
      // A last line that has no newline yet is still examined.
      if (end == std::string::npos) end = err.size();
      std::string_view line(err.data() + at, end - at);
      // Both texts must occur in the same raw line. The line is not parsed as JSON, so a text
      // containing quotes would have to be given in its escaped form.
      if (line.find(fmt::format(R"("level":"{}")", level)) != std::string_view::npos &&
          line.find(text) != std::string_view::npos) {
        ++n;
      }
      at = end + 1;
    }
    return n;
  }
  // Rewrites the team through the simulator's seed.
  void EditTeam(const std::function<void(json&)>& edit) {
    // Works on a copy of the simulator's state and sends the whole edited team record back, so
    // fields that the callback leaves alone keep their values.
    json state = env_.sim().State();
    for (json& t : state["teams"]) {
      if (t["team_id"] != team_) continue;
      edit(t);
      // A failed ASSERT returns from this helper only; the calling test carries on with the
      // failure recorded.
      ASSERT_TRUE(env_.sim().Seed({{"teams", {t}}}));
      return;
    }
    ADD_FAILURE() << "no team " << team_;
  }
  // The index follows the order in SetUp: 0 is Mia, 1 is Max.
  std::string MemberId(int i) const { return org_["members"][i]["user_id"]; }

  SimAndService env_;
  json org_;
  std::string team_;
};

// The steps build on each other: the invitation made first supplies the member that is then
// invited again, listed and revoked. The refusals in between must leave no trace at the backend.
TEST_F(TeamsE2ETest, InvitationLifecycle) {
  // Sent normalised: bare lower-case address, trimmed names, the default role.
  uiclient::Answer a = Post("/team/inviteMember", {{"EMAIL", "Jane Roe <Jane.Roe@Example.COM>"},
                                                   {"firstName", " Jane "},
                                                   {"lastName", "Roe\t"},
                                                   {"locale", "de_DE"},
                                                   {"teamID", team_}});
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<json> sent = Sent("/teams/inviteMember");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the whole object also catches a surplus field. The request spelled the key "EMAIL"
  // and named no role, so this covers the lenient key matching and the default as well.
  EXPECT_EQ(sent[0], (json{{"email", "jane.roe@example.com"},
                           {"firstName", "Jane"},
                           {"lastName", "Roe"},
                           {"locale", "de_DE"},
                           {"role", "team:member"},
                           {"teamID", team_}}));
  json jane = Body(a);
  // The default "" turns a missing identifier into a readable failure on the next line instead of
  // an exception.
  const std::string jane_id = jane.value("userID", "");
  EXPECT_TRUE(jane_id.starts_with("uid:")) << jane;
  EXPECT_EQ(jane["teamID"], team_);
  EXPECT_EQ(jane["role"], "team:member");
  EXPECT_EQ(jane["status"], "invited");
  EXPECT_EQ(jane["firstname"], "Jane");
  EXPECT_EQ(jane["lastname"], "Roe");
  EXPECT_EQ(jane["email"], "jane.roe@example.com");
  EXPECT_EQ(jane["user"]["user_id"], jane_id);
  EXPECT_EQ(jane["hasPendingKeyRestoreRequest"], false);
  // For a member who is not archived the key is absent, not null.
  EXPECT_FALSE(jane.contains("archivedAt"));

  // Refused before the backend, each with its log line (an unknown role with none).
  struct Refusal {
    // Each body breaks one rule and is otherwise valid, so the 400 can be traced to that rule. An
    // empty warning means that the log is not checked for that case.
    json body;
    std::string warning;
  } refusals[] = {
      {{{"email", "nobody"}, {"firstName", "A"}, {"lastName", "B"}, {"teamID", team_}},
       "invalid email address in request"},
      {{{"email", "a@b.example"}, {"firstName", "  "}, {"lastName", "B"}, {"teamID", team_}},
       "invalid InviteMember request"},
      {{{"email", "a@b.example"}, {"firstName", "A"}, {"lastName", "B"}, {"teamID", "tid:"}},
       "invalid teamid in the request: tid:"},
      {{{"email", "a@b.example"}, {"firstName", "A"}, {"lastName", "B"}, {"teamID", team_}, {"role", "team:admin"}},
       ""},
  };
  // Log counts add up over the test, so expecting exactly one line works because each warning text
  // belongs to a single case.
  for (const Refusal& r : refusals) {
    a = Post("/team/inviteMember", r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    EXPECT_EQ(a.body, "");
    if (!r.warning.empty()) {
      EXPECT_EQ(Logged("warning", r.warning), 1u) << r.warning;
    }
  }
  // Two ways for an identifier to be invalid: the right prefix with nothing after it, here for the
  // user, and a foreign prefix, below for the team.
  EXPECT_EQ(Post("/team/reinviteMember", {{"TeamID", team_}, {"UserID", "uid:"}}).status, 400);
  EXPECT_EQ(Logged("warning", "Invalid reinvite member request Code: [1008] SubCode: [0] Message: [invalid user ID]"),
            1u);
  EXPECT_EQ(Post("/team/reinviteMember", {{"TeamID", "xid:12"}, {"UserID", jane_id}}).status, 400);
  EXPECT_EQ(Logged("warning", "Message: [invalid team ID]"), 1u);
  // Counts every request under /teams/ since SetUp: one accepted invitation, and none from the
  // four refused ones or the two refused reinvitations.
  EXPECT_EQ(Sent("/teams/*").size(), 1u) << "only the first invitation reached the backend";

  a = Post("/team/reinviteMember", {{"teamid", team_}, {"userid", jane_id}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["userID"], jane_id);
  // The channel's "teamid" and "userid" leave as "team_id" and "user_id", whereas the invitation
  // above went out with "teamID". Comparing the whole vector also proves that exactly one request
  // was sent.
  EXPECT_EQ(Sent("/teams/reinviteMember"), (std::vector<json>{{{"team_id", team_}, {"user_id", jane_id}}}));

  a = Post("/team/getTeamMembers", {{"teamID", team_}, {"status", {"invited"}}});
  ASSERT_EQ(a.status, 200);
  // The organisation's own members do not have the status "invited", so the filter leaves Jane
  // alone.
  ASSERT_EQ(Body(a)["members"].size(), 1u);
  EXPECT_EQ(Body(a)["members"][0]["userID"], jane_id);

  // Revocation passes the backend's status on, without a body.
  a = Post("/team/revokeInvitation", {{"teamID", team_}, {"userID", jane_id}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // The first call removed the invitation, so the same call again brings the backend's 404, which
  // shows that failures are passed on too.
  a = Post("/team/revokeInvitation", {{"teamID", team_}, {"userID", jane_id}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "");
  // With nobody left to list, the reply is an empty object without a "members" key, not one
  // holding an empty array.
  EXPECT_EQ(Body(Post("/team/getTeamMembers", {{"teamID", team_}, {"status", {"invited"}}})), json::object());

  // The backend's refusal of an invitation is passed on with the (empty) member.
  a = Post("/team/inviteMember", {{"email", org_["username"]}, {"firstName", "A"}, {"lastName", "B"}, {"teamID", team_}});
  // The address is the username this session logged in with, which the backend refuses with a
  // conflict.
  EXPECT_EQ(a.status, 409);
  EXPECT_FALSE(Body(a).contains("userID")) << a.body;
  EXPECT_TRUE(Body(a)["user"].is_object()) << a.body;
  EXPECT_EQ(Body(a)["hasPendingKeyRestoreRequest"], false);
}

TEST_F(TeamsE2ETest, ReadingTeamsAndMembers) {
  EditTeam([&](json& t) {
    for (json& m : t["members"]) {
      if (m["user_id"] == MemberId(0)) {
        m["status"] = "archived";
        // One nanosecond short of the next second: the expected 02:00:00 below holds only if the
        // fraction is cut off, since rounding would give 02:00:01.
        m["archived_at"] = kJuly2018 + 999999999;
      }
      if (m["user_id"] == MemberId(1)) m["pending_requests"] = {"restore_data_key"};
    }
  });

  uiclient::Answer a = Get("/team/teamWithMembers?team=" + team_);
  ASSERT_EQ(a.status, 200) << a.body;
  json body = Body(a);
  EXPECT_EQ(body["team"]["teamID"], team_);
  EXPECT_EQ(body["team"]["teamName"], "Crew");
  // Keyed by user ID so that the checks on single members do not depend on the order of the list.
  std::map<std::string, json> members;
  for (const json& m : body["members"]) members[m["userID"]] = m;
  // The administrator and the two members from SetUp.
  ASSERT_EQ(members.size(), 3u);
  // Shown in the service machine's zone, whole seconds.
  EXPECT_EQ(members[MemberId(0)]["archivedAt"], "2018-07-01T02:00:00+02:00");
  EXPECT_EQ(members[MemberId(0)]["status"], "archived");
  EXPECT_EQ(members[MemberId(0)]["firstname"], "Mia");
  EXPECT_EQ(members[MemberId(0)]["hasPendingKeyRestoreRequest"], false);
  EXPECT_FALSE(members[MemberId(1)].contains("archivedAt"));
  EXPECT_EQ(members[MemberId(1)]["hasPendingKeyRestoreRequest"], true);
  EXPECT_EQ(members[org_["user_id"]]["role"], "team:admin");
  // The same members, in the same order, from the member list.
  a = Post("/team/getTeamMembers", {{"teamID", team_}});
  ASSERT_EQ(a.status, 200);
  // JSON arrays compare element by element, so a different order would fail here.
  EXPECT_EQ(Body(a)["members"], body["members"]);
  // The request named no status, and the service adds no such key when it asks the backend.
  EXPECT_EQ(Sent("/teams/getTeamMembers").back(), (json{{"team_id", team_}}));

  // Team identifiers: "tid:" alone is refused before the backend; one more character is enough.
  env_.sim().ClearRequests();
  a = Get("/team/teamWithMembers?team=tid:");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Logged("warning", "invalid request: teamID is not valid"), 1u);
  EXPECT_TRUE(Sent("/teams/*").empty());
  a = Get("/team/teamWithMembers?team=tid:x");
  EXPECT_EQ(a.status, 404) << "unknown at the backend, answered with its status";
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(Logged("error", "api returned wrong status code: 404"), 1u);

  // A member list the backend refuses: its status and an empty object.
  a = Post("/team/getTeamMembers", {{"teamID", "tid:unknown"}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{}");

  a = Post("/team/get", {{"teamID", team_}});
  ASSERT_EQ(a.status, 200);
  // Reading a single team must give the same object as the "team" part of the combined answer.
  EXPECT_EQ(Body(a), body["team"]);
  // Unlike the two member reads above, which pass the backend's 404 on, this endpoint answers 500
  // and leaves the real status to the log.
  EXPECT_EQ(Post("/team/get", {{"teamID", "tid:unknown"}}).status, 500);
  EXPECT_EQ(Logged("error", "Received an unexpected status code while calling teams/get: 404"), 1u);
  // The reads just above did reach teams/get, so the list is emptied before proving that a
  // malformed body does not.
  env_.sim().ClearRequests();
  // Do sends the text as it stands; Post takes a JSON value and could not produce a malformed
  // body.
  EXPECT_EQ(Do("POST", "/team/get", "{not json").status, 400);
  EXPECT_EQ(Logged("error", "Cannot bind request: "), 1u);
  EXPECT_TRUE(Sent("/teams/get").empty());

  a = Post("/team/update", {{"teamID", team_}, {"teamName", "Renamed Crew"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(Body(a)["teamName"], "Renamed Crew");
  a = Post("/team/update", {{"teamID", team_}, {"teamName", ""}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{}");

  a = Get("/team/myTeams");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(Body(a)["teams"].size(), 1u);
  EXPECT_EQ(Body(a)["teams"][0]["teamID"], team_);
  EXPECT_EQ(Body(a)["teams"][0]["role"], "team:admin");
  // The new name shows up through a different endpoint, so the update was stored and not merely
  // echoed.
  EXPECT_EQ(Body(a)["teams"][0]["teamName"], "Renamed Crew");

  // Comes last because the calls above need the session that this ends.
  ASSERT_EQ(Post("/logout", json::object()).status, 204);
  EXPECT_EQ(Get("/team/myTeams").status, 401);
  EXPECT_EQ(Get("/team/teamWithMembers?team=" + team_).status, 401);
}

TEST_F(TeamsE2ETest, SeatsSubscriptionAndNames) {
  uiclient::Answer a = Get("/team/licenseInfo?team=" + team_);
  ASSERT_EQ(a.status, 200) << a.body;
  json seats = Body(a);
  EXPECT_EQ(seats["teamID"], team_);
  // The defaults are chosen to fail the two assertions below: a missing total becomes 0 and a
  // missing free count becomes -1.
  const int total = seats.value("totalSeats", 0), free = seats.value("freeSeats", -1);
  ASSERT_GT(total, 0);
  ASSERT_GE(free, 0);
  // Shrinks the team to the seats in use: with 10 seats of which 7 are free, the total becomes 3
  // and no seat is left.
  EditTeam([&](json& t) { t["total_seats"] = total - free; });
  a = Get("/team/licenseInfo?team=" + team_);
  // ordered_json keeps the keys as written, while plain json sorts them, so comparing the dumped
  // text fixes the key order of the answer as well as its values.
  EXPECT_EQ(a.body, nlohmann::ordered_json({{"teamID", team_}, {"totalSeats", total - free}, {"freeSeats", 0}}).dump());
  EXPECT_EQ(Sent("/teams/getLicenseInfo").back(), (json{{"teamID", team_}}));

  a = Get("/team/subscriptionInfo?team=" + team_);
  ASSERT_EQ(a.status, 200);
  json sub = Body(a);
  EXPECT_EQ(sub["team_id"], team_);
  EXPECT_EQ(sub["product_info"]["unit_price_in_cents"], 500);
  // The rate is a string, whereas the price above is a number.
  EXPECT_EQ(sub["applied_vat"]["value"], "19");
  EXPECT_EQ(Sent("/teamadmin/subscriptionInfo").back(), (json{{"team_id", team_}}));

  // Bad team parameters never reach the backend; the backend's statuses come back without a body.
  env_.sim().ClearRequests();
  for (const char* path : {"/team/licenseInfo", "/team/subscriptionInfo"}) {
    // A bare prefix, an upper-case prefix and an empty value. substr(4) removes the four
    // characters of "tid:", so the second value differs from a well-formed identifier mainly in
    // the case of its prefix, which must match exactly.
    for (const std::string& team : {std::string("tid:"), std::string("TID:x") + team_.substr(4), std::string()}) {
      EXPECT_EQ(Get(fmt::format("{}?team={}", path, team)).status, 400) << path << " " << team;
    }
  }
  // Two paths with three bad values each make six refusals.
  EXPECT_EQ(Logged("warning", "invalid request: teamID is not valid"), 6u);
  EXPECT_TRUE(env_.sim().Requests().empty());
  // With "times" set to 1 the fault is used up by the next matching call, so later calls get the
  // simulator's normal answers.
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/getLicenseInfo"}, {"status", 404}, {"times", 1}}));
  a = Get("/team/licenseInfo?team=" + team_);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "");
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teamadmin/subscriptionInfo"}, {"status", 402}, {"times", 1}}));
  EXPECT_EQ(Get("/team/subscriptionInfo?team=" + team_).status, 402);
  EXPECT_EQ(Logged("error", "api returned wrong status code: 404"), 1u);
  // The two faults use different statuses so that each log line can be counted separately.
  EXPECT_EQ(Logged("error", "api returned wrong status code: 402"), 1u);

  // Names: the corrected member comes back; names are not trimmed.
  a = Post("/team/updateUserNames", {{"teamID", team_}, {"userID", MemberId(1)}, {"firstname", " Maximilian"},
                                     {"lastname", "Muster"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["firstname"], " Maximilian");
  EXPECT_EQ(Body(a)["lastname"], "Muster");
  EXPECT_EQ(Body(a)["userID"], MemberId(1));
  EXPECT_EQ(Sent("/teams/updateUserNames").back(),
            (json{{"firstname", " Maximilian"}, {"lastname", "Muster"}, {"team_id", team_}, {"user_id", MemberId(1)}}));
  struct Failure {
    // The status is passed through alike in both cases; only the log level differs, with a
    // conflict logged as a warning and an unavailable backend as an error.
    int backend_status;
    const char* level;
  } failures[] = {{409, "warning"}, {503, "error"}};
  for (const Failure& f : failures) {
    ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/updateUserNames"}, {"status", f.backend_status}, {"times", 1}}));
    a = Post("/team/updateUserNames", {{"teamID", team_}, {"userID", MemberId(1)}, {"firstname", "A"},
                                       {"lastname", "B"}});
    EXPECT_EQ(a.status, f.backend_status);
    EXPECT_EQ(a.body, "");
    // The text has to match the service's message letter for letter, including its spelling.
    EXPECT_EQ(Logged(f.level, fmt::format("An error occured while updating user names: Wrong Status code: {}",
                                          f.backend_status)),
              1u);
  }

  // Logged out: seats answer 401 through the session's error, subscription 401 with no line,
  // and an invalid names request is still refused as invalid first.
  ASSERT_EQ(Post("/logout", json::object()).status, 204);
  // Cleared after the logout so that its own traffic does not count in the final check that
  // nothing reached the backend.
  env_.sim().ClearRequests();
  EXPECT_EQ(Get("/team/licenseInfo?team=" + team_).status, 401);
  EXPECT_EQ(Logged("warning", "no cached token found: "), 1u);
  EXPECT_EQ(Get("/team/subscriptionInfo?team=" + team_).status, 401);
  // Still one: the line comes from the seats call above, so the subscription call added none.
  EXPECT_EQ(Logged("warning", "no cached token found: "), 1u);
  a = Post("/team/updateUserNames", {{"teamID", team_}, {"userID", "uid:"}, {"firstname", "A"}, {"lastname", "B"}});
  // A 400 and not a 401 shows that the request is validated before the session is looked at.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Logged("info", "bad request: Code: [1008] SubCode: [0] Message: [invalid user ID]"), 1u);
  EXPECT_TRUE(env_.sim().Requests().empty());
}

TEST_F(TeamsE2ETest, AuditLog) {
  // Two events of supported kinds, one of them with a detail name the service does not know.
  json invited{{"subject", MemberId(0)},
               {"version", "2"},
               {"kind", "event.teams.TeamMemberInvitedEvent"},
               {"created", "1600000000000000000"},
               {"author",
                {{"user", {{"identity", org_["user_id"]}, {"first_name", "Ada"}, {"team_role", "team:admin"}}},
                 {"origin", {{"ip", "10.0.0.1"}}}}},
               {"payload", {{{"key", "USER_EMAIL"}, {"value", "mia@example.com"}}, {{"key", "SHOE_SIZE"}, {"value", "42"}}}}};
  // Has no subject, author or payload. The comparison below requires an exact match, so the
  // service must not fill in the missing fields.
  json renamed{{"version", "1"}, {"kind", "event.teams.TeamAdminChangedNameEvent"}, {"created", "1600000000000000001"}};
  // One entry carries an explicit null error and the other has no error key; both must count as
  // successful.
  ASSERT_TRUE(env_.sim().AppendAudit(team_, {{{"result", invited}, {"error", nullptr}}, {{"result", renamed}}}));

  uiclient::Answer a = Post("/team/auditTeam", {{"team", team_}, {"not_before", 5}, {"not_before_rfc3339", "2018-07-01T00:00:00Z"}});
  ASSERT_EQ(a.status, 200) << a.body;
  json events = Body(a);
  // Only a lower bound, as the log may already hold other events; the two appended here are
  // expected at the end.
  ASSERT_GE(events.size(), 2u);
  // Turns the input into the expected answer: the origin loses its address but stays as an empty
  // object, and the unknown detail name becomes "UNKNOWN" while its value "42" is kept.
  invited["author"]["origin"] = json::object();
  invited["payload"][1]["key"] = "UNKNOWN";
  json first = events[events.size() - 2], second = events.back();
  EXPECT_EQ(first, invited);
  EXPECT_EQ(second, renamed);
  std::vector<json> sent = Sent("/teamadmin/auditTeam");
  ASSERT_EQ(sent.size(), 1u);
  // The request gave the lower limit both as a number and as a date; the number is the one that is
  // sent.
  EXPECT_EQ(sent[0]["not_before"], 5);
  EXPECT_EQ(sent[0]["team"], team_);
  // The caller named no kinds, so this list comes from the service. Checking the entry at index 5
  // ties down its order too.
  ASSERT_EQ(sent[0]["filter"]["kinds"].size(), 10u);
  EXPECT_EQ(sent[0]["filter"]["kinds"][5], "event.teams.TeamMemberInvitedEvent");
  // Seven characters cover the scheme and its space; the token itself is not compared.
  EXPECT_EQ(testing::SimClient::Header(env_.sim().Requests("/teamadmin/auditTeam")[0], "Authorization").substr(0, 7),
            "Bearer ");

  // Nothing before the midnight that began July 2018: an empty list.
  a = Post("/team/auditTeam", {{"team", team_}, {"not_after_rfc3339", "2018-07-01T00:00:00Z"}, {"limit", 3}});
  ASSERT_EQ(a.status, 200);
  // The appended events were created at about 1.6e18 ns, later than the limit of about 1.53e18,
  // and the empty result must be a list, not null.
  EXPECT_EQ(a.body, "[]");
  EXPECT_EQ(Sent("/teamadmin/auditTeam").back()["not_after"], kJuly2018);
  EXPECT_EQ(Sent("/teamadmin/auditTeam").back()["limit"], 3);

  EXPECT_EQ(Post("/team/auditTeam", {{"team", team_}, {"not_after_rfc3339", "July 2018"}}).status, 400);
  EXPECT_EQ(Logged("info", "bad request: "), 1u);

  // A version sent as a number fails the whole call.
  ASSERT_TRUE(env_.sim().AppendAudit(
      team_, {{{"result", {{"version", 1}, {"kind", "event.teams.TeamCreated"}, {"created", "1600000000000000002"}}}}}));
  // The other events in the log are still well formed, yet the single numeric version makes the
  // call fail without a partial list.
  a = Post("/team/auditTeam", {{"team", team_}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(Logged("error", "cannot do call: "), 1u);
}

TEST_F(TeamsE2ETest, AdminCommands) {
  // None of the commands logs in. They rely on the session that SetUp opened in the service, which
  // is why the logout has to come last.
  auto admin = [&](std::vector<std::string> args) { return env_.RunAdmin(std::move(args)); };
  testing::RunResult run = admin({"teams"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["teams"][0]["teamID"], team_);

  run = admin({"invite", team_, "Kim <KIM@example.com>", "Kim", "Kurz", "--role", "team:guest"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  json kim = json::parse(run.out);
  EXPECT_EQ(kim["email"], "kim@example.com");
  EXPECT_EQ(kim["role"], "team:guest");
  // The reinvite, rename and revoke commands below all act on this member, so they need the
  // invitation to have succeeded.
  const std::string kim_id = kim["userID"];
  EXPECT_EQ(admin({"reinvite", team_, kim_id}).status.code, 0);

  run = admin({"members", team_, "invited"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["members"][0]["userID"], kim_id);
  run = admin({"team-with-members", team_});
  ASSERT_EQ(run.status.code, 0) << run.err;
  // The administrator, the two members from SetUp and Kim, whose invitation is still open.
  EXPECT_EQ(json::parse(run.out)["members"].size(), 4u);
  EXPECT_EQ(json::parse(admin({"team-get", team_}).out)["teamID"], team_);
  EXPECT_EQ(json::parse(admin({"team-rename", team_, "Ship"}).out)["teamName"], "Ship");

  run = admin({"rename-member", team_, kim_id, "Kimberly", "Kurz"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["firstname"], "Kimberly");
  // Must run before the audit below, which looks for the event that this revocation leaves behind.
  EXPECT_EQ(admin({"revoke", team_, kim_id}).status.code, 0);

  run = admin({"seats", team_});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_TRUE(json::parse(run.out).contains("freeSeats"));
  run = admin({"subscription", team_});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["team_id"], team_);

  run = admin({"audit", team_, "--from", "2018-07-01T00:00:00Z", "--limit", "50"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  json events = json::parse(run.out);
  ASSERT_TRUE(events.is_array());
  EXPECT_THAT(run.out, HasSubstr("event.teams.TeamMemberInvitationRevokedEvent"));
  // The date given to --from reaches the backend as nanoseconds since 1970.
  EXPECT_EQ(json::parse(env_.sim().Requests("/teamadmin/auditTeam").back().value("body", ""))["not_before"],
            kJuly2018);
  // A plain number is accepted in place of a date, and 1 lies before every event in the log.
  run = admin({"audit", team_, "--to", "1"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(run.out, "[]\n");

  // Refusals carry the status class in the exit code.
  EXPECT_EQ(admin({"seats", "tid:"}).status.code, 40);
  // The exit code 2 is for an argument that cannot be read as a number, as opposed to the 40 and
  // 41 that stand for the statuses 400 and 401.
  EXPECT_EQ(admin({"audit", team_, "--limit", "many"}).status.code, 2);
  run = admin({"help", "audit"});
  EXPECT_EQ(run.status.code, 0);
  EXPECT_THAT(run.out, HasSubstr("Usage: quork-admin [options] audit TID"));
  EXPECT_EQ(admin({"logout"}).status.code, 0);
  // The same command succeeded at the start of the test, so the logout is what makes it fail here.
  EXPECT_EQ(admin({"teams"}).status.code, 41);
}

}  // namespace
}  // namespace quork::e2e
