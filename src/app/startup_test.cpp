/*
 * Checks the steps of start-up that can run without a server: parsing the command line, making the
 * data folder, and the rule for the production host. The command-line tests share a fixture that
 * points APPDATA at a temporary folder, so folders are looked for and made there. Failure texts
 * are compared whole, message and usage listing together, so a change to either wording shows up
 * here.
 */
#include "app/startup.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/process_env.h"
#include "support/temp_dir.h"

namespace quork::app {
namespace {

// The listing is matched byte for byte, tabs included. Its program name and default URL are the
// ones the tests pass in, so they have to change together with the calls below.
constexpr std::string_view kUsage =
    "Usage of quork-steward:\n"
    "  -apiURL string\n"
    "    \tURL of the backend Oqz communicates (default \"https://api.prod.example\")\n"
    "  -datafolder string\n"
    "    \tName of the folder containing local app data. (default \"QuorkSteward\")\n"
    "  -encrypt\n"
    "    \tFlag if connection to UI should be encrypted. (default true)\n"
    "  -loglevel string\n"
    "    \tLog level of the service. (default \"warning\")\n"
    "  -port int\n"
    "    \tthe port on which the service runs (default 5000)\n";

class CommandLineTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so it is set before each test and removed
  // afterwards to keep it from reaching later ones.
  void SetUp() override { setenv("APPDATA", appdata_.str().c_str(), 1); }
  void TearDown() override { unsetenv("APPDATA"); }
  auto Parse(std::vector<std::string> args) {
    return ParseCommandLine(args, "quork-steward", "https://api.prod.example");
  }
  testing::TempDir appdata_;
};

TEST_F(CommandLineTest, ValidCommandLines) {
  auto f = Parse({"-port", "6001", "-loglevel", "WARN", "-datafolder", "Other", "-encrypt=false", "-apiURL",
                  "http://127.0.0.1:9"});
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->port, 6001);
  // The level is accepted in upper case and handed back as typed, not turned into lower case.
  EXPECT_EQ(f->log_level, "WARN");
  EXPECT_EQ(f->data_folder, "Other");
  EXPECT_FALSE(f->encrypt_connection);
  EXPECT_EQ(f->api_url, "http://127.0.0.1:9");
  // Parsing changes nothing; start-up makes the folder (ApplyDataFolder).
  EXPECT_FALSE(std::filesystem::exists(appdata_.path() / "Other"));

  auto d = Parse({"-port", "70000"});  // fails later, when listening
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 70000);
  EXPECT_EQ(d->log_level, "warning");
  EXPECT_TRUE(d->encrypt_connection);
  // This default comes from the caller's argument; the field in Flags has no default of its own.
  EXPECT_EQ(d->api_url, "https://api.prod.example");
}

TEST_F(CommandLineTest, FailuresAndTheirExitCodes) {
  std::ofstream(appdata_.path() / "blocker") << "x";
  // The second case has two bad values and expects only the port's message, because the port is
  // validated before the log level.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;  // followed by the usage listing
  } cases[] = {
      {{"-port", "0"}, 1, "Port \"0\" is invalid.\n\n"},
      {{"-port", "0", "-loglevel", "nope"}, 1, "Port \"0\" is invalid.\n\n"},
      {{"-loglevel", "verbose"}, 1,
       "Log level \"verbose\" is invalid. Available log levels: [panic fatal error warning info debug].\n\n"},
      {{"-datafolder", ""}, 1, "Data folder \"\" is invalid.\n\n"},
      {{"-port", "x"}, 2, "invalid value \"x\" for flag -port: parse error\n"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose\n"},
      {{"-help"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto f = Parse(c.args);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().exit_code, c.code);
    // Validation failures (code 1) end with one more line feed after the listing, parser failures
    // (code 2) do not. For "-help" the message is empty, so the expected text is the listing
    // alone.
    std::string want = c.message + std::string(kUsage) + (c.code == 1 ? "\n" : "");
    EXPECT_EQ(f.error().message, want);
  }
}

// The data folder is set in the environment and made; one that cannot be
// made fails as a validation does, and leaves nothing behind.
TEST_F(CommandLineTest, ApplyDataFolderMakesTheFolder) {
  // A regular file stands where "blocker/inside" needs a parent folder, which makes creating that
  // folder fail.
  std::ofstream(appdata_.path() / "blocker") << "x";
  struct Case {
    std::string folder;
    std::string message;  // empty: applied; else followed by the usage listing and a line feed
  } cases[] = {
      {"Other", ""},
      {"a/b", ""},
      {"blocker/inside", "Data folder \"blocker/inside\" is invalid.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // Parsing succeeds for the failing case too: the obstacle on disk only matters once the folder
    // is made.
    auto f = Parse({"-datafolder", c.folder});
    ASSERT_TRUE(f) << f.error().message;
    ProcessEnv env;
    auto applied = ApplyDataFolder(*f, env, "quork-steward", "https://api.prod.example");
    // Checked before the outcome is looked at, since the environment holds the new folder even
    // when making it fails.
    EXPECT_EQ(env.DataFolder(), appdata_.path() / c.folder);
    if (c.message.empty()) {
      ASSERT_TRUE(applied) << applied.error().message;
      EXPECT_TRUE(std::filesystem::is_directory(appdata_.path() / c.folder));
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().exit_code, 1);
    EXPECT_EQ(applied.error().message, c.message + std::string(kUsage) + "\n");
  }
}

TEST(ProductionRuleTest, HostComparedByteForByte) {
  struct Case {
    std::string url;
    bool production;
  } cases[] = {
      {"https://api.prod.example", true},     {"https://api.prod.example/v1", true},
      {"http://api.prod.example", true},      {"https://api.prod.example:443", false},
      {"https://API.prod.example", false},    {"https://api.prod.example.evil", false},
      {"http://127.0.0.1:9", false},
  };
  for (const Case& c : cases) {
    auto url = ParseURL(c.url);
    ASSERT_TRUE(url);
    // Scheme and path play no part, but the port's spelling does: with ":443" written out the host
    // no longer equals "api.prod.example", so both switches stay on.
    Switches s = ProductionRule(*url, "api.prod.example");
    EXPECT_EQ(s.crash_endpoint_enabled, !c.production) << c.url;
    EXPECT_EQ(s.allow_skip_encryption, !c.production) << c.url;
  }
}

}  // namespace
}  // namespace quork::app
