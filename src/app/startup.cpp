#include "app/startup.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/runtime.h"
#include "app/signal_watcher.h"
#include "app/flags.h"
#include "frame/log.h"
#include "frame/path.h"
#include "server/recovery.h"
#include "server/request_context.h"

namespace quork::app {
namespace {

constexpr std::string_view kLevelList = "[panic fatal error warning info debug]";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The service's flags, writing into `f`; their usage listing is part of
// every command-line failure.
flags::FlagSet DefineFlags(Flags& f, std::string_view program, std::string_view default_api_url) {
  flags::FlagSet fs{std::string(program)};
  fs.Int("port", &f.port, 5000, "the port on which the service runs");
  fs.String("loglevel", &f.log_level, "warning", "Log level of the service.");
  fs.String("datafolder", &f.data_folder, "QuorkSteward", "Name of the folder containing local app data.");
  fs.Bool("encrypt", &f.encrypt_connection, true, "Flag if connection to UI should be encrypted.");
  fs.String("apiURL", &f.api_url, std::string(default_api_url), "URL of the backend Oqz communicates");
  return fs;
}

// A validation failure: the message, an empty line, the usage listing and a
// line feed; exit code 1.
std::unexpected<CommandLineFailure> Invalid(const flags::FlagSet& fs, std::string message) {
  return std::unexpected(CommandLineFailure{1, message + "\n\n" + fs.Usage() + "\n"});
}

bool KnownLevel(std::string_view level) {
  static constexpr std::string_view kLevels[] = {"panic", "fatal", "error", "warn", "warning", "info", "debug"};
  std::string lower = Lower(level);
  for (std::string_view l : kLevels) {
    if (lower == l) return true;
  }
  return false;
}

// The API URL as written, with a password in it shown as "xxxxx": the start
// line and the log never show a credential.
std::string WithoutPassword(const std::string& text, const URL& url) {
  if (!url.password) return text;
  std::string shown = RedactURLText(text);
  return shown != text ? shown : url.Redacted();
}

// ---- Steps 2 to 14 -------------------------------------------------------

void MakeRootContext(Runtime& rt) {  // 2
  rt.root.Set("build_date", rt.build.date);
  rt.root.Set("build_version", rt.build.version);
  rt.root.Set("client_id", std::string(kClientID));
}

void ConfigureLogging(Runtime& rt) {  // 3, 4, 5
  log::SetLevel(rt.flags.log_level);
  log::SetContextFields({"build_date", "build_version", "host", "client_id", "user_id", "team_id", "path", "method",
                         "user_agent", "uri"});
  log::SetLoggerFields({"source"});
  log::ExcludeServerName();
}

void ParseApiUrl(Runtime& rt) {  // 6, 7
  Result<URL> url = ParseURL(rt.flags.api_url);
  if (!url) log::Fatalf(&rt.root, "Cannot parse the api URL: {}", url.error());
  rt.api_url = *url;
  // Every log line carries this value: a password in the URL is not shown.
  rt.root.Set("host", url->Redacted());
  rt.switches = ProductionRule(*url, rt.build.production_api_host);
}

void TakeLock(Runtime& rt) {  // 8 to 12
  Result<std::filesystem::path> path = rt.env.DataFile(kLockFileName);
  if (!path) log::Fatalf(&rt.root, "Cannot create logfile folder: {}", path.error());
  Result<platform::LockFile> lock = platform::LockFile::New(*path);
  if (!lock) {
    // A relative data folder was made in the working folder a moment ago;
    // do not leave it there.
    rt.env.RemoveDataFolderIfCreatedAndEmpty();
    log::Fatalf(&rt.root, "Cannot init lock: {}", lock.error());
  }
  if (Status taken = lock->TryLock(); !taken) log::Fatalf(&rt.root, "Cannot get lock: {}", taken.error());
  rt.lock = *lock;

  StartSignalWatcher([&rt](int) {
    if (Status released = rt.lock->Unlock(); !released) {
      log::Fatalf(&rt.root, "Cannot release lock: {}", released.error());
    }
    std::fflush(nullptr);
    std::_Exit(0);
  });
  log::Infof(&rt.root, "generated lock file at: {}", PathText(*path));
}

void CreateAuthentication(Runtime& rt) {  // 13
  rt.service_config.api_config.host = rt.flags.api_url;
  rt.service_config.api_config.timeout_seconds = 30;
  // The backend defaults of the environment: the host of the audit call and of clients without one,
  // the stall limit of the streamed calls' own connections, the transport of every generated client.
  rt.service_config.api_config.default_host = rt.env.Backend().host;
  rt.service_config.api_config.stall_limit = rt.env.Backend().stall_limit;
  rt.service_config.api_config.default_client = &rt.env.DefaultClient();
  rt.service_config.client_id = std::string(kClientID);
  rt.service_config.client_secret = rt.build.client_secret;
  rt.auth = std::make_shared<session::Service>(rt.env, std::make_unique<session::MemoryStorageProvider>(),
                                               rt.service_config.client_id, rt.service_config.client_secret,
                                               rt.service_config.api_config.host);
}

void BuildRouter(Runtime& rt) {  // 14
  rt.router.SetRequestLog([&env = rt.env](std::string_view line) { env.WriteStandardOutput(line); });
  rt.router.Use(http::Recovery());
  rt.session_group = &rt.router.Group("/session");
  rt.session_group->Use(http::TransferContext(rt.root));
  rt.session_group->Use(http::Populate(rt.auth));
  rt.root_group = &rt.router.Group("/");
  rt.root_group->Use(http::TransferContext(rt.root));
  rt.root_group->Use(http::Populate(rt.auth));
}

void PrintStartLine(Runtime& rt) {  // 19
  std::string line = fmt::format(
      "Starting app: BuildVersion: {} -- BuildDate: {} -- APIURL: {} -- CrashEndpointEnabled: {} -- "
      "AllowSkipEncryption: {}\n",
      rt.build.version, rt.build.date, WithoutPassword(rt.flags.api_url, rt.api_url),
      rt.switches.crash_endpoint_enabled, rt.switches.allow_skip_encryption);
  rt.env.WriteStandardOutput(line);
}

Status Listen(Runtime& rt, bool check_only) {
  if (rt.flags.port < 0 || rt.flags.port > 65535) {
    return std::unexpected(Error(fmt::format("listen tcp: address {}: invalid port", rt.flags.port)));
  }
  const std::string host(kListenHost);
  const int port = static_cast<int>(rt.flags.port);
  return check_only ? http::Router::CheckPort(host, port) : rt.router.ListenAndServe(host, port);
}

// Step 20 tried ahead, right after the lock: a port that cannot be had ends
// the start before step 15 publishes the service's key, so a failed start
// leaves the credential store as it found it (a running service on that port
// keeps its key and its UI). The port itself opens at step 20 as before, and
// what such a start prints stays as it was: the start line, then the failure.
void CheckPort(Runtime& rt) {
  if (Status free = Listen(rt, /*check_only=*/true); !free) {
    PrintStartLine(rt);
    log::Fatalf(&rt.root, "Cannot run HTTP server: {}", free.error());
  }
}

[[noreturn]] void Serve(Runtime& rt) {  // 20
  Status served = Listen(rt, /*check_only=*/false);
  log::Fatalf(&rt.root, "Cannot run HTTP server: {}", served ? Error("server stopped") : served.error());
}

}  // namespace

void MountRoutes(Runtime& rt) {  // 13 to 18
  CreateAuthentication(rt);
  BuildRouter(rt);
  MountChannelSecurity(rt);
  MountConfiguration(rt);
  StartErrorReporting(rt);
  MountComponents(rt);
}

std::expected<Flags, CommandLineFailure> ParseCommandLine(const std::vector<std::string>& args,
                                                          std::string_view program,
                                                          std::string_view default_api_url) {
  Flags f;
  flags::FlagSet fs = DefineFlags(f, program, default_api_url);
  auto parsed = fs.Parse(args);
  if (!parsed) {
    std::string text = parsed.error().help ? "" : parsed.error().message + "\n";
    return std::unexpected(CommandLineFailure{2, text + fs.Usage()});
  }
  if (f.port == 0) return Invalid(fs, fmt::format("Port \"{}\" is invalid.", f.port));
  if (!KnownLevel(f.log_level)) {
    return Invalid(fs,
                   fmt::format("Log level \"{}\" is invalid. Available log levels: {}.", f.log_level, kLevelList));
  }
  if (f.data_folder.empty()) return Invalid(fs, fmt::format("Data folder \"{}\" is invalid.", f.data_folder));
  return f;
}

std::expected<void, CommandLineFailure> ApplyDataFolder(const Flags& flags, ProcessEnv& env,
                                                        std::string_view program, std::string_view default_api_url) {
  env.SetDataFolder(flags.data_folder);
  if (!env.DataFile(flags.data_folder)) {
    Flags unused;
    return Invalid(DefineFlags(unused, program, default_api_url),
                   fmt::format("Data folder \"{}\" is invalid.", flags.data_folder));
  }
  return {};
}

Switches ProductionRule(const URL& api_url, std::string_view production_api_host) {
  Switches s;
  if (api_url.host == production_api_host) {
    s.crash_endpoint_enabled = false;
    s.allow_skip_encryption = false;
  }
  return s;
}

int Run(const std::vector<std::string>& argv, const BuildValues& build, const TestHooks& hooks) {
  std::string program = argv.empty() ? "quork-steward" : argv[0];
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const std::string default_api_url = "https://" + build.production_api_host;
  auto fail = [](const CommandLineFailure& failure) {
    std::fwrite(failure.message.data(), 1, failure.message.size(), stderr);
    std::fflush(stderr);
    return failure.exit_code;
  };
  auto flags = ParseCommandLine(args, program, default_api_url);
  if (!flags) return fail(flags.error());

  // Lives until the process ends; request threads and the signal watcher use it.
  auto runtime = std::make_unique<Runtime>();
  if (auto applied = ApplyDataFolder(*flags, runtime->env, program, default_api_url); !applied) {
    return fail(applied.error());
  }
  Runtime& rt = *runtime.release();
  rt.build = build;
  rt.flags = *flags;
  rt.env.SetBackend({.host = flags->api_url, .stall_limit = std::chrono::seconds(build.stall_seconds)});
  MakeRootContext(rt);
  ConfigureLogging(rt);
  ParseApiUrl(rt);
  TakeLock(rt);
  CheckPort(rt);
  MountRoutes(rt);
  if (hooks.extra_routes) hooks.extra_routes(*rt.root_group);
  PrintStartLine(rt);
  Serve(rt);
}

}  // namespace quork::app
