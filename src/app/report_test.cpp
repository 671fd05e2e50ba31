#include "app/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "frame/log.h"
#include "support/report_receiver.h"

namespace quork::report {
namespace {

using quork::testing::ReportReceiver;
using namespace std::chrono_literals;

TEST(DsnTest, ParsesUsableForms) {
  struct Case {
    std::string dsn, envelope, auth;
  };
  const std::string pub = "0123456789abcdef0123456789abcdef", sec = "fedcba9876543210fedcba9876543210";
  const Case cases[] = {
      {"https://" + pub + ":" + sec + "@errors.example.com/42", "https://errors.example.com/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=" + pub + ", sentry_secret=" + sec},
      {"http://" + pub + "@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=" + pub},
      {"https://" + pub + ":" + sec + "@host/prefix/sub/42/", "https://host/prefix/sub/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=" + pub + ", sentry_secret=" + sec},
  };
  for (const Case& c : cases) {
    Result<Dsn> dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn) << c.dsn << ": " << dsn.error().text();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.envelope);
    EXPECT_EQ(dsn->AuthHeader("c/1"), c.auth);
  }
}

TEST(DsnTest, RefusesUnusableFormsWithoutNamingKeys) {
  struct Case {
    std::string dsn, error;
  };
  const Case cases[] = {
      {"ftp://publickey:secretkey@host/1", "invalid DSN: unsupported scheme"},
      {"publickey:secretkey@host/1", "invalid DSN: missing scheme"},
      {"https://host/1", "invalid DSN: missing public key"},
      {"https://:secretkey@host/1", "invalid DSN: missing public key"},
      {"https://publickey:secretkey@/1", "invalid DSN: missing host"},
      {"https://publickey:secretkey@host:x9/1", "invalid DSN: invalid port"},
      {"https://publickey:secretkey@host/abc", "invalid DSN: invalid project id"},
      {"https://publickey:secretkey@host", "invalid DSN: invalid project id"},
  };
  for (const Case& c : cases) {
    Result<Dsn> dsn = ParseDsn(c.dsn);
    ASSERT_FALSE(dsn) << c.dsn;
    EXPECT_EQ(dsn.error().text(), c.error) << c.dsn;
  }
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(receiver_.ok());
    reporter_ = std::make_shared<SentryReporter>(SentryReporter::Options{.queue_capacity = 4});
    log::SetReporter(reporter_);
  }
  void TearDown() override {
    log::SentryDisable();
    log::SetReporter(nullptr);
    log::SetSink({});
    log::SetContextFields({});
    log::SetLoggerFields({});
  }
  log::ReportEvent Event(std::string message) {
    log::ReportEvent e;
    e.message = std::move(message);
    e.where = std::source_location::current();
    return e;
  }

  ReportReceiver receiver_;
  std::shared_ptr<SentryReporter> reporter_;
};

TEST_F(ReporterTest, LoggedErrorArrivesWithEveryPart) {
  log::SetContextFields({"user_id", "uri", "method", "path"});
  log::SetLoggerFields({"source"});
  log::InstrumentSentryLog(true, receiver_.Dsn(), "Oqz", "rev123", "2024-01-02_03:04:05PM");
  Context ctx;
  ctx.Set("user_id", "uid:alice");
  ctx.Set("uri", "/team/get?x=1");
  ctx.Set("method", "POST");
  ctx.Set("path", "/team/get");
  ctx.Set("headers", R"({"Authorization":"HMAC abc","X-Proxy-AUTHORIZATION-Hint":"p","Accept":"application/json"})");
  const unsigned line = __LINE__ + 1;
  log::Errorf(&ctx, "cannot get team: {}", "boom");
  ASSERT_TRUE(reporter_->Flush(10s));
  ASSERT_EQ(receiver_.Count(), 1u);
  ReportReceiver::Received r = receiver_.All()[0];

  EXPECT_EQ(r.path, "/api/42/envelope/");
  EXPECT_EQ(r.auth, fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}, sentry_secret={}",
                                kClientName, ReportReceiver::kPublicKey, ReportReceiver::kSecretKey));
  EXPECT_EQ(r.content_type, "application/x-sentry-envelope");
  ASSERT_EQ(r.parse_error, "");
  EXPECT_EQ(r.item_header["type"], "event");
  EXPECT_EQ(r.envelope_header["event_id"], r.event["event_id"]);
  EXPECT_EQ(r.event["event_id"].get<std::string>().size(), 32u);

  const nlohmann::json& ev = r.event;
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["message"]["formatted"], "Error: cannot get team: boom");
  EXPECT_EQ(ev["release"], "rev123");
  EXPECT_EQ(ev["user"], nlohmann::json({{"id", "uid:alice"}}));
  EXPECT_EQ(ev["request"]["url"], "/team/get?x=1");
  EXPECT_EQ(ev["request"]["method"], "POST");
  EXPECT_EQ(ev["request"]["headers"], nlohmann::json({{"Accept", "application/json"}}));
  EXPECT_EQ(ev["request"].dump().find("HMAC abc"), std::string::npos);
  EXPECT_EQ(ev["tags"].dump().find("HMAC abc"), std::string::npos);
  EXPECT_EQ(ev["tags"]["service"], "Oqz");
  EXPECT_EQ(ev["tags"]["date"], "2024-01-02_03:04:05PM");
  EXPECT_EQ(ev["tags"]["user_id"], "uid:alice");
  EXPECT_EQ(ev["tags"]["path"], "/team/get");
  EXPECT_EQ(ev["tags"]["source"], fmt::format("report_test.cpp:{}", line));

  const nlohmann::json& exc = ev["exception"]["values"][0];
  EXPECT_EQ(exc["value"], "Error: cannot get team: boom");
  const nlohmann::json& frames = exc["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  const nlohmann::json& top = frames.back();  // the log call, innermost last
  EXPECT_TRUE(top["filename"].get<std::string>().ends_with("report_test.cpp")) << top.dump();
  EXPECT_EQ(top["lineno"], line);
  EXPECT_NE(top.value("context_line", "").find("log::Errorf(&ctx"), std::string::npos) << top.dump();
  EXPECT_EQ(top["pre_context"].size(), 3u);
  EXPECT_EQ(top["post_context"].size(), 3u);
  for (const auto& f : frames) {
    EXPECT_FALSE(f.value("filename", "").ends_with("app/report.cpp")) << "machinery frame left in: " << f.dump();
  }
}

TEST_F(ReporterTest, NothingIsSentWhileReportingIsOff) {
  log::SetSink([](std::string_view) {});
  log::InstrumentSentryLog(true, receiver_.Dsn(), "Oqz", "r", "d");
  log::SentryDisable();
  log::Errorf(nullptr, "while off {}", 1);
  log::Error(nullptr, "while off 2");
  ASSERT_TRUE(reporter_->Flush(10s));
  EXPECT_EQ(receiver_.Count(), 0u);

  log::SentryEnable();
  log::Errorf(nullptr, "while on {}", 3);
  log::Warningf(nullptr, "a warning is never reported");
  ASSERT_TRUE(reporter_->Flush(10s));
  ASSERT_EQ(receiver_.Count(), 1u);
  EXPECT_EQ(receiver_.All()[0].event["message"]["formatted"], "Error: while on 3");
}

TEST_F(ReporterTest, ServerNameIsABlankWhenExcluded) {
  ASSERT_EQ(reporter_->Install(receiver_.Dsn(), "Oqz", "r", "d"), "");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  for (bool excluded : {true, false}) {
    log::ReportEvent e = Event("x");
    e.server_name_excluded = excluded;
    reporter_->Report(e, false);
    ASSERT_TRUE(reporter_->Flush(10s));
    EXPECT_EQ(receiver_.All().back().event["server_name"], excluded ? std::string(" ") : std::string(host));
  }
}

TEST_F(ReporterTest, FullQueueDropsInsteadOfBlocking) {
  ASSERT_EQ(reporter_->Install(receiver_.Dsn(), "Oqz", "r", "d"), "");
  receiver_.Hold(true);
  for (int i = 0; i < 20; ++i) reporter_->Report(Event(fmt::format("event {}", i)), false);
  receiver_.Hold(false);
  ASSERT_TRUE(reporter_->Flush(10s));
  // One event in flight plus the four the queue holds; the rest were dropped.
  EXPECT_GE(receiver_.Count(), 4u);
  EXPECT_LE(receiver_.Count(), 5u);
}

TEST_F(ReporterTest, FatalReportWaitsForDeliveryAndIsBounded) {
  ASSERT_EQ(reporter_->Install(receiver_.Dsn(), "Oqz", "r", "d"), "");
  log::ReportEvent e = Event("fatal one");
  e.level = log::Level::kFatal;
  reporter_->Report(e, true);
  ASSERT_EQ(receiver_.Count(), 1u);  // delivered before Report returned
  EXPECT_EQ(receiver_.All()[0].event["level"], "fatal");

  // A service that never answers must not hold the exit forever.
  auto impatient = std::make_shared<SentryReporter>(SentryReporter::Options{.fatal_wait = 50ms});
  ASSERT_EQ(impatient->Install(receiver_.Dsn(), "Oqz", "r", "d"), "");
  receiver_.Hold(true);
  impatient->Report(e, true);
  receiver_.Hold(false);
  ASSERT_TRUE(impatient->Flush(10s));
}

TEST_F(ReporterTest, RateLimitedServiceGetsNothingUntilRetryAfter) {
  ASSERT_EQ(reporter_->Install(receiver_.Dsn(), "Oqz", "r", "d"), "");
  receiver_.Answer(429, "120");
  reporter_->Report(Event("first"), false);
  ASSERT_TRUE(reporter_->Flush(10s));
  receiver_.Answer(200);
  reporter_->Report(Event("second"), false);
  ASSERT_TRUE(reporter_->Flush(10s));
  EXPECT_EQ(receiver_.Count(), 1u);
}

TEST_F(ReporterTest, UnusableDsnIsLoggedWithoutKeysAndDropsReports) {
  std::string lines;
  log::SetSink([&](std::string_view l) { lines += l; });
  log::InstrumentSentryLog(true, "ftp://publickey:secretkey@127.0.0.1/1", "Oqz", "r", "d");
  EXPECT_NE(lines.find(R"("msg":"Selecting sentry DSN failed: invalid DSN: unsupported scheme")"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("secretkey"), std::string::npos);
  log::Errorf(nullptr, "goes nowhere");
  ASSERT_TRUE(reporter_->Flush(10s));
  EXPECT_EQ(receiver_.Count(), 0u);
}

}  // namespace
}  // namespace quork::report
