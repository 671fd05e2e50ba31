// The README's quick start, run as written against the set-up of `make run`
// (scripts/run-demo: the simulator's demo organisation and the service). The
// commands are read from the README itself, so the two cannot drift apart.
//
// The only change to the commands: "build/" becomes the folder of the build
// under test, so the sanitizer build runs its own programs. HOME is a fresh
// folder, so the data folder, the credential store and the export land there.

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace quork::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "<!-- quick start:";

std::string SourceDir() {
  const char* dir = std::getenv("STEWARD_SOURCE_DIR");
  return dir != nullptr ? dir : STEWARD_SOURCE_DIR;
}

// The commands of the first ```sh block after the marker: continued lines
// joined, blank lines dropped.
std::vector<std::string> QuickStartCommands() {
  std::string readme = quork::testing::ReadFile(fs::path(SourceDir()) / "README.md");
  size_t marker = readme.find(kMarker);
  if (marker == std::string::npos) return {};
  size_t open = readme.find("```sh\n", marker);
  if (open == std::string::npos) return {};
  size_t start = open + 6;
  size_t close = readme.find("\n```", start);
  std::istringstream block(readme.substr(start, close - start));
  std::vector<std::string> commands;
  std::string line, pending;
  while (std::getline(block, line)) {
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    pending += line;
    if (pending.find_first_not_of(" \t") != std::string::npos) commands.push_back(pending);
    pending.clear();
  }
  return commands;
}

TEST(QuickStartTest, ReadmeCommandsWorkAgainstTheDemo) {
  std::vector<std::string> commands = QuickStartCommands();
  ASSERT_GE(commands.size(), 4u) << "no quick-start block after \"" << kMarker << "\" in README.md";

  TempDir home;
  const int port = FreeLoopbackPort();
  const int sim_port = FreeLoopbackPort();
  ProcessOptions env;
  env.env = {{"HOME", home.path().string()},
             {"TMPDIR", home.path().string()},
             {"QUORK_STEWARD_PORT", std::to_string(port)},
             {"QUORK_SIM_PORT", std::to_string(sim_port)}};
  env.unset_env = {"APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "QUORK_CREDENTIALS_DIR"};
  env.cwd = SourceDir();

  ProcessOptions demo_options = env;
  demo_options.args = {BuildDir().string()};
  Process demo(fs::path(SourceDir()) / "scripts" / "run-demo", demo_options);
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.WaitForLine(Process::Stream::kStdout, "Starting app:", std::chrono::seconds(60)))
      << demo.Stdout() << demo.Stderr();
  ASSERT_TRUE(WaitForPort(port));

  const std::regex build_prefix(R"((^|[\s|;&(])build/)");
  const std::string build_dir = BuildDir().string() + "/";
  std::string transcript;
  for (const std::string& written : commands) {
    std::string command = std::regex_replace(written, build_prefix, "$1" + build_dir);
    ProcessOptions run = env;
    run.args = {"-c", "set -eo pipefail; " + command};
    RunResult r = RunToEnd("/bin/bash", run, std::chrono::seconds(120));
    transcript += "$ " + written + "\n" + r.out + r.err;
    ASSERT_TRUE(r.status.exited && r.status.code == 0)
        << "quick-start command failed (exit " << r.status.code << "):\n" << transcript;
  }

  // What the quick start promises: the team's members were listed, and the
  // export holds transcripts and decrypted attachments.
  EXPECT_NE(transcript.find("uid:quork-demo-ben"), std::string::npos) << transcript;
  const fs::path exports = home.path() / "quork-demo-export";
  size_t transcripts = 0, attachments = 0;
  if (fs::exists(exports)) {
    for (const auto& entry : fs::recursive_directory_iterator(exports)) {
      if (!entry.is_regular_file()) continue;
      (entry.path().filename() == "messages.txt" ? transcripts : attachments)++;
    }
  }
  EXPECT_GT(transcripts, 0u) << transcript;
  EXPECT_GT(attachments, 0u) << transcript;

  demo.Signal(SIGTERM);
  EXPECT_TRUE(demo.WaitForExit(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace quork::testing
