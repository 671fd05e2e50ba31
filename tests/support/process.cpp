/*
 * Starts child processes with posix_spawn and hands their output to tests through files in a
 * temporary folder, which are read again from the start on each request. Reap is the one place
 * that collects the end of a process; the status it stores tells the other methods to stop
 * signalling that pid. Waiting is polling against a steady-clock deadline. The port helpers let a
 * test choose a port for a server and then wait until the server accepts.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include "frame/path.h"
#include "support/files.h"

extern char** environ;

namespace quork::testing {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

using quork::testing::ReadFile;

// Leaves out text after the last line feed, which the process may still be writing: "a\nb" gives
// only "a".
std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> BuildEnv(const ProcessOptions& options) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    size_t eq = kv.find('=');
    // emplace keeps the first value when the inherited environment names a variable twice; entries
    // without "=" are dropped.
    if (eq != std::string_view::npos) all.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  // Removal comes before setting, so a name in both lists ends up with its value from options.env.
  for (const std::string& name : options.unset_env) all.erase(name);
  for (const auto& [k, v] : options.env) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::filesystem::path BuildDir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("STEWARD_BUILD_DIR"); dir != nullptr && *dir != '\0') return dir;
  return STEWARD_BUILD_DIR;
}

std::filesystem::path BuildProgram(std::string_view name) { return BuildDir() / name; }

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the system choose a free port, which getsockname then reads back. On failure the
  // function returns 0.
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a new socket, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

Process::Process(const std::filesystem::path& program, ProcessOptions options)
    : out_(dir_.path() / "stdout"), err_(dir_.path() / "stderr") {
  std::filesystem::path input_path = dir_.path() / "stdin";
  {
    std::ofstream(input_path, std::ios::binary) << options.input;
  }
  // Absolute, so that a changed working folder does not change which program runs.
  const std::filesystem::path exe = program.is_relative() && program.has_parent_path()
                                        ? std::filesystem::absolute(program)
                                        : program;
  std::vector<std::string> argv_text = {PathText(exe)};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, so it must not change between here and the spawn; the
  // same holds for env_text below.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = BuildEnv(options);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input comes from a file rather than a pipe, so large input cannot block the test and the
  // process meets end of file after the last byte.
  posix_spawn_file_actions_addopen(&actions, 0, options.input.empty() ? "/dev/null" : input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so the files above are opened before the
  // working folder changes.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which is what lets
  // the destructor kill the group through -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec. Clearing the mask and restoring the default
  // actions keeps the test runner's settings from changing how the child reacts to signals.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

Process::~Process() {
  // After reaping, the system may give the pid to another process, so nothing may be sent once
  // status_ is set.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
}

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

std::vector<std::string> Process::Lines(Stream stream) const {
  return CompleteLines(stream == Stream::kStdout ? Stdout() : Stderr());
}

// Every pass searches from the first captured line, so a line written before the call matches too,
// and repeating a call with the same needle can return the same line.
std::optional<std::string> Process::WaitForLine(Stream stream, std::string_view needle,
                                                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Look once more after the end, for the lines written last.
    bool ended = !Running();
    for (const std::string& line : Lines(stream)) {
      if (line.find(needle) != std::string::npos) return line;
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// waitpid yields the end of a child only once, so the result is kept in status_ and later calls
// answer from it.
bool Process::Reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  // With WNOHANG, 0 means the process is still running; an error also counts as not reaped.
  if (r != pid_) return false;
  ExitStatus st;
  if (WIFEXITED(raw)) {
    st.exited = true;
    st.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    st.signal = WTERMSIG(raw);
  }
  status_ = st;
  return true;
}

std::optional<ExitStatus> Process::WaitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    // A process that never started cannot be reaped, so this gives up at once instead of using up
    // the timeout.
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

bool Process::Running() { return pid_ > 0 && !Reap(false); }

RunResult RunToEnd(const std::filesystem::path& program, ProcessOptions options, std::chrono::milliseconds timeout) {
  Process p(program, std::move(options));
  RunResult result;
  std::optional<ExitStatus> st = p.WaitForExit(timeout);
  if (!st) {
    p.Signal(SIGKILL);
    // The second wait collects the killed process, so the status normally reports SIGKILL and the
    // output written until then is still returned.
    st = p.WaitForExit(std::chrono::seconds(10));
  }
  if (st) result.status = *st;
  result.out = p.Stdout();
  result.err = p.Stderr();
  return result;
}

long ProcStatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in(Utf8Path("/proc/" + std::to_string(pid) + "/status"));
  // The colon keeps a key from matching a longer name that begins with it. For "VmHWM:    1234
  // kB", stol skips the blanks and stops at the unit, giving 1234.
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace quork::testing
