// Starts build/quork-steward (or quork-admin) as a real process for the
// channel's end-to-end tests: its own APPDATA and credential directory, a
// free loopback port, standard output and error captured in files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quork::e2e {

std::filesystem::path BuildDir();
// A port that was free a moment ago.
int FreePort();

struct ProcessResult {
  int exit_code = -1;
  std::string out, err;
};

// Runs a program to its end. `env` entries override the environment.
ProcessResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input = "");

class StewardProcess {
 public:
  // `home` holds appdata/ and credentials/; the same home can be reused by a
  // restart. Extra flags are appended after -port. `port` 0 picks a free one.
  StewardProcess(const std::filesystem::path& home, std::vector<std::string> flags = {}, int port = 0);
  ~StewardProcess();
  StewardProcess(const StewardProcess&) = delete;
  StewardProcess& operator=(const StewardProcess&) = delete;

  // Waits until the port accepts connections; false when the process ended first.
  bool WaitReady();
  // Ends the process with SIGTERM (and SIGKILL after a while); returns its exit code.
  int Stop();

  int port() const { return port_; }
  std::filesystem::path credentials_dir() const { return home_ / "credentials"; }
  std::map<std::string, std::string> Env() const;
  std::string Stderr() const;
  std::string Stdout() const;

 private:
  std::filesystem::path home_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::filesystem::path out_, err_;
};

}  // namespace quork::e2e
