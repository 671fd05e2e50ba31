// Start-up of the service, in its fixed order:
//   1 command line and validation      11 signal watcher
//   2 root context                     12 "generated lock file at" line
//   3 log level                        13 ServiceConfig, authentication service
//   4 logger fields                    14 router, groups, their first middleware
//   5 server name left out of reports  15 channel security          (wiring.cpp)
//   6 API URL                          16 configuration             (wiring.cpp)
//   7 production rule                  17 error reporting           (wiring.cpp)
//   8 data folder                      18 components and routes     (wiring.cpp)
//   9 lock file prepared               19 start line on standard output
//  10 lock taken                       20 serving on 127.0.0.1:<port>
// Fatal steps log at fatal level and end the process with exit code 1;
// command-line failures exit with 1 (validation) or 2 (the parser's own).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"
#include "frame/url.h"

namespace quork::app {

class ProcessEnv;  // process_env.h

inline constexpr std::string_view kClientID = "QuorkWorkStewardProduction1.0";
inline constexpr std::string_view kLockFileName = "Oqz-background-service.lock";
inline constexpr std::string_view kListenHost = "127.0.0.1";

// The settings of the build the program was made with.
struct BuildValues {
  std::string version;               // 40 hexadecimal digits
  std::string date;                  // YYYY-MM-DD_hh:mm:ssAM or PM
  std::string production_api_host;   // host[:port]
  std::string client_secret;         // never printed or logged
  std::string sentry_dsn;            // never printed or logged
  int stall_seconds = 30;            // a backend answer that sends nothing this long fails
};

// The validated command line.
struct Flags {
  int64_t port = 5000;
  std::string log_level = "warning";
  std::string data_folder = "QuorkSteward";
  bool encrypt_connection = true;
  std::string api_url;
};

// What happened to the command line: the flags, or the exit code with the
// text already written for standard error.
struct CommandLineFailure {
  int exit_code;
  std::string message;  // for standard error, complete with its line feeds
};

// Step 1: parses `args` (without the program name) and validates port, log
// level and the data folder's name, in that order. Changes nothing: start-up
// applies what it returns. `program` names the program in the usage listing.
std::expected<Flags, CommandLineFailure> ParseCommandLine(const std::vector<std::string>& args,
                                                          std::string_view program,
                                                          std::string_view default_api_url);

// Step 1, its last check: sets the data folder of `flags` in `env` and
// creates it; a folder that cannot be made fails as a validation does
// ("Data folder \"<name>\" is invalid.", the usage listing, exit code 1).
std::expected<void, CommandLineFailure> ApplyDataFolder(const Flags& flags, ProcessEnv& env,
                                                        std::string_view program, std::string_view default_api_url);

// Step 7: on the production API host (host and port exactly as written,
// compared byte for byte) the crash endpoint is off and channel security
// cannot be switched off.
struct Switches {
  bool crash_endpoint_enabled = true;
  bool allow_skip_encryption = true;
};
Switches ProductionRule(const URL& api_url, std::string_view production_api_host);

// For test builds of the program: routes mounted on the "/" group after all
// of the service's own (before the start line).
struct TestHooks {
  std::function<void(http::RouteGroup& root)> extra_routes;
};

// Runs start-up and serves; returns only with the exit code of a command-line
// failure. Every other end of the process is an exit: fatal errors (1), a
// stop signal (0), the crash endpoint (1).
int Run(const std::vector<std::string>& argv, const BuildValues& build, const TestHooks& hooks = {});

}  // namespace quork::app
