/*
 * Prepares a temporary home and runs service programs in it as child processes. Launch settles the
 * port and records it in port_, which WaitServing and AdminEnv read afterwards, so both refer to
 * the latest launch. Start chains Launch and WaitServing and hands the process over even when the
 * wait failed.
 */
#include "support/service_home.h"

#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

#include "frame/path.h"

namespace quork::testing {

namespace {

using namespace std::chrono_literals;

// Start-up under the sanitizers is slow; this bounds a hung start, not a normal one.
constexpr auto kServingTimeout = 60s;

}  // namespace

ServiceHome::ServiceHome() {
  std::filesystem::create_directories(appdata());
  std::filesystem::create_directories(credentials_dir());
}

std::map<std::string, std::string> ServiceHome::Env() const {
  return {{"APPDATA", PathText(appdata())}, {"QUORK_CREDENTIALS_DIR", PathText(credentials_dir())}};
}

std::map<std::string, std::string> ServiceHome::AdminEnv() const {
  std::map<std::string, std::string> env = Env();
  env["QUORK_STEWARD_PORT"] = std::to_string(port_);
  return env;
}

std::unique_ptr<Process> ServiceHome::Launch(std::vector<std::string> flags, ServiceRun run) {
  port_ = run.port != 0 ? run.port : FreeLoopbackPort();
  std::vector<std::string> args = {"-port", std::to_string(port_)};
  args.insert(args.end(), flags.begin(), flags.end());
  return std::make_unique<Process>(BuildProgram(run.program), ProcessOptions{args, Env()});
}

// Two stages, each with its own budget of kServingTimeout: first the start line, then a port that
// answers. The loop also stops once the process has exited, so a crash is not waited out.
bool ServiceHome::WaitServing(Process& service) const {
  if (!service.WaitForLine(Process::Stream::kStdout, "Starting app:", kServingTimeout)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kServingTimeout;
  while (service.Running() && std::chrono::steady_clock::now() < deadline) {
    if (WaitForPort(port_, 100ms)) return true;
  }
  return false;
}

std::unique_ptr<Process> ServiceHome::Start(std::vector<std::string> flags, ServiceRun run) {
  std::unique_ptr<Process> service = Launch(std::move(flags), std::move(run));
  // EXPECT_TRUE, because gtest's ASSERT_TRUE cannot be used in a function that returns a value.
  EXPECT_TRUE(WaitServing(*service)) << "the service does not serve on port " << port_ << ": " << service->Stderr();
  return service;
}

std::optional<ExitStatus> StopService(Process& service) {
  service.Signal(SIGTERM);
  return service.WaitForExit(10s);
}

}  // namespace quork::testing
