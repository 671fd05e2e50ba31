// The service alone, without a simulator, as real processes for end-to-end
// tests: a temporary home (appdata/ for APPDATA, credentials/ for the
// credential store) that the runs of build/quork-steward (or a program built
// like it) share, each on a loopback port. A run is a Process: the test reads
// its output, signals it, and ends it by dropping it.
//
//   quork::testing::ServiceHome home;
//   std::unique_ptr<quork::testing::Process> service = home.Start({"-apiURL", "http://127.0.0.1:9"});
//   UiSession ui;  ASSERT_TRUE(ui.Connect(UiSession::ClientOptions(home)));
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quork::testing {

struct ServiceRun {
  std::string program = "quork-steward";  // a program of the build folder
  int port = 0;                           // 0: a free one
};

class ServiceHome {
 public:
  ServiceHome();

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path appdata() const { return path() / "appdata"; }
  std::filesystem::path credentials_dir() const { return path() / "credentials"; }
  // The port of the last start.
  int port() const { return port_; }

  // The service's environment: APPDATA and QUORK_CREDENTIALS_DIR of the home.
  std::map<std::string, std::string> Env() const;
  // quork-admin's: the same, and QUORK_STEWARD_PORT of the last start.
  std::map<std::string, std::string> AdminEnv() const;

  // Starts the program with -port <port> and `flags`, without waiting.
  std::unique_ptr<Process> Launch(std::vector<std::string> flags, ServiceRun run = {});
  // Waits until `service` has written its start line and serves on port();
  // false when it ended first or did not within a minute.
  bool WaitServing(Process& service) const;
  // Launch and WaitServing; a test failure (with the standard error) when it
  // does not serve.
  std::unique_ptr<Process> Start(std::vector<std::string> flags, ServiceRun run = {});

 private:
  TempDir dir_;
  int port_ = 0;
};

// Ends a service with SIGTERM and waits for it (ten seconds at the most).
std::optional<ExitStatus> StopService(Process& service);

}  // namespace quork::testing
