// The UI channel end to end: the real quork-steward process, driven over
// loopback HTTP by the client library and by quork-admin.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/ui_client.h"
#include "app/build_settings.h"
#include "support/files.h"
#include "support/process.h"
#include "support/service_home.h"
#include "support/ui_session.h"

namespace quork::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTestApi = "http://127.0.0.1:9";  // not the production host; never called here
// The name is percent-escaped, %20 for a space and %2F for a slash, so the key is one file
// directly in credentials_dir() with no folder in between.
const char* kKeyFile = "Quork%20background%20service%2FQuork";

using quork::testing::ReadFile;

// The mask drops the file type but keeps the set-id and sticky bits, so a stray one fails the
// comparison too. When stat fails, the zeroed struct yields 0.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Time SecondsFromNow(int64_t offset, bool round_up) {
  auto now = std::chrono::system_clock::now();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t s = ns / 1000000000 + offset + ((round_up && ns % 1000000000 != 0) ? 1 : 0);
  return Time::FromUnix(s);
}

// The service alone in a home of its own; the fixture's session is the UI.
class ChannelE2ETest : public ::testing::Test, protected testing::UiSession {
 protected:
  // Each run uses the same home_, so what one run stored is there for the next. Call Stop first
  // when a service is running: the assignment starts the new process before it releases the old
  // one. A failed ASSERT leaves only this helper, not the test.
  void Start(std::vector<std::string> flags = {"-apiURL", kTestApi}, int port = 0) {
    steward_ = home_.Start(std::move(flags), {.port = port});
    ASSERT_TRUE(steward_->Running()) << steward_->Stderr();
  }
  void Stop() { ASSERT_TRUE(testing::StopService(*steward_)); }
  uiclient::Options Options(bool plain = false) const {
    uiclient::Options opts = ClientOptions(home_);
    opts.plain = plain;
    return opts;
  }
  std::string PublishedKey() { return ReadFile(home_.credentials_dir() / kKeyFile); }
  // Runs quork-admin to its end in the environment of home_, where it finds this service and keeps
  // its own registration. input becomes its standard input, which a body argument of "-" reads.
  testing::RunResult Admin(std::vector<std::string> args, const std::string& input = "") {
    return testing::RunToEnd(testing::BuildProgram("quork-admin"),
                             testing::ProcessOptions{.args = std::move(args), .env = home_.AdminEnv(), .input = input});
  }

  // Declared before steward_ and so destroyed after it: the process goes before the home it works
  // in.
  testing::ServiceHome home_;
  std::unique_ptr<testing::Process> steward_;
};

TEST_F(ChannelE2ETest, EveryStartPublishesANewKeyAndForgetsTheRegistration) {
  Start();
  const std::string first = PublishedKey();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(ModeOf(home_.credentials_dir() / kKeyFile), 0600u);
  EXPECT_EQ(ModeOf(home_.credentials_dir()), 0700u);

  ASSERT_TRUE(Connect(Options()));
  EXPECT_TRUE(Get("/config").ok());

  Stop();
  Start({"-apiURL", kTestApi}, home_.port());  // the same port: the old client reaches the new process
  EXPECT_NE(PublishedKey(), first);
  // Signed with the previous run's key: refused by the HMAC check.
  uiclient::Answer stale = Get("/config");
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.wire_body, "");
  // The new key signs, but nothing is registered after a restart.
  testing::UiSession fresh;
  // Open loads the new key without registering, so this request passes the signature check and
  // fails at the next one. Both failures answer 401; only the log line tells them apart.
  ASSERT_TRUE(fresh.Open(Options()));
  EXPECT_EQ(fresh.Get("/config").status, 401);
  EXPECT_THAT(steward_->Stderr(), HasSubstr("service not registered: user is not authorized"));
  ASSERT_TRUE(fresh.Register());
  EXPECT_TRUE(fresh.Get("/config").ok());
}

TEST_F(ChannelE2ETest, SignedEncryptedRoundTrip) {
  Start();
  ASSERT_TRUE(Connect(Options()));

  // Nothing stored yet: 204, sent empty and unencrypted.
  uiclient::Answer empty = Get("/config");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.wire_body, "");

  uiclient::Answer stored = Do("POST", "/config", R"({"b":1,"a":{"x":true}})");
  EXPECT_EQ(stored.status, 204);
  EXPECT_EQ(stored.wire_body, "");

  uiclient::Answer first = Get("/config?x=1");  // the query is not signed
  uiclient::Answer second = Get("/config");
  ASSERT_EQ(first.status, 200);
  // The document is parsed and written anew for the answer, so its keys come back sorted: b was
  // posted first and returns second.
  EXPECT_EQ(first.body, R"({"a":{"x":true},"b":1})");
  EXPECT_EQ(second.body, first.body);
  // Hex of nonce || box, fresh for every answer.
  EXPECT_EQ(first.wire_body.size(), 2 * (40 + first.body.size()));
  EXPECT_EQ(first.wire_body.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first.wire_body, second.wire_body);
  EXPECT_THAT(first.content_type, HasSubstr("application/json"));
}

// Each case posts to /config, where an accepted document would be stored, and the GET at the end
// must still find nothing. The wanted status shows how far a request came: 401 at the signature,
// 500 at the hex decoding, 400 at the size or the decryption.
TEST_F(ChannelE2ETest, BadRequestsNeverReachAHandler) {
  Start();
  ASSERT_TRUE(Connect(Options()));
  testing::UiSession stranger;  // signs correctly, seals for a key the service does not know
  ASSERT_TRUE(stranger.Open(Options()));
  // The stranger keeps the real service key, so its signature holds, and swaps in a UI key that
  // was never registered, so only the decryption can fail.
  stranger.client().UseKeys(*client().service_key(), channel::CreateKey().value());
  const std::string sealed = client().SealBody(R"({"stored":true})").value();
  // The same hex value in other letters must be refused, so the MAC counts as text. The cast
  // matters because toupper is undefined for a negative char.
  auto upper = [](std::string mac) {
    for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return mac;
  };
  auto plain = [](bool sign) {
    uiclient::RequestOptions o;
    o.seal = false;
    o.sign = sign;
    return o;
  };
  uiclient::RequestOptions unsigned_extra = plain(true);
  // The same header name passes in the next test, where it is signed, so what fails here is its
  // absence from the signature.
  unsigned_extra.unsigned_headers = {{"X-Tavernixfoo", "added after signing"}};
  uiclient::RequestOptions old_date = plain(true), future_date = plain(true), upper_mac = plain(true),
                           bearer = plain(true);
  old_date.signed_at = SecondsFromNow(-31, false);
  future_date.signed_at = SecondsFromNow(31, true);
  upper_mac.rewrite_mac = upper;
  bearer.rewrite_mac = [](std::string mac) { return "Bearer " + mac; };

  // On the body sizes: substr(1) drops one digit and leaves an odd count, 46 digits are 23 bytes,
  // one short of the nonce, and 5242880 is 5 * 1024 * 1024, added to a sealed body to go beyond
  // that size.
  struct Case {
    const char* name;
    testing::UiSession* ui;
    std::string body;  // sent as is
    uiclient::RequestOptions options;
    int want;
  } cases[] = {
      {"unsigned", this, sealed, plain(false), 401},
      {"signed 31 s ago", this, sealed, old_date, 401},
      {"signed 31 s ahead", this, sealed, future_date, 401},
      {"upper-case MAC", this, sealed, upper_mac, 401},
      {"Bearer MAC", this, sealed, bearer, 401},
      {"x-tavernix header added after signing", this, sealed, unsigned_extra, 401},
      {"body not hex", this, "{\"stored\":true}", plain(true), 500},
      {"odd number of hex digits", this, sealed.substr(1), plain(true), 500},
      {"shorter than a nonce", this, std::string(46, 'a'), plain(true), 400},
      {"longer than five megabytes", this, sealed + std::string(5242880, '0'), plain(true), 400},
      {"sealed for another key", &stranger, stranger.client().SealBody(R"({"stored":true})").value(), plain(true), 400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uiclient::Answer answer = c.ui->Do("POST", "/config", c.body, c.options);
    EXPECT_EQ(answer.status, c.want);
    EXPECT_EQ(answer.wire_body, "");
  }
  // None of them stored anything.
  EXPECT_EQ(Get("/config").status, 204);

  const std::string log = steward_->Stderr();
  // The client gets a bare status, so the reasons can only be checked in the log. It writes line
  // breaks escaped, hence the doubled backslash. The order of this list does not matter.
  for (const char* line : {"Authorization FAILED: Date of request is invalid",
                           "Authorization FAILED: AuthKey: * HMAC: * RequestKey: Method: POST\\nResource: /config\\n",
                           "Authorization FAILED: Date is not set", "No valid hex string",
                           "trying to decrypt again with new key", "Cannot decrypt in retry: cannot decrypt message"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // Nothing logged lets a reader sign: the key (the HMAC key) never appears.
  EXPECT_THAT(log, Not(HasSubstr(PublishedKey())));
}

TEST_F(ChannelE2ETest, SignaturesWithinTheWindowAndExtraHeadersPass) {
  Start();
  ASSERT_TRUE(Connect(Options()));
  uiclient::RequestOptions past, future, traced;
  // This date is at most 29 s old, which leaves a second for the request's way; the next is at
  // most 30 s ahead and only comes nearer.
  past.signed_at = SecondsFromNow(-29, true);
  future.signed_at = SecondsFromNow(30, false);
  traced.headers = {{"x-tavernix-trace", "abc"}, {"X-Tavernixfoo", "1"}};
  traced.unsigned_headers = {{"Accept-Language", "de"}};
  for (const auto* o : {&past, &future, &traced}) {
    EXPECT_EQ(Do("GET", "/config", "", *o).status, 204);
  }
}

TEST_F(ChannelE2ETest, RegistrationAnswers) {
  Start();
  ASSERT_TRUE(Open(Options()));
  uiclient::RequestOptions plain_body;
  // No UI key is registered yet that could open a sealed body, so a registration goes out signed
  // but unsealed.
  plain_body.seal = false;
  const std::string good = channel::GetPublicKeyString(channel::CreateKey().value());
  struct Case {
    std::string body;
    int want;
  } cases[] = {
      {R"({"pub":"zz"})", 400}, {"", 400}, {"{}", 400}, {"[]", 400}, {R"({"pub":")" + good + "\"}", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    uiclient::Answer answer = Do("POST", "/session/register", c.body, plain_body);
    EXPECT_EQ(answer.status, c.want);
    EXPECT_EQ(answer.wire_body, "");
  }
  // Unsigned registration is refused like any other request.
  plain_body.sign = false;
  EXPECT_EQ(Do("POST", "/session/register", R"({"pub":")" + good + "\"}", plain_body).status, 401);
}

// The service holds one UI key, the latest. The first client still signs with the right service
// key, so it gets past the signature and fails with 400 at the decryption, not with 401.
TEST_F(ChannelE2ETest, SecondRegistrationMakesTheFirstKeyStale) {
  Start();
  ASSERT_TRUE(Connect(Options()));
  testing::UiSession second;
  ASSERT_TRUE(second.Connect(Options()));
  uiclient::Answer stale = Do("POST", "/config", R"({"a":1})");
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.wire_body, "");
  EXPECT_EQ(second.Do("POST", "/config", R"({"a":1})").status, 204);
  EXPECT_THAT(steward_->Stderr(), HasSubstr("Cannot decrypt in retry"));
}

// Both runs get the same -encrypt=false. It takes effect with the test API and is ignored with the
// production host, where a plain client is refused with 401.
TEST_F(ChannelE2ETest, SecurityIsSkippedOnlyOffProduction) {
  Start({"-encrypt=false", "-apiURL", kTestApi});
  EXPECT_THAT(steward_->Stderr(), HasSubstr("Skipping transport encryption to UI"));
  ASSERT_TRUE(Open(Options(/*plain=*/true)));
  EXPECT_EQ(Do("POST", "/session/register", R"({"pub":"00"})").status, 404);
  EXPECT_EQ(Do("POST", "/config", R"({"a":1})").status, 204);
  EXPECT_EQ(Get("/config").wire_body, R"({"a":1})");
  Stop();

  Start({"-encrypt=false", "-apiURL", "https://" + std::string(build::ProductionApiHost())});
  EXPECT_THAT(steward_->Stderr(), Not(HasSubstr("Skipping transport encryption to UI")));
  ASSERT_TRUE(Open(Options(/*plain=*/true)));
  EXPECT_EQ(Get("/config").status, 401);
  ASSERT_TRUE(Connect(Options()));
  uiclient::Answer sealed = Get("/config");  // stored by the first run, now sealed
  EXPECT_EQ(sealed.body, R"({"a":1})");
  EXPECT_NE(sealed.wire_body, sealed.body);
}

TEST_F(ChannelE2ETest, QuorkAdminRegistersOnceAndPrintsJson) {
  Start();
  auto reg = Admin({"register"});
  EXPECT_EQ(reg.status.code, 0) << reg.err;
  EXPECT_EQ(reg.out, "{\"registered\":true}\n");
  const auto state = home_.credentials_dir() / "Quork%20admin%2FQuork";
  EXPECT_EQ(ModeOf(state), 0600u);
  const std::string saved = ReadFile(state);

  // The cases build on each other and must keep their order. The first GET finds an empty store,
  // and {"c":3} stays the last stored document because the posts after it fail; the check after
  // this loop reads it back. Exit codes: 40 for the 400 answer, 4 for an unknown route, 2 for bad
  // JSON or bad usage.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string out;
  } cases[] = {
      {{"raw", "GET", "/config"}, "", 0, ""},
      {{"raw", "post", "/config", R"({"b":[1,2],"a":"x"})"}, "", 0, ""},
      {{"raw", "GET", "/config"}, "", 0, "{\"a\":\"x\",\"b\":[1,2]}\n"},
      {{"--pretty", "raw", "GET", "/config"}, "", 0, "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}\n"},
      {{"raw", "POST", "/config", "-"}, R"({"c":3})", 0, ""},
      {{"raw", "POST", "/config", "[1,2]"}, "", 40, "\"config is not valid json\"\n"},
      {{"raw", "GET", "/no/such/route"}, "", 4, ""},
      {{"raw", "POST", "/config", "{not json"}, "", 2, ""},
      {{"frobnicate"}, "", 2, ""},
      {{"raw", "GET"}, "", 2, ""},
  };
  for (const auto& c : cases) {
    auto r = Admin(c.args, c.input);
    EXPECT_EQ(r.status.code, c.exit_code) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    if (c.exit_code != 0) {
      EXPECT_THAT(r.err, HasSubstr("quork-admin: ")) << c.args.back();
    }
  }
  // The saved registration was reused: no further registration happened.
  EXPECT_EQ(ReadFile(state), saved);

  // Another UI registers: quork-admin notices and registers again by itself.
  testing::UiSession other;
  ASSERT_TRUE(other.Connect(Options()));
  auto again = Admin({"raw", "GET", "/config"});
  EXPECT_EQ(again.status.code, 0) << again.err;
  EXPECT_EQ(again.out, "{\"c\":3}\n");
  EXPECT_NE(ReadFile(state), saved);
  auto posted = Admin({"raw", "POST", "/config", R"({"d":4})"});
  EXPECT_EQ(posted.status.code, 0) << posted.err;

  // After a restart the saved registration is stale; the next call registers.
  Stop();
  Start();
  auto after = Admin({"raw", "GET", "/config"});
  EXPECT_EQ(after.status.code, 0) << after.err;
  EXPECT_EQ(after.out, "{\"d\":4}\n");
}

TEST_F(ChannelE2ETest, QuorkAdminPlainAndWithoutService) {
  Start({"-encrypt=false", "-apiURL", kTestApi});
  auto posted = Admin({"--plain", "raw", "POST", "/config", R"({"a":1})"});
  EXPECT_EQ(posted.status.code, 0) << posted.err;
  auto got = Admin({"--plain", "raw", "GET", "/config"});
  EXPECT_EQ(got.out, "{\"a\":1}\n");
  EXPECT_EQ(Admin({"--plain", "register"}).status.code, 2);
  // Read while the service still runs and passed on with --port, so that quork-admin asks exactly
  // where the service has just stopped.
  const int port = home_.port();
  Stop();
  auto down = Admin({"--plain", "--port", std::to_string(port), "raw", "GET", "/config"});
  EXPECT_EQ(down.status.code, 1);
  EXPECT_THAT(down.err, HasSubstr("no service answers on 127.0.0.1:" + std::to_string(port)));
}

}  // namespace
}  // namespace quork::e2e
