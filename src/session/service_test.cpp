/*
 * Tests the session service against a fake token client and a clock set by hand, so expiry can be
 * checked to the nanosecond without waiting or a network. The fake numbers its tokens and records
 * its calls, which lets a test tell from "access-2" or "refresh-1" which answer is in use and
 * which pair was sent. The fixture serves the tests that run on one thread; the refresh race
 * builds its own service for each case and holds the refresh back with promises. The remaining
 * tests cover the due rule, bare sessions, and decoding and normalising the login body.
 */
#include "session/service.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <utility>

#include <gtest/gtest.h>

#include "frame/log.h"
#include "support/fake_env.h"

namespace quork::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kStart = Time::FromUnix(1'700'000'000);

// A token client that hands out numbered tokens and records every call.
class FakeTokenClient final : public Client {
 public:
  // One recorded request. For a revocation both credential fields are empty, as RevokeToken()
  // isn't given any.
  struct Call {
    std::string kind;  // "password", "refresh", "revoke"
    std::string first;  // user name, refresh token or revoked token
    std::string client_id;
    std::string client_secret;
  };

  Result<backend::AccessToken> GetAccessToken(const Context*, std::string_view username, std::string_view,
                                              std::string_view client_id, std::string_view client_secret) override {
    std::lock_guard lock(mu_);
    // Recorded before Next() decides the result, so failed requests count in calls too.
    calls.push_back({"password", std::string(username), std::string(client_id), std::string(client_secret)});
    return Next();
  }
  Result<backend::AccessToken> GetAccessTokenWithRefreshToken(const Context*, std::string_view refresh_token,
                                                              std::string_view client_id,
                                                              std::string_view client_secret) override {
    // Runs before mu_ is taken. A hook that blocks while holding the lock would also block a login
    // or logout made meanwhile, and the race test would hang.
    if (on_refresh) on_refresh();
    std::lock_guard lock(mu_);
    calls.push_back({"refresh", std::string(refresh_token), std::string(client_id), std::string(client_secret)});
    return Next();
  }
  Status RevokeToken(const Context*, std::string_view token) override {
    std::lock_guard lock(mu_);
    calls.push_back({"revoke", std::string(token), "", ""});
    // Unlike fail_next this error isn't reset, so it applies to later revocations as well.
    if (revoke_error) return std::unexpected(*revoke_error);
    return {};
  }

  std::vector<Call> calls;
  std::optional<Error> fail_next;  // the next token request fails with it
  std::optional<Error> revoke_error;
  int64_t expires_in = 3600;
  bool omit_refresh_token = false;
  std::function<void()> on_refresh;  // runs first in every refresh (a slow backend)

 private:
  // Called with mu_ already held; std::mutex isn't recursive, so locking here again would be
  // wrong. A failed request uses up no number: after access-1 and one failure, the next token is
  // still access-2.
  Result<backend::AccessToken> Next() {
    if (fail_next) {
      Error e = *fail_next;
      fail_next.reset();
      return std::unexpected(e);
    }
    ++issued_;
    backend::AccessToken t;
    t.access_token = "access-" + std::to_string(issued_);
    t.expires_in = expires_in;
    if (!omit_refresh_token) t.refresh_token = "refresh-" + std::to_string(issued_);
    t.token_type = "bearer";
    return t;
  }
  std::mutex mu_;
  int issued_ = 0;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : service_(env_, std::make_unique<MemoryStorageProvider>(), "client-id", "client-secret", "http://unused") {
    service_.SetClient(client_);
    // The clock reads now_ at each call, so a test moves the service's time by assigning to now_.
    env_.SetClock([this] { return now_; });
  }

  // Runs Get(), which may refresh, and folds success and failure into one string so that a test
  // can compare either with a single check.
  std::string Bearer() {
    Result<backend::HeaderMap> headers = service_.Get(nullptr).Header();
    if (!headers) return "error: " + headers.error().text();
    return headers->at("Authorization");
  }

  Time now_ = kStart;
  // Must be declared before service_, which keeps a reference to it: members are built in this
  // order and destroyed in reverse.
  quork::testing::FakeEnv env_;
  std::shared_ptr<FakeTokenClient> client_ = std::make_shared<FakeTokenClient>();
  Service service_;
};

struct DueCase {
  int64_t expires_in;
  std::chrono::nanoseconds elapsed;
  bool due;
};

TEST(TokenDueTest, RefreshesOnlyWithinFiveSecondsOfExpiry) {
  // The edge lies at expires_in - 5 seconds: 3595 s for 3600, 1 s for 6, the moment of issue for
  // 5, and before the issue for 0 and -30. Standing exactly on the edge is not yet due.
  const DueCase cases[] = {
      {3600, seconds(0), false},
      {3600, seconds(3595), false},                         // exactly at the edge: not strictly before
      {3600, seconds(3595) + std::chrono::nanoseconds(1), true},
      {3600, seconds(7200), true},
      {6, seconds(1), false},
      {6, seconds(1) + milliseconds(1), true},
      {5, seconds(0), false},                               // no time has passed yet
      {5, milliseconds(1), true},                           // 5 s or less: due at once
      {0, seconds(0), true},
      {-30, seconds(0), true},
  };
  for (const DueCase& c : cases) {
    EXPECT_EQ(TokenDue(kStart, c.expires_in, kStart.Add(c.elapsed)), c.due)
        << "expires_in=" << c.expires_in << " elapsed_ns=" << c.elapsed.count();
  }
}

TEST_F(ServiceTest, UsesTokenUntilDueThenRefreshesWithItsRefreshToken) {
  ASSERT_TRUE(service_.Login(nullptr, {.username = "admin@example.com", .password = "pw"}));
  EXPECT_EQ(Bearer(), "Bearer access-1");

  // The last moment at which the token is still used: 3600 - 5 = 3595 s after login. The single
  // recorded call is the login itself.
  now_ = kStart.Add(seconds(3595));
  EXPECT_EQ(Bearer(), "Bearer access-1");
  ASSERT_EQ(client_->calls.size(), 1u);

  std::vector<std::string> lines;
  // The refresh is logged at info level, so the threshold is lowered to let the line reach the
  // sink.
  log::SetLevel("debug");
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  now_ = kStart.Add(seconds(3596));
  EXPECT_EQ(Bearer(), "Bearer access-2");
  // The sink holds a reference to the local lines, so it is removed before that vector goes out of
  // scope.
  log::SetSink({});
  log::SetLevel("warn");

  ASSERT_EQ(client_->calls.size(), 2u);
  EXPECT_EQ(client_->calls[1].kind, "refresh");
  EXPECT_EQ(client_->calls[1].first, "refresh-1");
  EXPECT_EQ(client_->calls[1].client_id, "client-id");
  EXPECT_EQ(client_->calls[1].client_secret, "client-secret");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"refreshing token\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"level\":\"info\""), std::string::npos) << lines[0];

  // The refreshed token counts from the moment its answer arrived.
  now_ = kStart.Add(seconds(3596 + 3595));
  // Token 2 was issued at 3596 s, so its edge is at 3596 + 3595 = 7191 s, exactly now, and no
  // third call is made. Dated from the login, it would have been due long before.
  EXPECT_EQ(Bearer(), "Bearer access-2");
  EXPECT_EQ(client_->calls.size(), 2u);
}

TEST_F(ServiceTest, FailedRefreshKeepsOldTokenAndRetriesOnNextGet) {
  ASSERT_TRUE(service_.Login(nullptr, {.username = "u", .password = "p"}));
  // Past the edge at 3595 s, so the next Get() has to refresh.
  now_ = kStart.Add(seconds(4000));
  client_->fail_next = Error("dial tcp: lookup api: no such host");
  Session failed = service_.Get(nullptr);
  ASSERT_FALSE(failed.Header());
  EXPECT_EQ(failed.Header().error().text(), "dial tcp: lookup api: no such host");
  EXPECT_EQ(failed.Token().error().text(), "dial tcp: lookup api: no such host");

  // The error was used up by the first Get(). The clock hasn't moved, yet the service tries again,
  // because a failure leaves the old token and its issue time in place.
  EXPECT_EQ(Bearer(), "Bearer access-2");
  // The login, the failed refresh and the one that succeeded.
  ASSERT_EQ(client_->calls.size(), 3u);
  EXPECT_EQ(client_->calls[1].first, "refresh-1");
  EXPECT_EQ(client_->calls[2].first, "refresh-1");  // the old pair was still stored
}

TEST_F(ServiceTest, AnswerWithoutRefreshTokenReplacesThePairWhole) {
  // A lifetime of 5 s puts the edge at the moment of issue, so moving the clock by 1 ms makes the
  // token due.
  client_->expires_in = 5;
  ASSERT_TRUE(service_.Login(nullptr, {.username = "u", .password = "p"}));
  // Set after the login, so the first pair still has refresh-1 while the later answers come
  // without a refresh token.
  client_->omit_refresh_token = true;
  now_ = now_.Add(milliseconds(1));
  EXPECT_EQ(Bearer(), "Bearer access-2");
  now_ = now_.Add(milliseconds(1));
  EXPECT_EQ(Bearer(), "Bearer access-3");  // a lifetime of 5 s is refreshed by every Get
  ASSERT_EQ(client_->calls.size(), 3u);
  EXPECT_EQ(client_->calls[1].first, "refresh-1");
  // The second answer had no refresh token, and refresh-1 is not carried over from the first pair,
  // so an empty one is sent.
  EXPECT_EQ(client_->calls[2].first, "");
}

TEST_F(ServiceTest, NobodyLoggedInGivesNotFoundNotInvalidSession) {
  Session s = service_.Get(nullptr);
  ASSERT_FALSE(s.Header());
  EXPECT_TRUE(s.Header().error().RootIs(ErrNotFound()));
  EXPECT_TRUE(s.Token().error().RootIs(ErrNotFound()));
  // The missing token ends Get() before it reaches the token client.
  EXPECT_TRUE(client_->calls.empty());
}

TEST(SessionTest, TokenWithoutAnswerIsInvalid) {
  // A null token and a token whose answer is absent must both end in the same error instead of a
  // dereference.
  for (Session s : {Session::WithToken(nullptr), Session::WithToken(std::make_shared<const Token>())}) {
    ASSERT_FALSE(s.Header());
    EXPECT_EQ(s.Header().error().text(), "invalid session");
    EXPECT_EQ(s.Token().error().text(), "invalid session");
  }
  backend::AccessToken answer;
  answer.access_token = "abc";
  Session ok = Session::WithToken(std::make_shared<const Token>(Token{answer, kStart}));
  EXPECT_EQ(ok.Header().value(), (backend::HeaderMap{{"Authorization", "Bearer abc"}}));
  EXPECT_EQ(ok.Token().value(), "abc");
}

TEST_F(ServiceTest, LoginErrorsAreReturnedUnchangedAndKeepState) {
  ASSERT_TRUE(service_.Login(nullptr, {.username = "u", .password = "p"}));
  // Affects just the next token request, which is the second login.
  client_->fail_next = ErrUnauthorized();
  Status refused = service_.Login(nullptr, {.username = "u", .password = "wrong"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrUnauthorized()));
  // The refused login returned before storing, so the first token is still there; the clock stands
  // still, so it isn't refreshed either.
  EXPECT_EQ(Bearer(), "Bearer access-1");
}

TEST_F(ServiceTest, AnonymousIdLivesFromFirstUserRecordToLogout) {
  EXPECT_EQ(service_.GetRandomID(), "");
  ASSERT_TRUE(service_.Login(nullptr, {.username = "u", .password = "p"}));
  // A login alone makes no id; that happens in SetCurrentUser().
  EXPECT_EQ(service_.GetRandomID(), "");

  backend::User user;
  user.user_id = "uid:1";
  service_.SetCurrentUser(nullptr, user);
  const std::string first = service_.GetRandomID();
  ASSERT_EQ(first.size(), std::string("uid:anon:").size() + 36);
  EXPECT_EQ(first.rfind("uid:anon:", 0), 0u);
  // The prefix takes 9 characters. In the UUID text, 8 digits, a hyphen, 4 digits and another
  // hyphen come before the version digit, so it stands at index 14.
  EXPECT_EQ(first[9 + 14], '1') << "a version-1 UUID: " << first;
  for (char c : first.substr(9)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << first;

  // A second login and further login checks keep the id; nothing is revoked.
  ASSERT_TRUE(service_.Login(nullptr, {.username = "u", .password = "p"}));
  // The id isn't empty at this point, so SetCurrentUser() leaves it alone.
  service_.SetCurrentUser(nullptr, user);
  EXPECT_EQ(service_.GetRandomID(), first);
  // The second login did replace the token, though the id stayed the same.
  EXPECT_EQ(Bearer(), "Bearer access-2");
  for (const auto& call : client_->calls) EXPECT_NE(call.kind, "revoke");

  ASSERT_TRUE(service_.Logout(nullptr));
  EXPECT_EQ(service_.GetRandomID(), "");
  ASSERT_TRUE(service_.GetCurrentUser(nullptr).has_value());  // kept until the next login check
  EXPECT_EQ(service_.GetCurrentUser(nullptr)->user_id, "uid:1");

  ASSERT_TRUE(service_.Login(nullptr, {.username = "u", .password = "p"}));
  service_.SetCurrentUser(nullptr, user);
  // Logout emptied the id, so this user record got a newly generated one although the user is the
  // same.
  EXPECT_NE(service_.GetRandomID(), first);
  EXPECT_FALSE(service_.GetRandomID().empty());
}

TEST_F(ServiceTest, LogoutForgetsTokenThenRevokesRefreshToken) {
  // Nothing has been stored yet, so the lookup fails and no revocation is sent.
  Status nobody = service_.Logout(nullptr);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().RootIs(ErrNotFound()));

  ASSERT_TRUE(service_.Login(nullptr, {.username = "u", .password = "p"}));
  client_->revoke_error = Error("dial tcp: i/o timeout");
  Status revoked = service_.Logout(nullptr);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().text(), "dial tcp: i/o timeout");
  // The revocation was attempted with the stored pair's refresh token, although that pair had
  // already been cleared locally.
  ASSERT_EQ(client_->calls.back().kind, "revoke");
  EXPECT_EQ(client_->calls.back().first, "refresh-1");
  // The local logout happened before the revocation failed.
  EXPECT_TRUE(service_.Get(nullptr).Header().error().RootIs(ErrNotFound()));
}

// A refresh still in flight when the administrator logs out, or logs in
// again, must not store its answer over what happened meanwhile.
TEST_F(ServiceTest, RefreshEndingAfterLogoutOrLoginIsNotStored) {
  // in_flight is what the delayed Get() must return; afterwards is what a new Get() must return
  // once it has finished.
  struct Case {
    std::string name;
    std::function<void(Service&)> meanwhile;
    std::string in_flight, afterwards;
  } cases[] = {
      {"logout", [](Service& s) { ASSERT_TRUE(s.Logout(nullptr)); }, "error: not found", "error: not found"},
      {"another login",
       [](Service& s) { ASSERT_TRUE(s.Login(nullptr, {.username = "bob", .password = "p"})); },
       "Bearer access-2", "Bearer access-2"},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<FakeTokenClient>();
    quork::testing::FakeEnv env;
    env.SetNow(kStart);
    Service service(env, std::make_unique<MemoryStorageProvider>(), "client-id", "client-secret", "http://unused");
    service.SetClient(client);
    ASSERT_TRUE(service.Login(nullptr, {.username = "ann", .password = "p"}));  // access-1
    env.SetNow(kStart.Add(seconds(3596)));                                    // due

    // entered tells the main thread that the refresh has read the old token and reached the
    // backend; release lets it go on.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // A second pass through the hook would call set_value() again, which throws on a promise
    // already satisfied. The exchange lets just one caller through, whichever thread it runs on.
    std::atomic<bool> first = true;
    client->on_refresh = [&] {
      if (!first.exchange(false)) return;  // only the refresh under test is slow
      entered.set_value();
      released.wait();
    };
    std::string in_flight;
    // Writes in_flight from the other thread; the main thread reads it after join(), so the string
    // needs no lock.
    std::thread refresh([&] {
      Result<backend::HeaderMap> h = service.Get(nullptr).Header();
      in_flight = h ? h->at("Authorization") : "error: " + h.error().text();
    });
    // Without this wait the logout or login could finish before Get() read the old token, and
    // there would be no race to test.
    entered.get_future().wait();
    c.meanwhile(service);
    release.set_value();  // the refresh answer (access-2 or access-3) arrives now
    refresh.join();

    // After a logout the late access-2 is dropped and the re-read finds nothing. In the other case
    // bob's login took access-2 while the refresh waited, so the refresh receives access-3, drops
    // it and continues with access-2.
    EXPECT_EQ(in_flight, c.in_flight) << c.name;
    // A new Get() shows what is really stored. Bob's token was issued at the present time of the
    // fake clock, so it isn't due and no further refresh blurs the result.
    Result<backend::HeaderMap> after = service.Get(nullptr).Header();
    EXPECT_EQ(after ? after->at("Authorization") : "error: " + after.error().text(), c.afterwards) << c.name;
  }
}

TEST(LoginRequestTest, DecodesKeysInAnyLetterCase) {
  struct Case {
    const char* body;
    const char* username;
    const char* password;
  };
  // Besides letter case, the rows show that an unknown member is ignored and that a null or absent
  // member leaves the field empty instead of failing.
  const Case cases[] = {
      {R"({"Username":"a","Password":"b"})", "a", "b"},
      {R"({"username":"a","password":"b"})", "a", "b"},
      {R"({"USERNAME":"a","pAsSwOrD":"b","extra":1})", "a", "b"},
      {R"({"Username":null})", "", ""},
      {R"({})", "", ""},
  };
  for (const Case& c : cases) {
    Result<LoginRequest> r = backend::Decode<LoginRequest>(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->username, c.username) << c.body;
    EXPECT_EQ(r->password, c.password) << c.body;
  }
}

TEST(LoginRequestTest, RefusesOtherShapesWithoutEchoingValues) {
  // The last row fails on Username, yet its well-formed password must not appear in the error
  // either.
  for (const char* body : {R"([1,2])", R"("text")", R"({"Username":"a","Password":12345678})",
                           R"({"Username":["x"],"Password":"secret-pw"})"}) {
    Result<LoginRequest> r = backend::Decode<LoginRequest>(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text().find("12345678"), std::string::npos);
    EXPECT_EQ(r.error().text().find("secret-pw"), std::string::npos);
  }
  // The texts after "Cannot bind request: ".
  const std::pair<const char*, const char*> texts[] = {
      {R"([1,2])", "json: cannot unmarshal array into value of type LoginRequest"},
      {R"({"password":true})", "json: cannot unmarshal bool into field LoginRequest.Password of type string"},
      {R"({"Username":{}})", "json: cannot unmarshal object into field LoginRequest.Username of type string"},
  };
  for (const auto& [body, text] : texts) {
    Result<LoginRequest> r = backend::Decode<LoginRequest>(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text(), text);
  }
}

TEST(NormalizeTest, BareLowerCaseAddressOrUnchanged) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Display names, comments and outer spaces are dropped when the text parses as an address. Phone
  // numbers, plain names, an unclosed angle bracket and an empty text don't parse and come back as
  // they were.
  const Case cases[] = {
      {"Jane Doe <Jane.Doe@Example.COM>", "jane.doe@example.com"},
      {"ADMIN@EXAMPLE.COM", "admin@example.com"},
      {"ÄRGER@Example.COM", "ärger@example.com"},  // every letter, not only ASCII
      {"Jörg Öst <JÖRG@BEISPIEL.DE>", "jörg@beispiel.de"},
      {"  admin@example.com  ", "admin@example.com"},
      {"admin@example.com (Admin)", "admin@example.com"},
      {"+49 170 1234567", "+49 170 1234567"},
      {"JohnDoe", "JohnDoe"},
      {"Not An <Address", "Not An <Address"},
      {"", ""},
  };
  for (const Case& c : cases) {
    LoginRequest r{.username = c.in, .password = "Secret"};
    r.Normalize();
    EXPECT_EQ(r.username, c.out) << c.in;
    // Normalising touches the user name alone; the password keeps its capital letter.
    EXPECT_EQ(r.password, "Secret");
  }
}

}  // namespace
}  // namespace quork::session
