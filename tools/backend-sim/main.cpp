// quork-backend-sim: serves the simulated backend on 127.0.0.1 until it gets
// SIGINT or SIGTERM.
//
//   quork-backend-sim --port N [--demo] [--seed FILE] [--tls] [--tls-ca-file FILE]
//                     [--ready-file FILE] [--token-lifetime SECONDS]
//
// The OAuth client secret it accepts is the build's (the service's) unless
// QUORK_SIM_CLIENT_SECRET is set; it is never printed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "app/build_settings.h"
#include "launch.h"

namespace {

constexpr const char* kUsage =
    "usage: quork-backend-sim --port N [--demo] [--seed FILE] [--tls] [--tls-ca-file FILE]\n"
    "                         [--ready-file FILE] [--token-lifetime SECONDS] [--client-id ID]\n";

// The exit codes are 2 for a bad command line, 1 when Launch fails and 0 after help or a normal
// stop.
int Usage(const std::string& problem) {
  std::cerr << "quork-backend-sim: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quork::sim::LaunchOptions options;
  options.client_secret = std::string(quork::build::ClientSecret());
  // An empty variable counts as unset, so the build's secret stays.
  if (const char* secret = std::getenv("QUORK_SIM_CLIENT_SECRET"); secret != nullptr && *secret != '\0') {
    options.client_secret = secret;
  }
  bool port_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    std::string name = arg, value;
    bool has_value = false;
    // Splits at the first '=', so --seed=a=b.json gives the name seed and the value a=b.json. With
    // the loop below that strips leading dashes, -port 8080, --port 8080 and --port=8080 mean the
    // same.
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    while (name.starts_with("-")) name.erase(0, 1);
    // Called only for flags that need a value; without an '=' it takes the next argument and moves
    // `i` past it.
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (name == "demo") {
      options.demo = true;
    } else if (name == "tls") {
      options.tls = true;
    } else if (name == "port" || name == "seed" || name == "tls-ca-file" || name == "ready-file" ||
               name == "token-lifetime" || name == "client-id") {
      if (!take()) return Usage("flag --" + name + " needs a value");
      if (name == "port" || name == "token-lifetime") {
        char* end = nullptr;
        long n = std::strtol(value.c_str(), &end, 10);
        // strtol leaves `end` at the first character it cannot use, so 80x is refused; an empty
        // value would otherwise pass as 0.
        if (value.empty() || *end != '\0' || n < 0 || (name == "port" && n > 65535)) {
          return Usage("invalid value for --" + name + ": " + value);
        }
        if (name == "port") {
          options.port = static_cast<int>(n);
          port_given = true;
        } else {
          options.token_lifetime = n;
        }
      } else if (name == "seed") {
        options.seed_file = value;
      } else if (name == "tls-ca-file") {
        options.ca_file = value;
      } else if (name == "ready-file") {
        options.ready_file = value;
      } else {
        options.client_id = value;
      }
    } else {
      return Usage("unknown flag " + arg);
    }
  }
  // Zero is a valid port, so a flag rather than the value tells whether one was given.
  if (!port_given) return Usage("--port is required (0 picks a free port)");

  // Signals are taken by one watcher thread; every other thread blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before Launch and the watcher: a new thread inherits the mask of its creator, and a
  // thread left without it could take the signal and end the process by the default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto launched = quork::sim::Launch(options, std::cout);
  if (!launched) {
    std::cerr << "quork-backend-sim: " << launched.error().text() << "\n";
    return 1;
  }
  quork::sim::Simulator& sim = **launched;
  std::thread watcher([&sim, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    sim.Stop();
  });
  sim.Run();
  // Wake the watcher if the server stopped on its own.
  pthread_kill(watcher.native_handle(), SIGTERM);
  // Joined before `launched` goes out of scope, because the watcher holds a reference to the
  // simulator.
  watcher.join();
  return 0;
}
