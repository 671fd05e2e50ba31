// A simulator and a service as real processes, for end-to-end tests:
// build/quork-backend-sim on a free loopback port (its port read from its
// ready file), and build/quork-steward on another free port pointed at it with
// -apiURL, each with a temporary home (APPDATA, credential store, captured
// output). The destructor stops both and removes the home.
//
//   quork::testing::SimAndService env({.demo = true});
//   ASSERT_TRUE(env.ok()) << env.error();
//   env.sim().Organisation(...);  env.RunAdmin({"teams"});  env.sim().Requests("/auth/token");
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/sim_client.h"
#include "support/temp_dir.h"

namespace quork::testing {

struct SimAndServiceOptions {
  bool demo = false;           // the simulator starts with the demo organisation
  bool tls = false;            // the simulator serves HTTPS; the service trusts its authority (SSL_CERT_FILE)
  bool start_service = true;   // false: only the simulator
  std::string seed_file;       // loaded by the simulator at start
  std::vector<std::string> sim_args;      // more simulator flags
  std::vector<std::string> service_args;  // more service flags (after -port, -apiURL, -loglevel)
  std::map<std::string, std::string> service_env;  // more service environment
  std::string loglevel = "debug";
  std::string service_program = "quork-steward";  // a program of the build folder (another build-settings link)
  std::string api_userinfo;    // "user:password" put into the service's -apiURL (empty: none)
  // Runs the service as <wrapper...> <program> <args...> (a shell that sets a limit first, say).
  std::vector<std::string> service_wrapper;
};

class SimAndService {
 public:
  explicit SimAndService(SimAndServiceOptions options = {});
  ~SimAndService();
  SimAndService(const SimAndService&) = delete;
  SimAndService& operator=(const SimAndService&) = delete;

  // False when a process did not come up; error() says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  SimClient& sim() { return *client_; }
  // http(s)://127.0.0.1:<port> of the simulator: the service's -apiURL.
  const std::string& api_url() const { return api_url_; }
  int sim_port() const { return sim_port_; }
  int service_port() const { return service_port_; }
  // The test authority's certificate (with tls), else empty.
  const std::string& ca_file() const { return ca_file_; }
  // The simulator's ready file: url, port, ca_file, and demo {username,
  // password, passphrase, user_id, team_id, members}.
  const nlohmann::json& ready() const { return ready_; }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path appdata() const { return home() / "appdata"; }
  std::filesystem::path credentials_dir() const { return home() / "credentials"; }
  // The environment the service runs with; quork-admin needs the same
  // credential store (QUORK_CREDENTIALS_DIR) to find the service's key.
  std::map<std::string, std::string> ServiceEnv() const;
  // quork-admin's: the service's, and QUORK_STEWARD_PORT of the service.
  std::map<std::string, std::string> AdminEnv() const;
  // quork-admin `args` against the service, `input` on its standard input.
  ProcessOptions AdminOptions(std::vector<std::string> args, std::string input = "") const;
  // Runs quork-admin so to its end (killed after `timeout`).
  RunResult RunAdmin(std::vector<std::string> args, std::string input = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  Process& sim_process() { return *sim_; }
  Process* service_process() { return service_.get(); }
  std::string ServiceStdout() const;
  std::string ServiceStderr() const;
  // A test failure for each of `secrets` that stands in the service's standard output or error.
  void ExpectNotWritten(const std::vector<std::string>& secrets) const;

  // Stops the service (SIGTERM); returns how it ended.
  std::optional<ExitStatus> StopService();
  // Starts the service again with the same home, on a fresh port.
  bool StartService();
  // Whether the credential store of this home holds a key (the service publishes its own there).
  bool KeyPublished() const;

 private:
  bool StartSimulator();

  SimAndServiceOptions options_;
  TempDir home_;
  std::string error_;
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Process> service_;
  std::unique_ptr<SimClient> client_;
  nlohmann::json ready_;
  std::string api_url_;
  std::string ca_file_;
  int sim_port_ = 0;
  int service_port_ = 0;
};

}  // namespace quork::testing
