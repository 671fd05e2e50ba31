// Real processes for end-to-end tests: start a program with arguments and
// extra environment, capture its standard output and error, wait for a line
// or for its end, send it signals. The process runs in its own process group;
// the destructor kills the group (SIGKILL) and reaps the process.
//
// Not thread-safe: one test thread drives one Process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace quork::testing {

// The build folder (STEWARD_BUILD_DIR of the environment, else the folder the
// tests were configured for) and a program in it.
std::filesystem::path BuildDir();
std::filesystem::path BuildProgram(std::string_view name);

// A loopback port that was free a moment ago (bound to port 0, then closed).
int FreeLoopbackPort();
// True once 127.0.0.1:port accepts a connection, false after `timeout`.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A value of /proc/<pid>/status in KiB (such as "VmHWM", the peak resident size); -1 when unknown.
long ProcStatusKiB(pid_t pid, std::string_view key);

struct ProcessOptions {
  std::vector<std::string> args;
  // Set (or replace) these variables; the rest of the environment is inherited.
  std::map<std::string, std::string> env;
  // Remove these variables from the inherited environment.
  std::vector<std::string> unset_env;
  // Bytes written to standard input (which is then closed); empty: /dev/null.
  std::string input;
  // The working folder of the process; empty: the caller's.
  std::filesystem::path cwd;
};

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` is valid
  int code = -1;
  int signal = 0;       // the signal that ended it, when !exited
};

class Process {
 public:
  enum class Stream { kStdout, kStderr };

  // Starts `program`. started() is false when it could not be executed.
  Process(const std::filesystem::path& program, ProcessOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Everything the process wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // The complete lines written so far (without their line feeds).
  std::vector<std::string> Lines(Stream stream) const;

  // Waits for a complete line containing `needle`; returns it, or nullopt
  // when the process ended or `timeout` passed first.
  std::optional<std::string> WaitForLine(Stream stream, std::string_view needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends a signal to the process (not its group).
  void Signal(int sig);
  // Waits for the end; nullopt when `timeout` passed first.
  std::optional<ExitStatus> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True while the process has not ended.
  bool Running();

 private:
  bool Reap(bool block);

  TempDir dir_;  // holds the captured output
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Runs a program to its end (killed after `timeout`) and returns its output.
struct RunResult {
  ExitStatus status;
  std::string out, err;
};
RunResult RunToEnd(const std::filesystem::path& program, ProcessOptions options = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace quork::testing
