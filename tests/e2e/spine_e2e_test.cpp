// Start-up, the lock file, stop signals, the crash endpoint and the request
// pipeline of the real program, each run as a process with its own APPDATA.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/ui_client.h"
#include "app/build_settings.h"
#include "channel/hmac.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/service_home.h"
#include "support/temp_dir.h"
#include "support/files.h"
#include "support/ui_session.h"

namespace quork::e2e {
namespace {

using testing::Process;
using Stream = testing::Process::Stream;

constexpr const char* kTestApi = "http://127.0.0.1:9";  // never called by these tests
constexpr const char* kLockName = "Oqz-background-service.lock";

using quork::testing::ReadFile;

using quork::testing::ProcStatusKiB;

std::string StartLine(const std::string& api, bool crash, bool skip) {
  return "Starting app: BuildVersion: " + std::string(build::Version()) + " -- BuildDate: " +
         std::string(build::Date()) + " -- APIURL: " + api + " -- CrashEndpointEnabled: " + (crash ? "true" : "false") +
         " -- AllowSkipEncryption: " + (skip ? "true" : "false");
}

// The JSON log lines of standard error whose message starts with `prefix`.
std::vector<nlohmann::json> LogLines(const Process& p, std::string_view prefix) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : p.Lines(Stream::kStderr)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "").starts_with(prefix)) out.push_back(j);
  }
  return out;
}

class SpineTest : public ::testing::Test {
 protected:
  std::filesystem::path AppData() const { return home_.appdata(); }
  std::filesystem::path LockPath() const { return AppData() / "QuorkSteward" / kLockName; }
  std::map<std::string, std::string> Env() const { return home_.Env(); }

  // Starts the program and waits until it serves.
  std::unique_ptr<Process> Start(std::vector<std::string> flags, const std::string& program = "quork-steward") {
    return home_.Start(std::move(flags), {.program = program});
  }
  httplib::Client Http() const {
    httplib::Client c("127.0.0.1", home_.port());
    c.set_read_timeout(10);
    return c;
  }

  testing::ServiceHome home_;
};

TEST_F(SpineTest, StartLineThenServingWithTheLockTaken) {
  auto p = Start({"-apiURL", kTestApi, "-loglevel", "info", "-encrypt=false"});
  EXPECT_EQ(p->Stdout(), StartLine(kTestApi, true, true) + "\n");
  EXPECT_EQ(ReadFile(LockPath()), std::to_string(p->pid()) + "\n");

  auto generated = LogLines(*p, "generated lock file at: ");
  ASSERT_EQ(generated.size(), 1u) << p->Stderr();
  const nlohmann::json& line = generated[0];
  EXPECT_EQ(line["msg"], "generated lock file at: " + LockPath().string());
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["build_version"], std::string(build::Version()));
  EXPECT_EQ(line["build_date"], std::string(build::Date()));
  EXPECT_EQ(line["client_id"], "QuorkWorkStewardProduction1.0");
  EXPECT_EQ(line["host"], "http://127.0.0.1:9");
  EXPECT_TRUE(line["source"].get<std::string>().starts_with("startup.cpp:")) << line;
  EXPECT_EQ(line.size(), 8u) << line;  // the four start-up fields, source, level, msg, time

  ASSERT_EQ(LogLines(*p, "Skipping transport encryption to UI").size(), 1u);
  // Without channel security there is no registration route.
  auto reg = Http().Post("/session/register", "{}", "application/json");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 404);
}

TEST_F(SpineTest, APasswordInTheApiUrlIsNeverShown) {
  auto p = Start({"-apiURL", "http://admin:s3cret@127.0.0.1:9/v1", "-loglevel", "debug", "-encrypt=false"});
  EXPECT_EQ(p->Stdout(), StartLine("http://admin:xxxxx@127.0.0.1:9/v1", true, true) + "\n");
  auto generated = LogLines(*p, "generated lock file at: ");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0]["host"], "http://admin:xxxxx@127.0.0.1:9/v1");
  EXPECT_EQ(p->Stderr().find("s3cret"), std::string::npos) << p->Stderr();

  // Nor when the URL does not parse and start-up ends on it.
  auto bad = testing::RunToEnd(testing::BuildProgram("quork-steward"),
                               testing::ProcessOptions{{"-port", std::to_string(testing::FreeLoopbackPort()), "-apiURL",
                                                        "http://admin:s3cret@127.0.0.1:port/"},
                                                       Env()});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_NE(bad.err.find(R"(Cannot parse the api URL: parse \"http://admin:xxxxx@127.0.0.1:port/\": invalid port)"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.err.find("s3cret"), std::string::npos) << bad.err;
}

TEST_F(SpineTest, CommandLineAndStartUpFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string stderr_start;  // for exit 1 after a fatal step: the log message
    bool fatal_line;
  } cases[] = {
      {"port 0", {"-port", "0"}, 1, "Port \"0\" is invalid.\n\nUsage of ", false},
      {"log level", {"-loglevel", "loud"}, 1,
       "Log level \"loud\" is invalid. Available log levels: [panic fatal error warning info debug].\n\nUsage of ",
       false},
      {"empty data folder", {"-datafolder="}, 1, "Data folder \"\" is invalid.\n\nUsage of ", false},
      {"unknown flag", {"-verbose"}, 2, "flag provided but not defined: -verbose\nUsage of ", false},
      {"malformed value", {"-port", "80x"}, 2, "invalid value \"80x\" for flag -port: parse error\nUsage of ", false},
      {"help", {"-h"}, 2, "Usage of ", false},
      {"api URL", {"-apiURL", "http://[::1"}, 1, "Cannot parse the api URL: parse \"http://[::1\": missing ']' in host",
       true},
      {"port out of range", {"-port", "70000", "-apiURL", kTestApi}, 1,
       "Cannot run HTTP server: listen tcp: address 70000: invalid port", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir appdata;
    auto r = testing::RunToEnd(testing::BuildProgram("quork-steward"),
                               testing::ProcessOptions{c.args, {{"APPDATA", appdata.str()}}});
    ASSERT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.code);
    if (c.fatal_line) {
      nlohmann::json line = nlohmann::json::parse(r.err.substr(0, r.err.find('\n')), nullptr, false);
      EXPECT_EQ(line.value("level", ""), "fatal") << r.err;
      EXPECT_EQ(line.value("msg", ""), c.stderr_start) << r.err;
    } else {
      EXPECT_TRUE(r.err.starts_with(c.stderr_start)) << r.err;
      EXPECT_TRUE(r.err.ends_with("(default 5000)\n" + std::string(c.code == 1 ? "\n" : ""))) << r.err;
      EXPECT_EQ(r.out, "");
    }
    // A failure before the lock step leaves no lock file; a later fatal one
    // leaves it for the next start to take over.
    EXPECT_EQ(std::filesystem::exists(appdata.path() / "QuorkSteward" / kLockName), c.name == "port out of range");
  }
}

TEST_F(SpineTest, StartLineComesBeforeThePortOpens) {
  // The port is taken: the start line is out, then listening fails.
  httplib::Server holder;
  int port = holder.bind_to_any_port("127.0.0.1");
  auto r = testing::RunToEnd(testing::BuildProgram("quork-steward"),
                             testing::ProcessOptions{{"-port", std::to_string(port), "-apiURL", kTestApi}, Env()});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, StartLine(kTestApi, true, true) + "\n");
  EXPECT_NE(r.err.find("\"msg\":\"Cannot run HTTP server: listen tcp 127.0.0.1:" + std::to_string(port) +
                       ": bind: address already in use\""),
            std::string::npos)
      << r.err;
  // A fatal end leaves the lock file; the next start takes it over.
  EXPECT_TRUE(std::filesystem::exists(LockPath()));
}

// A second start on another data folder (a lock of its own) on the port of a
// running service fails, and nothing of it reaches the credential store: the
// running service keeps the key its UI reads.
TEST_F(SpineTest, AStartThatCannotListenLeavesTheCredentialStoreAlone) {
  auto first = Start({"-apiURL", kTestApi});  // channel security on: its key is published
  const std::filesystem::path store = home_.credentials_dir();
  auto entries = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(store)) out[e.path().filename().string()] = ReadFile(e.path());
    return out;
  };
  const auto before = entries();
  ASSERT_FALSE(before.empty());
  auto second = testing::RunToEnd(
      testing::BuildProgram("quork-steward"),
      testing::ProcessOptions{{"-port", std::to_string(home_.port()), "-apiURL", kTestApi, "-datafolder", "Other"},
                              Env()});
  EXPECT_EQ(second.status.code, 1);
  EXPECT_EQ(second.out, StartLine(kTestApi, true, true) + "\n");
  EXPECT_NE(second.err.find("\"msg\":\"Cannot run HTTP server: listen tcp 127.0.0.1:" + std::to_string(home_.port()) +
                            ": bind: address already in use\""),
            std::string::npos)
      << second.err;
  EXPECT_EQ(entries(), before);
  testing::UiSession ui;
  ASSERT_TRUE(ui.Connect(testing::UiSession::ClientOptions(home_)));
  uiclient::Answer answer = ui.Get("/config");  // signed and encrypted with the key it published
  EXPECT_TRUE(answer.ok()) << answer.status << " " << answer.body;
}

TEST_F(SpineTest, WithoutAnApplicationDataFolderTheLockIsRefused) {
  testing::TempDir cwd;
  testing::ProcessOptions opts{{"-apiURL", kTestApi}};
  opts.unset_env = {"APPDATA", "XDG_CONFIG_HOME", "HOME"};
  opts.cwd = cwd.path();
  auto r = testing::RunToEnd(testing::BuildProgram("quork-steward"), opts);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("\"msg\":\"Cannot init lock: Lockfiles must be given as absolute path names\""),
            std::string::npos)
      << r.err;
  // The relative data folder made in the working folder is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST_F(SpineTest, SecondInstanceStopsAndAStaleLockIsTakenOver) {
  auto first = Start({"-apiURL", kTestApi, "-encrypt=false"});
  auto second = testing::RunToEnd(testing::BuildProgram("quork-steward"),
                                  testing::ProcessOptions{{"-port", std::to_string(testing::FreeLoopbackPort()),
                                                           "-apiURL", kTestApi, "-encrypt=false"},
                                                          Env()});
  EXPECT_EQ(second.status.code, 1);
  EXPECT_NE(second.err.find("\"level\":\"fatal\",\"msg\":\"Cannot get lock: Locked by other process\""),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(ReadFile(LockPath()), std::to_string(first->pid()) + "\n");
  EXPECT_TRUE(first->Running());

  // Killed without cleanup: the file stays and names a dead process.
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->WaitForExit());
  ASSERT_EQ(ReadFile(LockPath()), std::to_string(first->pid()) + "\n");
  auto third = Start({"-apiURL", kTestApi, "-encrypt=false"});
  EXPECT_EQ(ReadFile(LockPath()), std::to_string(third->pid()) + "\n");
  third->Signal(SIGKILL);
  ASSERT_TRUE(third->WaitForExit());

  // The id of the killed service now names a live process that is no
  // service (as when the system hands the id on): this test program. The
  // next start takes the lock over, and the lock file keeps its form.
  std::ofstream(LockPath()) << getpid() << "\n";
  auto fourth = Start({"-apiURL", kTestApi, "-encrypt=false"});
  EXPECT_EQ(ReadFile(LockPath()), std::to_string(fourth->pid()) + "\n");
  EXPECT_TRUE(std::filesystem::exists(LockPath().parent_path() / "Oqz-background-service.instance"));
}

// After a crash, eight starts at once on one data folder: exactly one takes
// the stale lock over and serves; the others stop as a second instance does.
TEST_F(SpineTest, OfEightStartsOverAStaleLockExactlyOneServes) {
  std::filesystem::create_directories(LockPath().parent_path());
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::ofstream(LockPath()) << dead << "\n";

  std::vector<std::unique_ptr<Process>> starts;
  for (int i = 0; i < 8; ++i) {
    starts.push_back(std::make_unique<Process>(
        testing::BuildProgram("quork-steward"),
        testing::ProcessOptions{{"-port", std::to_string(testing::FreeLoopbackPort()), "-apiURL", kTestApi,
                                 "-encrypt=false"},
                                Env()}));
  }
  int serving = 0;
  pid_t owner = 0;
  for (auto& p : starts) {
    std::optional<testing::ExitStatus> ended = p->WaitForExit(std::chrono::seconds(5));
    if (!ended) {
      ++serving;
      owner = p->pid();
      EXPECT_NE(p->Stdout().find("Starting app:"), std::string::npos) << p->Stderr();
      continue;
    }
    EXPECT_EQ(ended->code, 1) << p->Stderr();
    EXPECT_NE(p->Stderr().find("\"level\":\"fatal\",\"msg\":\"Cannot get lock: Locked by other process\""),
              std::string::npos)
        << p->Stderr();
  }
  EXPECT_EQ(serving, 1);
  EXPECT_EQ(ReadFile(LockPath()), std::to_string(owner) + "\n");
}

// A UI keeps its connections. An unknown route's body must not be read as the
// next request on the connection; a body far beyond the 5 MiB cut is refused
// without being read, the service stays small and serves on.
TEST_F(SpineTest, RequestBodiesNeitherGarbleNorStarveTheService) {
  auto p = Start({"-apiURL", kTestApi});  // channel security on
  testing::UiSession ui;
  ASSERT_TRUE(ui.Open(testing::UiSession::ClientOptions(home_)));
  auto signed_registration = [&] {
    const std::string body = R"({"pub":")" + std::string(64, 'a') + R"("})";
    std::string request = "POST /session/register HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] :
         channel::SignatureHeaders("POST", "/session/register", {}, *ui.client().service_key(), Time::Now())) {
      request += name + ": " + value + "\r\n";
    }
    return request + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };

  testing::RawConnection kept(home_.port());
  ASSERT_TRUE(kept.connected());
  ASSERT_TRUE(kept.Send("POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n" +
                        std::string(65536, '{')));
  auto unknown = kept.Read();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  ASSERT_TRUE(kept.Send(signed_registration()));
  auto registered = kept.Read();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->status, 200) << registered->head;

  const long peak_before = ProcStatusKiB(p->pid(), "VmHWM");
  testing::RawConnection big(home_.port());
  ASSERT_TRUE(big.Send("POST /session/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(64 << 20) + "\r\n\r\n"));
  big.SendUntilAnswered(64 << 20);
  auto refused = big.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(big.PeerClosed());
  EXPECT_LT(ProcStatusKiB(p->pid(), "VmHWM") - peak_before, 16 * 1024) << "KiB of peak resident size gained";

  testing::RawConnection next(home_.port());
  ASSERT_TRUE(next.Send(signed_registration()));
  auto served = next.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->head;
}

TEST_F(SpineTest, StopSignalsReleaseTheLockAndExitZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto p = Start({"-apiURL", kTestApi, "-encrypt=false"});
    ASSERT_TRUE(std::filesystem::exists(LockPath()));
    p->Signal(sig);
    auto st = p->WaitForExit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);
    EXPECT_FALSE(std::filesystem::exists(LockPath()));
  }
}

TEST_F(SpineTest, ProductionApiKeepsChannelSecurityAndDisablesCrash) {
  const std::string prod = "https://" + std::string(build::ProductionApiHost());
  auto p = Start({"-encrypt=false", "-loglevel", "info"});
  EXPECT_EQ(p->Stdout(), StartLine(prod, false, false) + "\n");
  EXPECT_TRUE(LogLines(*p, "Skipping transport encryption").empty());

  // Unsigned requests are refused even though -encrypt=false was given.
  auto plain = Http().Post("/crash", "", "application/json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 401);

  testing::UiSession ui;
  ASSERT_TRUE(ui.Connect(testing::UiSession::ClientOptions(home_)));
  uiclient::Answer crash = ui.Do("POST", "/crash?x=1");
  EXPECT_EQ(crash.status, 200);
  EXPECT_EQ(crash.wire_body, "");
  EXPECT_TRUE(p->Running());
  ASSERT_TRUE(p->WaitForLine(Stream::kStderr, "Crash service is not enabled"));
  auto lines = LogLines(*p, "Crash service is not enabled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["uri"], "/crash?x=1");
  EXPECT_EQ(lines[0]["path"], "/crash");
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["user_id"], "");
  EXPECT_EQ(lines[0]["host"], prod);
}

TEST_F(SpineTest, ProductionHostWithAPortWrittenOutIsNotProduction) {
  const std::string api = "https://" + std::string(build::ProductionApiHost()) + ":443";
  auto p = Start({"-apiURL", api, "-encrypt=false"});
  EXPECT_EQ(p->Stdout(), StartLine(api, true, true) + "\n");
}

TEST_F(SpineTest, EnabledCrashEndsTheProcessWithoutAnswer) {
  auto p = Start({"-apiURL", kTestApi, "-encrypt=false"});
  auto res = Http().Post("/crash", "", "application/json");
  EXPECT_FALSE(res);  // the connection closes without an answer
  auto st = p->WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(ReadFile(LockPath()), std::to_string(p->pid()) + "\n");
}

TEST_F(SpineTest, FaultingHandlerIsAnswered500AndServingGoesOn) {
  auto p = Start({"-apiURL", kTestApi, "-encrypt=false"}, "quork-steward-testbin");
  auto fault = Http().Post("/test/fault?x=1", "{}", "application/json");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500);
  EXPECT_EQ(fault->body, "");
  auto ok = Http().Post("/test/ok", "{}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true})");

  auto lines = LogLines(*p, "[Recovery] panic recovered:\nhandler fault for the test\n");
  ASSERT_EQ(lines.size(), 1u) << p->Stderr();
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["uri"], "/test/fault?x=1");
  EXPECT_EQ(lines[0]["path"], "/test/fault");
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_NE(lines[0]["msg"].get<std::string>().find("steward_testbin_main.cpp:"), std::string::npos)
      << lines[0]["msg"];
  // One request-log line per request on standard output, after the start line
  // (written once the answer has gone out, so wait for the last one).
  p->WaitForLine(Stream::kStdout, "\"/test/ok\"");
  auto out = p->Lines(Stream::kStdout);
  ASSERT_EQ(out.size(), 3u) << p->Stdout();
  EXPECT_NE(out[1].find("| 500 |"), std::string::npos) << out[1];
  EXPECT_NE(out[1].find("\"/test/fault?x=1\""), std::string::npos) << out[1];
  EXPECT_NE(out[2].find("| 200 |"), std::string::npos) << out[2];
}

TEST_F(SpineTest, UnknownRoutesAre404WithoutGroupMiddleware) {
  auto p = Start({"-apiURL", kTestApi});  // channel security on
  for (auto [method, path] : {std::pair{"GET", "/crash"}, {"POST", "/nothing"}, {"POST", "/crash/"}}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    auto res = Http().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << method << " " << path;  // not 401: no HMAC check ran
  }
}

}  // namespace
}  // namespace quork::e2e
