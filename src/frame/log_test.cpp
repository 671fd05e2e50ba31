/*
 * Checks the logger by what comes out of it: the fixture swaps the sink for an in-memory list, and
 * most tests log something, then parse the captured lines as JSON. Level, field lists, sink,
 * reporter and switch are shared by the whole process, so the fixture sets a known state before a
 * test and puts it back afterwards. Reporting is watched through a fake reporter in place of a
 * real client. Two tests return to standard error, because they examine the real descriptor or a
 * child process's output.
 */
#include "frame/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/error.h"
#include "support/temp_dir.h"
#include "frame/path.h"

namespace quork::log {
namespace {

// Local RFC 3339 with up to nine fraction digits and no trailing zeros:
// 2018-07-17T08:29:12.52+02:00, 2018-07-17T08:29:12Z.
bool IsLogTime(const std::string& t) {
  // The length test comes first, so a text that is too short fails instead of being read past its
  // end.
  auto digits = [&](size_t from, size_t n) {
    if (from + n > t.size()) return false;
    for (size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  // The fixed part "2018-07-17T08:29:12" takes 19 characters. Asking for 20 guarantees that t[19],
  // the dot or the start of the zone, exists below.
  if (t.size() < 20 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) ||
      t[10] != 'T' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' || !digits(17, 2)) {
    return false;
  }
  size_t i = 19;
  if (t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // i is now one past the last digit. A bare dot, a tenth digit and a trailing zero all fail:
    // ".52" passes, ".520" does not.
    if (i == start || i - start > 9 || t[i - 1] == '0') return false;
  }
  std::string zone = t.substr(i);
  // digits() takes positions in t while zone[] counts from the suffix: in "+02:00" the hours start
  // at i + 1 and the minutes at i + 4.
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(i + 1, 2) &&
                         zone[3] == ':' && digits(i + 4, 2));
}

// Captures lines through the sink; restores the settings the tests change.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink may be called from whichever thread logs, so the list is guarded by the same mutex
    // that Lines() takes.
    SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    SetLevel("warn");
    SetContextFields({"build_date", "build_version", "host", "client_id", "user_id", "team_id", "path", "method",
                      "user_agent", "uri"});
    SetLoggerFields({"source"});
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture and must be gone before the fixture is destroyed.
    SetSink({});
    SetLevel("warn");
    SetLoggerFields({"source"});
    SetReporter(nullptr);
    SentryDisable();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, LineFormWithContextAndSourceFields) {
  Context ctx;
  ctx.Set("uri", "/team/get?x=1");
  ctx.Set("path", "/team/get");
  ctx.Set("host", "https://api.example");
  // An empty value is still written, as "user_id":"". Configured names that the context does not
  // hold, such as team_id, add no member.
  ctx.Set("user_id", "");
  ctx.Set("headers", "not a configured field");
  // Must stay directly above the log call, whose line number the source field is expected to
  // carry.
  int line = __LINE__ + 1;
  Warningf(&ctx, "cannot do call: {}", quork::Error("boom").Wrap("cannot get team"));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& text = lines[0];
  ASSERT_EQ(text.back(), '\n');
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // Members in ascending order of their names, exactly these.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  // ordered_json keeps the members as they stand in the text, so this list proves the order on the
  // line. The plain json type would sort them itself.
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "level", "msg", "path", "source", "time", "uri", "user_id"}));
  EXPECT_EQ(parsed["host"], "https://api.example");
  EXPECT_EQ(parsed["level"], "warning");
  EXPECT_EQ(parsed["msg"], "cannot do call: cannot get team: boom");
  EXPECT_EQ(parsed["path"], "/team/get");
  EXPECT_EQ(parsed["source"], "log_test.cpp:" + std::to_string(line));
  EXPECT_EQ(parsed["uri"], "/team/get?x=1");
  EXPECT_EQ(parsed["user_id"], "");
  EXPECT_TRUE(IsLogTime(parsed["time"])) << parsed["time"];
}

TEST_F(LoggerTest, ClashingFieldNamesAreRepeatedUnderFields) {
  SetContextFields({"time", "msg", "level"});
  Context ctx;
  ctx.Set("time", "field time");
  ctx.Set("msg", "field msg");
  ctx.Set("level", "field level");
  Warning(&ctx, "the message");
  nlohmann::json line = nlohmann::json::parse(Lines().at(0));
  EXPECT_EQ(line["fields.time"], "field time");
  EXPECT_EQ(line["fields.msg"], "field msg");
  EXPECT_EQ(line["fields.level"], "field level");
  EXPECT_EQ(line["msg"], "the message");
  EXPECT_EQ(line["level"], "warning");
  EXPECT_NE(line["time"], "field time");
}

TEST_F(LoggerTest, ProcessFields) {
  // An empty list selects all three fields, but a list with only an unknown name selects none:
  // "bogus" does not count as empty.
  struct Case {
    std::vector<std::string> names;
    bool exec, host, source;
  } cases[] = {
      {{"source"}, false, false, true}, {{"exec", "host"}, true, true, false},
      {{}, true, true, true},           {{"bogus"}, false, false, false},
  };
  for (const Case& c : cases) {
    SetLoggerFields(c.names);
    // Without a context, "host" can only come from the process fields, although the fixture also
    // configures a context field of that name.
    Warning(nullptr, "x");
    // Captured lines pile up over the loop, so the newest one belongs to this case.
    nlohmann::json line = nlohmann::json::parse(Lines().back());
    EXPECT_EQ(line.contains("exec"), c.exec) << line;
    EXPECT_EQ(line.contains("host"), c.host) << line;
    EXPECT_EQ(line.contains("source"), c.source) << line;
    if (c.exec) {
      EXPECT_NE(line["exec"].get<std::string>().find("frame_tests"), std::string::npos);
    }
  }
}

TEST_F(LoggerTest, LevelNamesAndFiltering) {
  // Only "warn" names the warning level. "warning" follows "fatal" here, so the level is expected
  // to stay at kFatal.
  struct Case {
    std::string name;
    Level want;
  } cases[] = {{"debug", Level::kDebug}, {"INFO", Level::kInfo},  {"Warn", Level::kWarning},
               {"error", Level::kError}, {"fatal", Level::kFatal}, {"warning", Level::kFatal},
               {"panic", Level::kFatal}, {"bogus", Level::kFatal}};
  // Each name applies on top of the one before: the unknown ones change nothing.
  for (const Case& c : cases) {
    SetLevel(c.name);
    EXPECT_EQ(CurrentLevel(), c.want) << c.name;
  }
  // Lower enum values are more severe, and a line passes when its value is not above the current
  // level: at info (4), debug (5) is dropped and info is written; at fatal (1), error (2) is
  // dropped.
  SetLevel("info");
  Debug(nullptr, "hidden");
  Info(nullptr, "shown");
  SetLevel("warn");
  Info(nullptr, "hidden");
  Warning(nullptr, "shown");
  SetLevel("fatal");
  Error(nullptr, "hidden");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(nlohmann::json::parse(l)["msg"], "shown");
}

// Records what reporting receives.
class RecordingReporter final : public Reporter {
 public:
  std::string Install(std::string_view dsn, std::string_view, std::string_view, std::string_view) override {
    // The view is copied into a string because the test reads it after the call has returned.
    installed = std::string(dsn);
    // "bad" is the one text this fake refuses, which lets a test reach the failure path.
    return dsn == "bad" ? "unusable DSN" : "";
  }
  void Report(const ReportEvent& event, bool wait) override {
    std::lock_guard lock(mu);
    events.push_back({event.message, LevelName(event.level), wait, event.server_name_excluded});
  }
  struct Seen {
    std::string message;
    std::string_view level;
    bool wait, excluded;
  };
  std::mutex mu;
  std::vector<Seen> events;
  std::string installed;
};

TEST_F(LoggerTest, ErrorsAreReportedWhenSwitchedOnWhateverTheLevel) {
  auto reporter = std::make_shared<RecordingReporter>();
  SetReporter(reporter);
  // Keeps error lines out of the output, so the events below can only come from reporting ignoring
  // the level.
  SetLevel("fatal");
  Errorf(nullptr, "before {}", 1);  // reporting still off
  InstrumentSentryLog(true, "https://k@errors.example/1", "Oqz", "rev", "date");
  EXPECT_EQ(reporter->installed, "https://k@errors.example/1");
  Errorf(nullptr, "reported {}", 2);
  Warning(nullptr, "warnings are not");
  SentryDisable();
  Error(nullptr, "off again");
  SentryEnable();
  Error(nullptr, "on again");
  // Of the five messages, two arrive: the first and the fourth fall while reporting is off, and
  // the third is only a warning.
  ASSERT_EQ(reporter->events.size(), 2u);
  EXPECT_EQ(reporter->events[0].message, "reported 2");
  EXPECT_EQ(reporter->events[0].level, "error");
  EXPECT_FALSE(reporter->events[0].wait);
  EXPECT_EQ(reporter->events[1].message, "on again");
  EXPECT_TRUE(Lines().empty()) << "error lines stay below the fatal level";
}

TEST_F(LoggerTest, InstrumentLogsTheSwitchAndAnUnusableDsn) {
  auto reporter = std::make_shared<RecordingReporter>();
  SetReporter(reporter);
  SetLevel("info");
  InstrumentSentryLog(true, "bad", "Oqz", "rev", "date");
  InstrumentSentryLog(true, "bad", "Oqz", "rev", "date");  // no change: no line
  InstrumentSentryLog(false, "bad", "Oqz", "rev", "date");
  std::vector<std::string> msgs;
  for (const auto& l : Lines()) {
    nlohmann::json j = nlohmann::json::parse(l);
    msgs.push_back(j["msg"]);
    EXPECT_FALSE(j.contains("host"));  // no context: only the source field
  }
  // The first call logs the switch and the refused DSN. The second leaves the switch on, so only
  // the refusal appears again. The third logs just the switch, with no complaint about the DSN.
  EXPECT_EQ(msgs, (std::vector<std::string>{"Sentry enabled: true", "Selecting sentry DSN failed: unusable DSN",
                                            "Selecting sentry DSN failed: unusable DSN", "Sentry enabled: false"}));
}

TEST_F(LoggerTest, ConcurrentLinesOnStandardErrorNeverInterleave) {
  // The fixture's sink would catch the lines before they reach the descriptor under test.
  SetSink({});
  testing::TempDir dir;
  std::string file = PathText(dir.path() / "stderr");
  // Keeps the real standard error reachable, since dup2 below points its descriptor at the file.
  int saved = dup(STDERR_FILENO);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, STDERR_FILENO);
  close(fd);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  // Long lines make it likelier that output written in pieces would be caught mixing.
  std::string filler(2000, 'x');
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; filler can be shared by reference, as it outlives
    // the joined threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Warningf(nullptr, "thread {} line {} {}", t, i, filler);
    });
  }
  // All writers must finish before standard error is switched back, or late lines would miss the
  // file.
  for (auto& th : threads) th.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(Utf8Path(file));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    // Mixed lines would break the JSON, and lost or joined ones would change the count from 8 *
    // 200 = 1600.
    ASSERT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 200);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerTest, FatalEndsTheProcessWithExitCode1) {
  // The block runs in a child process, so the exit does not end the test program. The pattern is
  // matched against the child's standard error, which is why the sink is reset inside the block.
  EXPECT_EXIT(
      {
        SetSink({});
        Fatalf(nullptr, "Cannot get lock: {}", "Locked by other process");
      },
      ::testing::ExitedWithCode(1), R"("level":"fatal","msg":"Cannot get lock: Locked by other process")");
}

}  // namespace
}  // namespace quork::log
