/*
 * Checks the audit log in two steps: first the functions that normalise a query, build the backend
 * query and reshape an event, then the HTTP route with a real API client and a loopback backend.
 * In the second step a test puts the backend's raw answer in stream_, posts a UI body through the
 * router, and compares the answer, the bodies the backend saw and the captured log lines. The log
 * settings and the environment variable belong to the whole process, so the fixture resets them
 * after each test.
 */
#include "teams/audit.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/loopback_server_for_test.h"
#include "frame/log.h"
#include "keys/admin_key_service.h"
#include "session/fakes_for_test.h"
#include "teams/service.h"
#include "support/fake_env.h"

namespace quork::teams {
namespace {

using backend::Json;

// Each row holds a query and the two times expected after normalisation. In the third row
// 02:00:00.5 at +02:00 is midnight UTC plus half a second, so 1530403200 seconds become
// 1530403200500000000 nanoseconds. A row without ok expects success.
TEST(AuditQuery, Normalisation) {
  struct Case {
    AuditTeamQuery in;
    int64_t not_before, not_after;
    bool ok = true;
  } cases[] = {
      {{.not_before = 5, .not_before_rfc3339 = "2018-07-01T00:00:00Z"}, 5, 0},
      {{.not_after_rfc3339 = "2018-07-01T00:00:00Z"}, 0, 1530403200000000000},
      {{.not_before_rfc3339 = "2018-07-01T02:00:00.5+02:00", .not_after = -7}, 1530403200500000000, -7},
      {{.not_before = 9, .not_after = 3}, 9, 3},  // no order is checked
      {{.not_before_rfc3339 = "1970-01-01T00:00:00Z"}, 0, 0},
      // Beyond the range of 64-bit nanoseconds: the nearest end of the range.
      {{.not_after_rfc3339 = "9999-12-31T23:59:59Z"}, 0, std::numeric_limits<int64_t>::max()},
      {{.not_before_rfc3339 = "yesterday"}, 0, 0, false},
      {{.not_before = 1, .not_after_rfc3339 = "2018-07-01"}, 1, 0, false},
  };
  for (Case& c : cases) {
    const std::string label = c.in.not_before_rfc3339 + "|" + c.in.not_after_rfc3339;
    Status ok = NormalizeAuditQuery(c.in);
    ASSERT_EQ(ok.has_value(), c.ok) << label;
    // After a failure the query may be half changed, so its times are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(c.in.not_before, c.not_before) << label;
    EXPECT_EQ(c.in.not_after, c.not_after) << label;
  }
}

// Comparing encoded text also fixes the key order, and shows that an empty kinds list drops the
// whole filter member instead of sending an empty one.
TEST(AuditQuery, BackendQueryCarriesAFilterOnlyWithKinds) {
  AuditTeamQuery q{.team = "tid:1", .not_before = 1, .not_after = 2, .limit = 3};
  EXPECT_EQ(backend::Encode(BuildTeamQuery(q, {"a", "b"})),
            R"({"not_before":1,"not_after":2,"limit":3,"team":"tid:1","filter":{"kinds":["a","b"]}})");
  EXPECT_EQ(backend::Encode(BuildTeamQuery(q, {})), R"({"not_before":1,"not_after":2,"limit":3,"team":"tid:1"})");
  ASSERT_EQ(SupportedAuditKinds().size(), 10u);
  EXPECT_EQ(SupportedAuditKinds().front(), "event.users.UserCreatedEvent");
  EXPECT_EQ(SupportedAuditKinds().back(), "event.teams.TeamAdminChangedNameEvent");
}

// An unknown detail keeps its place in the payload and comes out as UNKNOWN. The origin is set but
// has no content, so it appears as an empty object, unlike an author that was not filled at all.
TEST(AuditEvent, ReshapedForTheUi) {
  backend::AuditEvent e;
  e.subject = "uid:2";
  e.version = 1;
  e.kind = "event.teams.TeamMemberInvitedEvent";
  e.created = 1530403200000000000;
  e.author.user = backend::AuditUserData{.identity = "uid:1", .first_name = "Ada"};
  e.author.origin = backend::AuditLocation{};
  e.payload = {{backend::AuditDetail::kUserEmail, "x@y.z"},
               {backend::AuditDetail::kUnknown, "?"},
               {backend::AuditDetail::kTeamName, "T"}};
  EXPECT_EQ(AuditEventToJson(e).dump(),
            R"({"subject":"uid:2","version":"1","kind":"event.teams.TeamMemberInvitedEvent",)"
            R"("created":"1530403200000000000","author":{"user":{"identity":"uid:1","first_name":"Ada"},)"
            R"("origin":{}},"payload":[{"key":"USER_EMAIL","value":"x@y.z"},{"key":"UNKNOWN","value":"?"},)"
            R"({"key":"TEAM_NAME","value":"T"}]})");
  // Empty parts are left out; the numbers are always written.
  EXPECT_EQ(AuditEventToJson(backend::AuditEvent{}).dump(), R"({"version":"0","created":"0"})");
}

// The handler with the real shared API client against a loopback backend
// that answers the audit call with `stream_`.
class AuditHandlerTest : public ::testing::Test {
 protected:
  // The backend reads stream_ when a request arrives, so a test can set it after SetUp and change
  // it between calls.
  void SetUp() override {
    backend_.server().Post("/teamadmin/auditTeam", [this](const httplib::Request&, httplib::Response& res) {
      // No kept-alive connection holds up the server's stop at the end of the test.
      res.set_header("Connection", "close");
      res.set_content(stream_, "application/json");
    });
    service_.ExportEndpoints(router_.Group("/"));
    router_.SetRequestLog([](std::string_view) {});
    // The sink captures this and must not outlive the fixture; TearDown replaces it.
    log::SetSink([this](std::string_view line) { log_.emplace_back(line); });
    log::SetLevel("debug");
  }
  void TearDown() override {
    log::SetLevel("warning");
    log::SetSink({});
    // Left set, the variable would switch the filter off for later tests in this process.
    unsetenv("TAVERNIX_DISABLE_EVENT_FILTER");
  }

  http::Response Audit(std::string body) {
    http::Request request;
    request.method = "POST";
    request.target = "/team/auditTeam";
    request.body = std::move(body);
    return router_.Serve(std::move(request));
  }
  // The bodies the backend received.
  std::vector<Json> Sent() const {
    std::vector<Json> out;
    for (const auto& r : backend_.seen()) out.push_back(Json::parse(r.body));
    return out;
  }
  // True when one captured line holds both the level and the text. The level is matched as a JSON
  // member, so the word error inside a message does not count as error level.
  bool Logged(std::string_view level, std::string_view text) const {
    for (const std::string& line : log_) {
      if (line.find(fmt::format(R"("level":"{}")", level)) != std::string::npos &&
          line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // The order matters: audit_ needs the URL of backend_, and service_ refers to members above it.
  // Destruction runs backwards, so router_ goes before the service its routes point to.
  backend::testing::LoopbackServer backend_;
  std::string stream_;
  session::testing::FakeAuth auth_{"audit-token"};
  quork::testing::FakeEnv env_;
  keys::KeyService keys_{env_, backend::Configuration{}};
  backend::APIClient audit_{backend::ApiConfig{.default_host = backend_.url()}};  // the audit call goes there
  Service service_{env_, auth_, keys_, audit_, backend::Configuration{}};
  http::Router router_;
  std::vector<std::string> log_;
};

// The key Team still binds to team despite its capital. The given not_before of 5 beats its text,
// while not_after comes from its text. The two streamed objects, one with a null error, become
// entries of a single array.
TEST_F(AuditHandlerTest, QueryAndAnswer) {
  stream_ =
      R"({"result":{"subject":"uid:2","version":"3","kind":"k","created":"17","payload":[{"key":"USER_LASTNAME","value":"Doe"}]},"error":null})"
      "\n"
      R"({"result":{"version":"1","created":"18","author":{"team":{"identity":"tid:1","name":"T"}}}})";
  http::Response res =
      Audit(R"({"Team":"tid:1","not_before":5,"not_before_rfc3339":"2018-07-01T00:00:00Z",)"
            R"("not_after_rfc3339":"2018-07-01T00:00:00Z","limit":2})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Json::parse(res.body).dump(),
            R"([{"subject":"uid:2","version":"3","kind":"k","created":"17","payload":[{"key":"USER_LASTNAME","value":"Doe"}]},)"
            R"({"version":"1","created":"18","author":{"team":{"identity":"tid:1","name":"T"}}}])");
  std::vector<backend::testing::SeenRequest> seen = backend_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer audit-token");
  Json sent = Json::parse(seen[0].body);
  EXPECT_EQ(sent["team"], "tid:1");
  EXPECT_EQ(sent["not_before"], 5);
  EXPECT_EQ(sent["not_after"], 1530403200000000000);
  EXPECT_EQ(sent["limit"], 2);
  EXPECT_EQ(sent["filter"]["kinds"], Json(SupportedAuditKinds()));
}

// Both requests run in one process, so the variable must be read on each call. stream_ stays
// empty, which gives an empty array with status 200.
TEST_F(AuditHandlerTest, FilterSwitchedOffByTheEnvironment) {
  setenv("TAVERNIX_DISABLE_EVENT_FILTER", "", 1);  // empty: still filtered
  ASSERT_EQ(Audit(R"({"team":"tid:1"})").status, 200);
  setenv("TAVERNIX_DISABLE_EVENT_FILTER", "1", 1);
  http::Response res = Audit(R"({"team":"tid:1"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]");
  std::vector<Json> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].contains("filter"));
  EXPECT_EQ(sent[1].dump(), R"({"team":"tid:1"})");
}

// The first three bodies fail in decoding; 4294967296, for instance, is 2 to the power 32 and does
// not fit the 32-bit limit. The last one decodes, but its month 13 fails normalisation, which is
// logged at info level and answered without a body.
TEST_F(AuditHandlerTest, RefusedRequests) {
  struct Case {
    std::string body;
    int status;
    std::string level, log;
  } cases[] = {
      {"not json", 400, "error", "Cannot bind request: "},
      {R"({"limit":4294967296})", 400, "error", "Cannot bind request: "},
      {R"({"not_after":"5"})", 400, "error", "Cannot bind request: "},
      {R"({"not_after_rfc3339":"2018-13-01T00:00:00Z"})", 400, "info", "bad request: "},
  };
  for (const Case& c : cases) {
    log_.clear();
    http::Response res = Audit(c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_TRUE(Logged(c.level, c.log)) << c.body;
    if (c.level == "error") {
      // A decoding failure is described to the UI.
      Result<Json> body = backend::codec_internal::ParseJson(res.body);
      ASSERT_TRUE(body) << res.body;
      EXPECT_TRUE(body->is_object() && body->contains("error")) << res.body;
    } else {
      EXPECT_EQ(res.body, "");
    }
  }
  auth_.SetError(ErrNotFound());
  EXPECT_EQ(Audit(R"({"team":"tid:1"})").status, 401);
  // Covers the whole test: neither the refused bodies nor the failed session led to a backend
  // call.
  EXPECT_TRUE(backend_.seen().empty());
}

// Each stream begins with a good event, which shows that events already read are not sent when a
// later one fails.
TEST_F(AuditHandlerTest, DamagedStreamsFailTheWholeCall) {
  const std::string good = R"({"result":{"version":"1","created":"2"}})";
  const std::string cases[] = {
      good + R"({"result":{"version":1,"created":"2"}})",             // a number, not text
      good + R"({"result":{"version":"x","created":"2"}})",           // failed parsing created
      good + R"({"error":"boom"})",                                   // no event: version is empty
      good + R"({"result":{"version":"1","created":"2","payload":[{"key":"USER_EMAIL"}]}})",
      good + R"({"result":{"version":"1")",                           // cut off
  };
  for (const std::string& stream : cases) {
    stream_ = stream;
    log_.clear();
    http::Response res = Audit(R"({"team":"tid:1"})");
    EXPECT_EQ(res.status, 500) << stream;
    EXPECT_EQ(res.body, "") << stream;
    EXPECT_TRUE(Logged("error", "cannot do call: ")) << stream;
  }
  // Here version is valid but created is 2.5, not a whole number, so the log must name that field.
  stream_ = good + R"({"result":{"version":"1","created":"2.5"}})";
  log_.clear();
  EXPECT_EQ(Audit(R"({"team":"tid:1"})").status, 500);
  EXPECT_TRUE(Logged("error", "failed parsing created")) << (log_.empty() ? "" : log_.back());
}

}  // namespace
}  // namespace quork::teams
