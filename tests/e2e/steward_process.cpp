/*
 * Runs child programs with posix_spawn, their standard streams redirected to files, either to
 * completion in one call or as a background service owned by an object. Both ways share one spawn
 * helper and one translation of the wait status into a number. For the service, the constructor
 * settles the port and starts the process, WaitReady polls until something listens there, and
 * Stop, also called by the destructor, ends and reaps it. A non-negative pid_ marks a child not
 * yet reaped; whoever reaps it stores the exit code and resets pid_, so later calls can still
 * return the code.
 */
#include "e2e/steward_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace quork::e2e {
namespace {

using quork::testing::ReadFile;

// Going through a map leaves one entry per name, so an override replaces the inherited value
// instead of standing beside it.
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives the name A and the value b=c.
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

pid_t Spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::filesystem::path& in,
            const std::filesystem::path& out, const std::filesystem::path& err) {
  std::vector<std::string> argv_s = {program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must therefore be complete before this loop and
  // outlive the spawn call; env_s below follows the same rule.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = MergedEnv(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Without an input file the child reads end-of-file at once and does not share the test's own
  // standard input.
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not search PATH.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
  return pid;
}

// Death by a signal maps to 128 plus its number, as in shells: SIGKILL (9) gives 137.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::filesystem::path BuildDir() {
  const char* dir = std::getenv("STEWARD_BUILD_DIR");
  // An empty variable counts as unset and falls back to the compiled-in macro.
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path(STEWARD_BUILD_DIR);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

ProcessResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input) {
  testing::TempDir tmp;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(tmp.path() / "in", std::ios::binary) << input;
  pid_t pid = Spawn(program, args, env, tmp.path() / "in", tmp.path() / "out", tmp.path() / "err");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {ExitCodeOf(status), ReadFile(tmp.path() / "out"), ReadFile(tmp.path() / "err")};
}

StewardProcess::StewardProcess(const std::filesystem::path& home, std::vector<std::string> flags, int port)
    : home_(home), port_(port != 0 ? port : FreePort()) {
  std::filesystem::create_directories(home_ / "appdata");
  // The counter is shared by all instances, so a restart in the same home gets new file names and
  // does not truncate the earlier run's output.
  static std::atomic<int> runs{0};
  const int run = runs++;
  out_ = home_ / ("steward-" + std::to_string(run) + ".out");
  err_ = home_ / ("steward-" + std::to_string(run) + ".err");
  std::vector<std::string> args = {"-port", std::to_string(port_)};
  args.insert(args.end(), flags.begin(), flags.end());
  pid_ = Spawn(BuildDir() / "quork-steward", args, Env(), {}, out_, err_);
}

StewardProcess::~StewardProcess() { Stop(); }

std::map<std::string, std::string> StewardProcess::Env() const {
  return {{"APPDATA", (home_ / "appdata").string()},
          {"QUORK_CREDENTIALS_DIR", credentials_dir().string()},
          {"QUORK_STEWARD_PORT", std::to_string(port_)}};
}

bool StewardProcess::WaitReady() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before each connection attempt, so a child that dies at startup is noticed without
    // waiting for the deadline.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = ExitCodeOf(status);
      pid_ = -1;
      return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The deadline passed with the child still running; pid_ stays set, so Stop can still end it.
  return false;
}

int StewardProcess::Stop() {
  if (pid_ < 0) return exit_code_;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 250 polls of 20 ms give the child about five seconds to end by itself before SIGKILL.
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_code_ = ExitCodeOf(status);
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  exit_code_ = ExitCodeOf(status);
  return exit_code_;
}

std::string StewardProcess::Stderr() const { return ReadFile(err_); }
std::string StewardProcess::Stdout() const { return ReadFile(out_); }

}  // namespace quork::e2e
