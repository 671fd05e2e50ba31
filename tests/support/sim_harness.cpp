/*
 * Brings up a simulator process, then a service process pointed at it, and takes them down in the
 * reverse order. The simulator has to come first because the service's URL and CA file are read
 * from the simulator's ready file. Start failures do not throw; they leave a text in error_, which
 * ok() tests. AdminEnv builds on ServiceEnv, so RunAdmin works with the service's credential
 * folder and the port of its last start.
 */
#include "support/sim_harness.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include "frame/path.h"
#include "support/service_home.h"

namespace quork::testing {

namespace {

using namespace std::chrono_literals;

// Start-up under the sanitizers is slow; these bound a hung start, not a normal one.
constexpr auto kStartTimeout = 60s;

// Gives nullopt both for a file that cannot be opened and for text that is not complete JSON.
// StartSimulator can therefore poll while the file is still being written and simply try again.
std::optional<nlohmann::json> ReadJsonFile(const std::filesystem::path& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream text;
  text << f.rdbuf();
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

SimAndService::SimAndService(SimAndServiceOptions options) : options_(std::move(options)) {
  std::filesystem::create_directories(appdata());
  std::filesystem::create_directories(credentials_dir());
  // When this fails client_ stays null, so sim() may be called only after the simulator came up.
  if (!StartSimulator()) return;
  if (options_.start_service) StartService();
}

// The service goes first, so the simulator is still there while it shuts down. home_ is declared
// before the process members and is therefore destroyed after them.
SimAndService::~SimAndService() {
  if (service_ && service_->Running()) StopService();
  if (sim_ && sim_->Running()) {
    sim_->Signal(SIGTERM);
    sim_->WaitForExit(10s);
  }
}

bool SimAndService::StartSimulator() {
  std::filesystem::path ready_file = home() / "sim-ready.json";
  ProcessOptions po;
  po.args = {"--port", "0", "--ready-file", PathText(ready_file)};
  if (options_.demo) po.args.push_back("--demo");
  if (options_.tls) {
    po.args.insert(po.args.end(), {"--tls", "--tls-ca-file", PathText(home() / "test-authority.pem")});
  }
  if (!options_.seed_file.empty()) po.args.insert(po.args.end(), {"--seed", options_.seed_file});
  po.args.insert(po.args.end(), options_.sim_args.begin(), options_.sim_args.end());
  sim_ = std::make_unique<Process>(BuildProgram("quork-backend-sim"), po);
  if (!sim_->started()) {
    error_ = "cannot start " + PathText(BuildProgram("quork-backend-sim"));
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    if (std::optional<nlohmann::json> ready = ReadJsonFile(ready_file)) {
      ready_ = std::move(*ready);
      break;
    }
    // Checking the process as well as the clock means that a simulator that died is reported at
    // once, not after the whole timeout.
    if (!sim_->Running() || std::chrono::steady_clock::now() > deadline) {
      error_ = "the simulator did not start: " + sim_->Stderr();
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  api_url_ = ready_.value("url", "");
  sim_port_ = ready_.value("port", 0);
  ca_file_ = ready_.value("ca_file", "");
  client_ = std::make_unique<SimClient>(api_url_, ca_file_);
  return true;
}

// HOME and the XDG folders point into the temporary home, which keeps the service away from the
// real user's settings. The entries of service_env are applied last, so they can override any
// value set here.
std::map<std::string, std::string> SimAndService::ServiceEnv() const {
  std::map<std::string, std::string> env{{"APPDATA", PathText(appdata())},
                                         {"QUORK_CREDENTIALS_DIR", PathText(credentials_dir())},
                                         {"HOME", PathText(home())},
                                         {"XDG_CONFIG_HOME", PathText(home() / "config")},
                                         {"XDG_DATA_HOME", PathText(home() / "data")}};
  if (!ca_file_.empty()) env["SSL_CERT_FILE"] = ca_file_;
  for (const auto& [k, v] : options_.service_env) env[k] = v;
  return env;
}

std::map<std::string, std::string> SimAndService::AdminEnv() const {
  std::map<std::string, std::string> env = ServiceEnv();
  env["QUORK_STEWARD_PORT"] = std::to_string(service_port_);
  return env;
}

ProcessOptions SimAndService::AdminOptions(std::vector<std::string> args, std::string input) const {
  ProcessOptions po;
  po.args = std::move(args);
  po.env = AdminEnv();
  po.input = std::move(input);
  return po;
}

RunResult SimAndService::RunAdmin(std::vector<std::string> args, std::string input,
                                  std::chrono::milliseconds timeout) const {
  return RunToEnd(BuildProgram("quork-admin"), AdminOptions(std::move(args), std::move(input)), timeout);
}

// Any regular file whose name does not start with a dot counts; its content is not read. A folder
// that cannot be opened counts as holding no key.
bool SimAndService::KeyPublished() const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(credentials_dir(), ec)) {
    if (entry.is_regular_file(ec) && !PathText(entry.path().filename()).starts_with(".")) return true;
  }
  return false;
}

// Only a service that exits by itself is tried again, up to three times in all, each time on a new
// port. A program that cannot be started, or one that hangs until the deadline, fails at once.
bool SimAndService::StartService() {
  // The port is free a moment before the service binds it; on the rare
  // collision the service ends at once and another port is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    service_port_ = FreeLoopbackPort();
    ProcessOptions po;
    std::string api = api_url_;
    if (!options_.api_userinfo.empty()) api.insert(api.find("://") + 3, options_.api_userinfo + "@");
    po.args = {"-port", std::to_string(service_port_), "-apiURL", api, "-loglevel", options_.loglevel};
    po.args.insert(po.args.end(), options_.service_args.begin(), options_.service_args.end());
    po.env = ServiceEnv();
    std::filesystem::path program = BuildProgram(options_.service_program);
    // The wrapper's first word becomes the program, and its other words and the service's path go
    // before the service flags. With {"nice", "-n", "5"}, nice is run with -n 5 <service> -port
    // and so on.
    if (!options_.service_wrapper.empty()) {
      std::vector<std::string> args(options_.service_wrapper.begin() + 1, options_.service_wrapper.end());
      args.push_back(PathText(program));
      po.args.insert(po.args.begin(), args.begin(), args.end());
      program = options_.service_wrapper.front();
    }
    service_ = std::make_unique<Process>(program, po);
    if (!service_->started()) {
      error_ = "cannot start " + PathText(BuildProgram(options_.service_program));
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // Serving means: the port answers and the service has published its key in this home's
    // credential store (it does so before it opens the port, and a start whose port another
    // program took meanwhile ends before it). The port alone may be another program's.
    while (service_->Running() && std::chrono::steady_clock::now() < deadline) {
      // Running() is asked again last because the process may have ended during the wait. After a
      // restart in the same home, a key file may remain from an earlier run, so port and key alone
      // do not prove that this run serves.
      if (WaitForPort(service_port_, 100ms) && KeyPublished() && service_->Running()) return true;
    }
    if (service_->Running()) {
      error_ = "the service did not open its port: " + service_->Stderr();
      return false;
    }
  }
  // Reached when every attempt ended early; the text comes from the last one.
  error_ = "the service ended at start: " + service_->Stderr();
  return false;
}

// The testing:: qualifier is needed because the member's name hides the free function. service_ is
// kept, so the output can still be read after the stop.
std::optional<ExitStatus> SimAndService::StopService() {
  if (!service_) return std::nullopt;
  return testing::StopService(*service_);
}

std::string SimAndService::ServiceStdout() const { return service_ ? service_->Stdout() : std::string(); }
std::string SimAndService::ServiceStderr() const { return service_ ? service_->Stderr() : std::string(); }

// Only the first six characters of a secret go into the failure message, which keeps the whole
// value out of the test log. Secrets must not be empty, since find() locates an empty string in
// any output.
void SimAndService::ExpectNotWritten(const std::vector<std::string>& secrets) const {
  const std::string output = ServiceStdout() + ServiceStderr();
  for (const std::string& secret : secrets) {
    EXPECT_EQ(output.find(secret), std::string::npos) << "a secret (" << secret.substr(0, 6) << "...) was written";
  }
}

}  // namespace quork::testing
