// The generated client and the request layer against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "backend/auth_api.h"
#include "backend/customer_service_api.h"
#include "backend/json_stream.h"
#include "backend/loopback_server_for_test.h"
#include "backend/me_api.h"
#include "backend/metadata_api.h"
#include "backend/register_api.h"
#include "backend/team_admin_service_api.h"
#include "backend/teams_service_api.h"
#include "frame/log.h"
#include "support/process.h"

namespace quork::backend {
namespace {

using testing::LoopbackServer;

// Captures the messages of log lines (with their level) while alive.
class LogCapture {
 public:
  // Level and sink belong to the logger as a whole, not to this object, so one capture should be
  // alive at a time. The sink parses each line as JSON and stores the level, a space and the
  // message, for example "error Attempt: 1 Failed to make call: ...", so tests can match the level
  // as a prefix. A missing key is stored as empty text.
  explicit LogCapture(const char* level = "warning") {
    log::SetLevel(level);
    log::SetSink([this](std::string_view line) {
      nlohmann::json j = nlohmann::json::parse(line);
      std::lock_guard lock(mu_);
      lines_.push_back(j.value("level", "") + " " + j.value("msg", ""));
    });
  }
  // The sink holds a pointer to this object, so it is taken out before the mutex and the lines are
  // destroyed. The level goes back to "warning", whatever it was before the capture.
  ~LogCapture() {
    log::SetSink({});
    log::SetLevel("warning");
  }
  // Returns a copy made under the lock, so a caller can walk it while other threads go on logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Searches the copy from lines(), so the lock is not held during the search. The needle is
  // compared with level and message together, and matches keep the order in which they were
  // logged.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Stands in for real sleeping: the retry calls the sleeper, which notes the duration and returns
// at once, so a test with three waits finishes without delay. The sleeper keeps a pointer to this
// struct, which must therefore stay in place for as long as a Configuration holding it is used.
struct RecordedWaits {
  std::vector<std::chrono::milliseconds> waits;
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) { waits.push_back(d); };
  }
};

class ClientTest : public ::testing::Test {
 protected:
  // The returned Configuration points into the fixture, through the sleeper to waits_ and directly
  // to default_client_, so it must not be used after the test ends. Sharing default_client_ is
  // what lets a test cancel calls made by an api object it has already built.
  Configuration Config(const std::string& base) {
    Configuration c;
    c.base_path = base;
    c.retry_options = {WithSleeper(waits_.sleeper())};
    c.default_client = &default_client_;
    return c;
  }

  LoopbackServer server_;
  DefaultClient default_client_;
  RecordedWaits waits_;
};

TEST_F(ClientTest, GetSendsAcceptAndUserAgentButNoBodyOrContentType) {
  server_.server().Get("/me/getDetails", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"userID":"uid:1","keyRing":{"keys":[{"keyID":"k1"}]}})", "application/json");
  });
  MeApi api(Config(server_.url()));
  // "x-trace-id" is passed in lower case on purpose: the check on the raw header names below
  // depends on the sender changing it.
  ApiResult<User> r = api.MeGetDetailsGet({{"Authorization", "Bearer tok"}, {"x-trace-id", "7"}});
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.result.user_id, "uid:1");
  ASSERT_EQ(r.result.key_ring.keys.size(), 1u);
  EXPECT_EQ(r.response.status_code, 200);
  EXPECT_EQ(r.response.status, "200 OK");
  EXPECT_EQ(r.response.headers.Get("content-type"), "application/json");

  const testing::SeenRequest seen = server_.last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/me/getDetails");
  EXPECT_EQ(seen.body, "");
  // A call of kind kNone must leave out both body headers altogether, not send them with an empty
  // or zero value.
  EXPECT_FALSE(seen.has("Content-Type"));
  EXPECT_FALSE(seen.has("Content-Length"));
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("User-Agent"), "Tavernix Http Client");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  // Caller's names go out in canonical form.
  bool canonical = false;
  // Compares the name exactly, so a header sent on as "x-trace-id" would leave the flag false.
  for (const auto& [name, value] : seen.headers) canonical = canonical || (name == "X-Trace-Id" && value == "7");
  EXPECT_TRUE(canonical);
}

TEST_F(ClientTest, PostSendsTheRecordAsJson) {
  server_.server().Post("/teams/myTeams", [](const httplib::Request&, httplib::Response& res) {
    // The field "unknown" has no place in the record; decoding is expected to skip it instead of
    // failing.
    res.set_content(R"({"teams":[{"teamID":"tid:1","role":"team:admin","unknown":1}]})", "application/json");
  });
  server_.server().Post("/teamadmin/confirmKeyRestoration", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"etag":"e2"})", "application/json");
  });
  TeamsServiceApi teams(Config(server_.url()));
  ApiResult<TeamsMyTeamsResponse> mine = teams.MyTeams({{"Authorization", "Bearer t"}}, TeamsMyTeamsRequest{});
  ASSERT_TRUE(mine.ok()) << mine.error->text();
  ASSERT_EQ(mine.result.teams.size(), 1u);
  EXPECT_EQ(mine.result.teams[0].role, "team:admin");
  // A request with nothing set still goes out as an empty JSON object, not as an empty body.
  EXPECT_EQ(server_.last().body, "{}");
  EXPECT_EQ(server_.last().header("Content-Type"), "application/json");
  EXPECT_EQ(server_.last().header("Accept"), "application/json");

  TeamAdminServiceApi admin(Config(server_.url()));
  TeamsConfirmKeyRestorationRequest confirm;
  confirm.team_id = "tid:1";
  ApiResult<TeamsKeyRestoration> r = admin.ConfirmKeyRestorationAdmin({}, confirm);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.result.etag, "e2");
  // The whole text is compared, which pins the key order as well: the nested record that was never
  // set is sent as {} and comes before team_id.
  EXPECT_EQ(server_.last().body, R"({"data_messaging_key":{},"team_id":"tid:1"})");
}

TEST_F(ClientTest, TokenRequestSendsAllSixFormFieldsInKeyOrder) {
  server_.server().Post("/auth/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"a","expires_in":3600,"refresh_token":"r"})", "application/json");
  });
  server_.server().Post("/auth/revoke", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  AuthApi api(Config(server_.url()));
  // Three of the six fields are left unset. They must still appear in the form as "name=", because
  // the encoding keeps empty values.
  AuthTokenForm form;
  form.username = "ann@example.com";
  form.password = "p@ss word&x=1";
  form.grant_type = "password";
  ApiResult<AccessToken> r = api.AuthTokenPost({{"Authorization", "Basic Y2lkOnNlY3JldA=="}}, form);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.result.access_token, "a");
  EXPECT_EQ(r.result.expires_in, 3600);
  // The password shows why values are escaped: in "p@ss word&x=1" the "&" and "=" become %26 and
  // %3D, so the text cannot open a field named x, and the space becomes "+".
  EXPECT_EQ(server_.last().body,
            "assertion=&assertion_type=&grant_type=password&password=p%40ss+word%26x%3D1&refresh_token=&"
            "username=ann%40example.com");
  EXPECT_EQ(server_.last().header("Content-Type"), "application/x-www-form-urlencoded");

  // The handler answers 200 without a body. That is fine here because Finish skips decoding when
  // the result type is Empty.
  ApiResult<Empty> revoked = api.AuthRevokePost({}, "r t");
  ASSERT_TRUE(revoked.ok());
  EXPECT_EQ(revoked.response.status_code, 200);
  EXPECT_EQ(server_.last().body, "token=r+t");
}

TEST_F(ClientTest, PathValuesStayInsideTheirSegment) {
  // No route is registered in this test, so requests end in 404. That does not disturb the checks:
  // a 404 leaves ok() true, and what counts is the target the server saw.
  server_.server().set_error_handler([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  struct Case {
    std::string value;
    std::string target;
  };
  // Each value must stay one path segment. In "x?admin=1#frag" the "?" and "#" are escaped, so
  // neither a query nor a fragment begins, while "=" may stay. The value ".." is escaped to %2E%2E
  // so that it is not read as a step to the parent path.
  const Case cases[] = {
      {"user:private_key_backup", "/metadata/get/user:private_key_backup"},
      {"a/b", "/metadata/get/a%2Fb"},
      {"x?admin=1#frag", "/metadata/get/x%3Fadmin=1%23frag"},
      {"..", "/metadata/get/%2E%2E"},
      {"50% off;,", "/metadata/get/50%25%20off%3B%2C"},
  };
  MetadataApi metadata(Config(server_.url()));
  RegisterApi registration(Config(server_.url()));
  for (const Case& c : cases) {
    ApiResult<GetMetadataResponse> r = metadata.MetadataGetKeyGet({}, c.value);
    EXPECT_TRUE(r.ok()) << c.value;
    EXPECT_EQ(server_.last().target, c.target) << c.value;
  }
  (void)registration.RegisterStatusRegisterRequestIDGet({}, "id/../../me");
  // Here the slashes are escaped but the dots stay: the segment holds more than dots, and without
  // real slashes ".." is no longer a segment of its own.
  EXPECT_EQ(server_.last().target, "/register/status/id%2F..%2F..%2Fme");
}

TEST_F(ClientTest, MetadataSetCarriesTheNoEncryptionHeader) {
  server_.server().Post("/metadata/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"key":"user:keypair_generated","modifiedAt":"2018-07-17T08:29:12Z"})", "application/json");
  });
  MetadataApi api(Config(server_.url()));
  SetMetadataRequest request;
  request.key = "user:keypair_generated";
  // The value is a byte array and travels as base64: the four bytes of "true" become "dHJ1ZQ==" in
  // the expected body.
  request.value = {'t', 'r', 'u', 'e'};
  ApiResult<SetMetadataResponse> r = api.MetadataSetPost({{"Authorization", "Bearer t"}}, request, "false");
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.result.modified_at.RFC3339(), "2018-07-17T08:29:12Z");
  EXPECT_EQ(server_.last().header("X-Tavernix-No-Encryption"), "false");
  // The modification time was never set, yet it is sent, as the zero time of year 1, and not left
  // out.
  EXPECT_EQ(server_.last().body,
            R"({"key":"user:keypair_generated","modifiedAt":"0001-01-01T00:00:00Z","value":"dHJ1ZQ=="})");
}

TEST_F(ClientTest, StatusesOutsideTwoHundredsAreAnswersNotErrors) {
  server_.server().Post("/teams/get", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/teams/elsewhere");
    // The body would decode into a TeamsTeam. It is there to show that Finish leaves the result
    // empty for a status outside 200-299.
    res.set_content(R"({"teamID":"tid:redirect"})", "application/json");
  });
  server_.server().Post("/teams/elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"teamID":"tid:followed"})", "application/json");
  });
  server_.server().Post("/teams/getLicenseInfo", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"free_seats":3})", "application/json");
  });
  TeamsServiceApi api(Config(server_.url()));

  ApiResult<TeamsTeam> moved = api.Get({}, TeamsId{"tid:1"});
  EXPECT_TRUE(moved.ok());
  EXPECT_EQ(moved.response.status_code, 302);
  EXPECT_EQ(moved.response.headers.Get("Location"), "/teams/elsewhere");
  EXPECT_EQ(moved.result, TeamsTeam{});
  EXPECT_EQ(server_.seen().size(), 1u) << "the redirect must not be followed";

  ApiResult<TeamsLicenseInfo> missing = api.GetLicenseInfo({}, TeamsId{"tid:1"});
  EXPECT_TRUE(missing.ok());
  EXPECT_TRUE(missing.response.received);
  EXPECT_EQ(missing.response.status_code, 404);
  EXPECT_EQ(missing.response.status, "404 Not Found");
  // The 404 body carried free_seats 3, so a zero here proves that it was not decoded.
  EXPECT_EQ(missing.result.free_seats, 0);
  // Neither the 302 nor the 404 counts as a failed attempt, so the retry never waited.
  EXPECT_TRUE(waits_.waits.empty());
}

TEST_F(ClientTest, UndecodableTwoHundredBodyIsAnErrorWithTheResponse) {
  server_.server().Post("/customer/create", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"team_id":17})", "application/json");
  });
  CustomerServiceApi api(Config(server_.url()));
  ApiResult<CustomerCustomer> r = api.Create({}, CustomerCreateCustomerRequest{.planned_seats = "5"});
  // The number 17 meets a string field. The error names the kind, record and field but not the
  // value, since a value of the wrong type could be a secret.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(),
            "json: cannot unmarshal number into field CustomerCustomer.team_id of type string");
  // Finish moves the response into the result before it decodes, so status and headers remain
  // available next to a decoding error.
  EXPECT_EQ(r.response.status_code, 200);
  EXPECT_EQ(server_.seen().size(), 1u) << "a decoding failure is not retried";
}

// The conversation list read as it arrives, in pieces of every size, gives what
// the answer decoded whole gives: the same groups, or the same error (for a
// malformed text both fail, each with its parser's words).
TEST_F(ClientTest, StreamedGroupsAreThoseOfTheWholeAnswer) {
  // The total depth depends on where the text is placed. Inside a group three levels are added, so
  // 126 becomes 129 and 127 becomes 130; under "a" one level is added, so 127 becomes 128. The
  // test asks that both ways of reading agree on each of them.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  std::string wide = "{";
  // Runs from k0 to k1000, which is 1001 members, and "groups" makes 1002. Each one ends in a
  // comma, which is valid because "groups" always follows.
  for (int i = 0; i <= 1000; ++i) wide += fmt::format("\"k{}\":{},", i, i);
  wide += "\"groups\":[]}";
  struct Case {
    std::string body;
    bool same_error_text = true;  // false: a syntax error, worded by each parser
  } cases[] = {
      {R"({"groups":[{"group_id":"gid:1","group_type":"Group","name":"n1"},{"group_id":"gid:2"}]})"},
      {" \r\n{ \"groups\" :\n[ {\"group_id\" : \"gid:1\"} ,\t{ } ] }\n"},
      {R"({"next":{"a":[1,{"b":"]}\""}]},"groups":[{"name":"a\"]}\\","x":[[{}]]}],"count":2,"z":null})"},
      {R"({"GROUPS":[{"GROUP_ID":"gid:9"}]})"},
      {R"({"gro\u0075ps":[{"group_id":"gid:\u00e9"}]})"},
      {R"({"groups":[null,{"group_id":"gid:3"},null]})"},
      {R"({"groups":null})"}, {R"({"groups":[]})"}, {"{}"}, {""}, {"  \n"}, {"null"},
      {R"({"groups":5})"}, {R"({"groups":[5]})"}, {R"({"groups":{"group_id":"gid:1"}})"}, {"[1]"}, {"7"}, {"\"text\""},
      {R"({"groups":[{"group_id":7}]})"},
      {"{\"groups\":[{\"x\":" + deep + "}]}"}, {"{\"groups\":[{\"x\":" + too_deep + "}]}"},
      {"{\"a\":" + too_deep + ",\"groups\":[]}"}, {wide},
      {R"({"groups":[{}])", false}, {R"({"groups":[{},]})", false}, {R"({"groups" [ ]})", false},
      {R"({"a":nope,"groups":[]})", false}, {R"({"groups":[{}]}x)", false}, {R"({"groups":[{"a":1}}])", false},
      {R"({"groups":[],})", false}, {R"({,"groups":[]})", false}, {R"({"groups":[{}] "a":1})", false},
  };
  // The handler reads these two through references. They are changed between calls, never during
  // one, so a single route can serve each case and piece size.
  const std::string* body = nullptr;
  size_t piece = 1;
  server_.server().Post("/teams/archive/groups/list", [&](const httplib::Request&, httplib::Response& res) {
    // The provider is called again with the offset reached so far and writes at most `piece` bytes
    // each time. An empty body is finished on the first call, which gives a 200 answer with
    // nothing in it.
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
    });
  });
  TeamsServiceApi api(Config(server_.url()));
  for (const Case& c : cases) {
    body = &c.body;
    // The reference result from the ordinary decoder. It arrives in pieces of the size left by the
    // previous round, which does not matter here because the body is collected before decoding.
    ApiResult<TeamsGroupsResponse> whole = api.ListGroups({}, TeamsGroupQuery{});
    // One byte at a time splits every token, escape and UTF-8 sequence; three bytes shifts the
    // cuts; 64 KiB is more than the longest text here, so the server writes it in one go.
    for (size_t p : {size_t{1}, size_t{3}, size_t{64 << 10}}) {
      piece = p;
      std::vector<TeamsGroup> streamed;
      int restarts = 0;
      ApiResult<Empty> got = api.StreamGroups(
          {}, TeamsGroupQuery{},
          [&](TeamsGroup&& g) -> Status {
            streamed.push_back(std::move(g));
            return {};
          },
          [&] { ++restarts; });
      SCOPED_TRACE(c.body.substr(0, 80) + " in pieces of " + std::to_string(p));
      EXPECT_EQ(got.response.status_code, 200);
      // Even a malformed 200 body must not cause another attempt, since the answer itself was
      // refused.
      EXPECT_EQ(restarts, 0);
      ASSERT_EQ(got.ok(), whole.ok()) << (whole.ok() ? got.error->text() : whole.error->text());
      // Groups are compared only when the whole text decodes. On an error the stream may already
      // have handed over the groups that came before the bad place.
      if (whole.ok()) {
        EXPECT_EQ(streamed, whole.result.groups);
      } else if (c.same_error_text) {
        EXPECT_EQ(got.error->text(), whole.error->text());
      }
    }
  }
}

// What only the streamed list has: an element past the stream bound, a second
// list, and a refusal of the caller end the call at once, without another
// attempt; an attempt cut short is retried from the start.
TEST_F(ClientTest, StreamedGroupsBoundsAndRetries) {
  int calls = 0;
  std::string body;
  bool cut_first = false;
  server_.server().Post("/teams/archive/groups/list", [&](const httplib::Request&, httplib::Response& res) {
    // Because of the short circuit, calls is counted only once cut_first is set. The earlier cases
    // leave it at zero, so the last part can expect exactly 2.
    const bool cut = cut_first && ++calls == 1;
    // The full length is announced up front, so a dropped connection leaves an answer that is
    // recognisably short. `cut` is captured by value because it is a local of the handler, and the
    // provider runs after the handler has returned.
    res.set_content_provider(body.size(), "application/json",
                             [&, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (cut && offset >= body.size() / 2) return false;  // the connection drops
                               return sink.write(body.data() + offset, std::min<size_t>(length, 1000));
                             });
  });
  TeamsServiceApi api(Config(server_.url()));
  // `refuse_at` is the number of groups accepted before the callback refuses one: 1 takes the
  // first and rejects the second, SIZE_MAX never refuses. The restart callback empties `out`,
  // otherwise groups from the broken attempt would stay in front of those sent again.
  auto stream = [&](std::vector<TeamsGroup>& out, int& restarts, size_t refuse_at) {
    return api.StreamGroups(
        {}, TeamsGroupQuery{},
        [&](TeamsGroup&& g) -> Status {
          if (out.size() == refuse_at) return std::unexpected(Error("no room"));
          out.push_back(std::move(g));
          return {};
        },
        [&] {
          ++restarts;
          out.clear();
        });
  };
  // The oversized name fills the bound by itself, and the 11 characters of {"name":""} around it
  // push the element past it. "Groups" counts as a second list because keys match without regard
  // to case.
  struct Case {
    const char* what;
    std::string body;
    size_t refuse_at;
    std::string error;
  } cases[] = {
      {"element past the bound", "{\"groups\":[{\"name\":\"" + std::string(kMaxStreamValueBytes, 'n') + "\"}]}",
       SIZE_MAX, fmt::format("stream element larger than {} bytes", kMaxStreamValueBytes)},
      {"second list", R"({"groups":[{}],"Groups":[{}]})", SIZE_MAX, "groups listed twice"},
      {"refused by the caller", R"({"groups":[{},{},{}]})", 1, "no room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    body = c.body;
    // The server's record grows through the whole test, so each case is measured against the count
    // before it.
    const size_t before = server_.seen().size();
    std::vector<TeamsGroup> got;
    int restarts = 0;
    ApiResult<Empty> r = stream(got, restarts, c.refuse_at);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->text(), c.error);
    EXPECT_EQ(server_.seen().size(), before + 1) << "no second attempt";
    EXPECT_EQ(restarts, 0);
  }

  // The text comes to 46,902 bytes. Written 1000 bytes at a time, the first attempt passes the
  // halfway mark at offset 24,000 and is dropped there, after many groups have already been
  // delivered.
  body = "{\"groups\":[";
  for (int i = 0; i < 2000; ++i) body += fmt::format("{}{{\"group_id\":\"gid:{}\"}}", i ? "," : "", i);
  body += "]}";
  cut_first = true;
  std::vector<TeamsGroup> got;
  int restarts = 0;
  ApiResult<Empty> r = stream(got, restarts, SIZE_MAX);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(restarts, 1);
  // An exact count shows that the restart removed the groups of the first attempt; without that
  // there would be more than 2000.
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ(got.back().group_id, "gid:1999");
}

TEST_F(ClientTest, ThreeConnectionFailuresGiveThreeAttemptLinesAndThreeWaits) {
  LogCapture logs;
  const int closed_port = quork::testing::FreeLoopbackPort();
  MeApi api(Config("http://127.0.0.1:" + std::to_string(closed_port)));
  ApiResult<User> r = api.MeGetDetailsGet({});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.response.received);
  EXPECT_EQ(r.response.status_code, 0);
  // The transport error starts with the method and the quoted URL, so the failing request can be
  // recognised from the text alone.
  EXPECT_NE(r.error->text().find("Get \"http://127.0.0.1:"), std::string::npos) << r.error->text();

  const std::vector<std::string> attempts = logs.Matching("Failed to make call");
  ASSERT_EQ(attempts.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(attempts[i].starts_with(fmt::format("error Attempt: {} Failed to make call: Get \"", i + 1)))
        << attempts[i];
  }
  // The last failed attempt is followed by a wait too, so there are three waits and not two.
  ASSERT_EQ(waits_.waits.size(), 3u);
  // The lower bound doubles from 50 ms, and each wait stays below twice its own lower bound.
  const std::pair<int, int> bounds[] = {{50, 99}, {100, 199}, {200, 399}};
  std::chrono::milliseconds total{0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(waits_.waits[i].count(), bounds[i].first);
    EXPECT_LE(waits_.waits[i].count(), bounds[i].second);
    total += waits_.waits[i];
  }
  // The limits are the sums of the bounds above: 50 + 100 + 200 = 350 and 99 + 199 + 399 = 697.
  EXPECT_GE(total.count(), 350);
  EXPECT_LE(total.count(), 697);
}

TEST_F(ClientTest, MalformedBasePathFailsWithoutResponse) {
  LogCapture logs;
  for (const char* base : {"", "ftp://127.0.0.1", "http://[::1"}) {
    // The fixture's list is shared by the three rounds, so it is emptied for the count below to
    // cover one call.
    waits_.waits.clear();
    ApiResult<User> r = MeApi(Config(base)).MeGetDetailsGet({});
    ASSERT_FALSE(r.ok()) << base;
    EXPECT_FALSE(r.response.received) << base;
    // A URL that cannot be used goes through the full retry as well, and does not fail at once.
    EXPECT_EQ(waits_.waits.size(), 3u) << base;
  }
}

TEST_F(ClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  LogCapture logs;
  MeApi api(Config(server_.url()));
  // Sent as it is, the line break would end the Authorization header and turn the rest into a
  // header of its own.
  ApiResult<User> r = api.MeGetDetailsGet({{"Authorization", "Bearer t\r\nX-Injected: 1"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->text().find("invalid header field value for \"Authorization\""), std::string::npos)
      << r.error->text();
  EXPECT_FALSE(r.response.received);
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(ClientTest, DebugLinesShowRequestAndResponseButNeverTheAuthorizationValue) {
  server_.server().Get("/me/getDetails", [](const httplib::Request&, httplib::Response& res) {
    // The body is two bytes long, so it is this header that makes the response too large to log:
    // the head counts towards the limit.
    res.set_header("X-Big", std::string(5000, 'b'));
    res.set_content("{}", "application/json");
  });
  server_.server().Post("/teams/get", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // The request and response texts are logged at debug level, which the default "warning" would
  // hold back.
  LogCapture logs("debug");
  MeApi me(Config(server_.url()));
  TeamsServiceApi teams(Config(server_.url()));
  ASSERT_TRUE(teams.Get({{"Authorization", "Bearer secret-token"}}, TeamsId{"tid:1"}).ok());
  // The name is in lower case this time, so hiding the value must not depend on how the caller
  // spelled the header.
  ASSERT_TRUE(me.MeGetDetailsGet({{"authorization", "Bearer secret-token"}}).ok());

  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  const std::vector<std::string> requests = logs.Matching("Request: \n");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("debug Request: \nPOST /teams/get HTTP/1.1\r\n"), std::string::npos) << requests[0];
  // The header line stays in the log with an empty value, so one can still see that authorization
  // was sent.
  EXPECT_NE(requests[0].find("\r\nAuthorization: \r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Tavernix Http Client\r\n"), std::string::npos);

  const std::vector<std::string> small = logs.Matching("Response: \n");
  // One response of each form is expected: the short one from teams.Get in full, the one with the
  // big header as a summary.
  ASSERT_EQ(small.size(), 1u);
  EXPECT_NE(small[0].find("HTTP/1.1 200 OK\r\n"), std::string::npos) << small[0];
  EXPECT_NE(small[0].find("Content-Type: application/json\r\n"), std::string::npos) << small[0];
  const std::vector<std::string> large = logs.Matching("Response - Status: ");
  ASSERT_EQ(large.size(), 1u);
  EXPECT_TRUE(large[0].starts_with("debug Response - Status: 200 OK Duration: ")) << large[0];
  EXPECT_TRUE(large[0].ends_with("\nBody: Too large to log... ")) << large[0];
}

// A server whose handler holds the call until released, to cancel it while it runs.
class HeldServer {
 public:
  // The held route counts the arrival, wakes the test and then waits for Release. Waiting gives up
  // the mutex, so arrivals() and Release() can run meanwhile. The ten-second limit keeps a failing
  // test from hanging. "/teams/update" answers at once, for the call made after the cancellation.
  explicit HeldServer(LoopbackServer& server) {
    server.server().Post("/teams/get", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.set_content(R"({"teamID":"tid:late"})", "application/json");
    });
    server.server().Post("/teams/update", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"teamID":"tid:new"})", "application/json");
    });
  }
  // Covers a test that leaves early on a failed assertion, so that a held handler does not sit out
  // its ten seconds.
  ~HeldServer() { Release(); }
  void WaitForArrival() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ > 0; });
  }
  int arrivals() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  // May be called twice, as happens when the test releases first and the destructor follows.
  // notify_all is needed because arrival and release share one condition variable.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

TEST_F(ClientTest, CancelReqAbortsRunningCallAndLaterCallsUseTheNewPair) {
  LogCapture logs;
  HeldServer held(server_);
  TeamsServiceApi api(Config(server_.url()));
  // The call blocks until it is cancelled, so it needs a thread of its own; launch::async rules
  // out deferred execution, which would not start it before get().
  auto running = std::async(std::launch::async, [&] { return api.Get({}, TeamsId{"tid:1"}); });
  // Without this wait the replacement could come before the request took its transport and scope,
  // and nothing would be cancelled.
  held.WaitForArrival();

  // Cancels the scope the running call holds and installs a new pair. The sender took its pair
  // once for the whole call, so the later attempts fail under the old scope too.
  default_client_.Replace(Transport::Direct());
  // Collected before the handler is released: the call has to end through the cancellation, not
  // through the server's answer.
  ApiResult<TeamsTeam> cancelled = running.get();
  held.Release();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_NE(cancelled.error->text().find("context canceled"), std::string::npos) << cancelled.error->text();
  EXPECT_FALSE(cancelled.response.received);
  // Every attempt ran under the cancelled scope: only the first reached the server.
  EXPECT_EQ(logs.Matching("Failed to make call").size(), 3u);
  EXPECT_EQ(held.arrivals(), 1);

  // The same api object works again without being rebuilt, because each call takes the current
  // pair when it starts.
  ApiResult<TeamsTeam> after = api.Update({}, TeamsUpdateTeamRequest{"tid:1", "New"});
  ASSERT_TRUE(after.ok()) << after.error->text();
  EXPECT_EQ(after.result.team_id, "tid:new");
}

TEST(DefaultClientTest, CancelReqOpensAFreshScopeAndReplaceInstallsTheTransport) {
  DefaultClient client;
  DefaultClient::Pair first = client.Current();
  client.CancelReq();
  DefaultClient::Pair second = client.Current();
  EXPECT_TRUE(first.scope->cancelled());
  EXPECT_FALSE(second.scope->cancelled());
  // CancelReq changes the scope and keeps the transport; Replace, below, changes both.
  EXPECT_EQ(first.transport, second.transport);

  auto proxied = Transport::WithProxy(ProxySettings{ProxySettings::Type::kSocks5, "127.0.0.1", 1080, "", ""});
  client.Replace(proxied);
  DefaultClient::Pair third = client.Current();
  EXPECT_TRUE(second.scope->cancelled());
  EXPECT_EQ(third.transport, proxied);
  EXPECT_FALSE(third.scope->cancelled());
}

TEST(PathEscapeTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"abc-_.~", "abc-_.~"}, {"$&+:=@", "$&+:=@"}, {"/?#;,", "%2F%3F%23%3B%2C"},
      {".", "%2E"},     {"..", "%2E%2E"},       {"a..b", "a..b"},     {"ä", "%C3%A4"},
      {" %", "%20%25"},
  };
  // Dots are escaped when the segment holds nothing else, so "a..b" stays as it is. Text outside
  // ASCII is escaped byte by byte, which gives two escapes for "ä", and a space becomes %20, not
  // the "+" used in forms.
  for (const auto& [in, out] : cases) EXPECT_EQ(PathEscape(in), out) << in;
}

}  // namespace
}  // namespace quork::backend
