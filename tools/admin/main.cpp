// quork-admin: a command-line client that plays the management UI's side of
// the channel. See --help.
#include <algorithm>
#include <iterator>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "admin/commands.h"
#include "admin/help_text.h"
#include "admin/terminal.h"
#include "admin/text_input.h"
#include "frame/system.h"

namespace quork::admin {
namespace {

// PrintHelp writes this first, then the command list, then kOptions and kTail. It opens right
// after the bracket so that the help starts with "Usage", while the other two begin with a line
// break that makes the blank line between sections.
constexpr std::string_view kIntro =
    R"(Usage: quork-admin [--port N] [--datafolder NAME] [--json] [--pretty] [--plain] [--quiet] COMMAND [ARGS...]

Drives a running quork-steward as the management UI does: reads the service's public key from the
credential store, registers a UI key, signs and encrypts each request and decrypts the answer.
On a terminal answers are printed for people: lists as tables, records as labelled lines, times in
local time. Otherwise (pipes, scripts) and with --json they are printed as the service's JSON,
exactly as it answered. Errors go to standard error as one sentence.
)";

constexpr std::string_view kOptions = R"(
Options:
  --port N     port of the service on 127.0.0.1 (default: $QUORK_STEWARD_PORT, else 5000)
  --datafolder NAME
               the -datafolder the service was started with, when not the default QuorkSteward
               (default: $QUORK_STEWARD_DATAFOLDER): each data folder's service publishes its key
               under an entry of its own
  --json       print the service's JSON answer as it is, also on a terminal
  --json FIELD,FIELD
               members, audit and exports: a JSON list of the entries with those fields only
               (a wrong name lists the valid ones)
  --jq EXPR    run the jq program EXPR over the JSON answer (over the list of entries for
               members, audit and exports) and print its outputs, strings bare: --jq '.[].email'
               (the jq library is built in; no jq program is needed)
  --pretty     print the JSON answer indented
  -q, --quiet  nothing on standard error but errors: no warnings, progress or notes
  --version    the build's version and date
  --plain      for a service started with -encrypt=false on a non-production API URL:
               requests go unsigned and in plain JSON, and nothing is registered
  -h, --help   this text; "quork-admin help COMMAND" describes one command

  A hyphenated command may be given as two words: "team get" is "team-get".
  "members" and "audit" also take --format table|json|csv|jsonl.
)";

// PrintHelp replaces the @KEYSTORE@ marker with the system's wording, and its replace call throws
// if the marker is gone. SystemEnvironmentText is appended directly after the last line, so
// "Environment:" has to remain the last section.
constexpr std::string_view kTail = R"(
Registration:
  The service accepts one UI key at a time: registering replaces the key of any UI registered
  before, including the management UI's, which must then register again. quork-admin keeps its
  key pair between invocations @KEYSTORE@ and reuses it while the service runs. It registers a fresh
  key by itself when the service has restarted (its key changes at every start) or when another
  UI has registered since; "quork-admin register" does so at once.

Exit codes:
   0  success (2xx)
   1  no usable answer: the service is not running, its key is missing, the answer did not open
   2  bad command line (also: an argument the service would refuse, checked here)
   3  status: nobody is logged in
   4  another 4xx answer (403 forbidden, 404 not found, ...)
   5  another 5xx answer, or an unexpected status
  40  400 bad request
  41  401 not logged in, a wrong password or passphrase (the sentence says which)
  54  504 the backend is unreachable
 130  an export cancelled with Ctrl-C (its folder removed by the service)

Environment:
  QUORK_STEWARD_PORT     default port
  QUORK_STEWARD_DATAFOLDER  default --datafolder
  NO_COLOR, TERM=dumb    no control sequences: export progress as plain lines
)";

void PrintHelp(std::ostream& os, const std::vector<Command>& commands) {
  os << kIntro << "\nCommands:\n";
  for (const auto& c : commands) {
    std::string head = c.name + (c.usage.empty() ? "" : " " + c.usage);
    // The summary starts after 31 characters: two blanks, a field of 28 and one blank. "help
    // [COMMAND]" has 14 characters and is padded by 14; a head of 29 or more would push its
    // summary out of the column.
    if (head.size() <= 28) {
      os << fmt::format("  {:<28} {}\n", head, c.summary);
    } else {  // a long usage gets its own line
      os << fmt::format("  {}\n  {:<28} {}\n", head, "", c.summary);
    }
  }
  os << fmt::format("  {:<28} {}\n", "help [COMMAND]", "this text, or the description of one command");
  std::string tail(kTail);
  const size_t at = tail.find("@KEYSTORE@");
  tail.replace(at, std::string_view("@KEYSTORE@").size(), KeyPairStoreText());
  os << kOptions << tail << SystemEnvironmentText() << SecretsFromPipesText();
}

// Adds the full stop after the summary itself, so a summary is written without one; the list in
// PrintHelp shows it bare.
void PrintCommandHelp(std::ostream& os, const Command& c) {
  os << "Usage: quork-admin [options] " << c.name << (c.usage.empty() ? "" : " " + c.usage) << "\n\n"
     << c.summary << ".\n";
  if (!c.help.empty()) os << "\n" << c.help << "\n";
}

std::string BuildVersionText() { return fmt::format("{} (built {})", STEWARD_BUILD_VERSION, STEWARD_BUILD_DATE); }

// Leaves port untouched on failure. The whole text has to be the number: "80x" stops before the
// end, "70000" parses but is out of range, and empty text or a leading blank or plus sign is an
// error of from_chars.
bool ParsePort(std::string_view text, int& port) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 1 || v > 65535) return false;
  port = v;
  return true;
}

// Tells whether the word after a bare --json is its field list or a word of its own. "email,role"
// is a list; "team-get" fails on the hyphen, and a command's name is left to be the command. A
// field spelled like a command can still be given as --json=NAME, which skips this test.
bool LooksLikeFields(std::string_view word, const std::vector<Command>& commands) {
  if (word.empty() || word.front() == '-') return false;
  if (word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_,") != std::string_view::npos) {
    return false;
  }
  // Main handles "help" itself and "team" may start a two-word command, so neither is relied on to
  // be in the command list.
  if (word == "help" || word == "team") return false;
  return std::none_of(commands.begin(), commands.end(), [&](const Command& c) { return c.name == word; });
}

// Takes a sentence without its full stop, since the pointer to --help follows it, and returns the
// exit code so that a caller can report and leave in one statement.
int Usage(std::string_view sentence) {
  std::cerr << "quork-admin: " << sentence << "; see quork-admin --help\n";
  return kExitUsage;
}

// Works in stages: the environment gives defaults, the options override them, the remaining words
// are joined into a command name, and then help is printed or the command run. A bad port, an
// unknown option or a wrong number of arguments ends the run through Usage before a command
// starts.
int Main(int argc, char** argv) {
  const std::vector<Command> commands = AllCommands();
  GlobalOptions options;
  options.terminal = StandardOutputIsTerminal();
  if (const char* env = std::getenv("QUORK_STEWARD_PORT"); env != nullptr && *env != '\0') {
    // A bad value ends the run even when --port is given, because the options are not read yet.
    if (!ParsePort(env, options.port)) return Usage(fmt::format("QUORK_STEWARD_PORT \"{}\" is no port", env));
  }
  // Every text is sent as UTF-8 JSON: an argument in another encoding is
  // refused here, before anything is sent.
  for (int i = 1; i < argc; ++i) {
    if (!IsValidUtf8(argv[i])) {
      return Usage(fmt::format("argument {} is no UTF-8 text (typed or saved in another encoding?)", i));
    }
  }
  if (const char* env = std::getenv("QUORK_STEWARD_DATAFOLDER"); env != nullptr && *env != '\0') {
    options.data_folder = env;
  }
  std::vector<std::string> positional;
  bool options_done = false;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A lone "-" is an argument, and after "--" so is every word, even one that begins with a
    // hyphen.
    if (options_done || !a.starts_with('-') || a == "-") {
      positional.emplace_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
    } else if (a == "-h" || a == "--help" || a == "-help") {
      help = true;
    } else if (a == "--pretty" || a == "-pretty") {
      options.pretty = true;
    } else if (a == "--json" || a == "-json") {
      // "--json FIELD,FIELD" (members, audit) when the next word is a list
      // of names: no command, no identifier (they hold a ':'), no option.
      if (i + 1 < argc && LooksLikeFields(argv[i + 1], commands)) {
        options.fields = argv[++i];
      } else {
        options.json = true;
      }
    } else if (a.starts_with("--json=")) {
      options.fields = std::string(a.substr(7));
      if (options.fields.empty()) return Usage("--json= needs field names");
    } else if (a == "--jq" || a == "-jq") {
      if (i + 1 >= argc) return Usage("--jq needs a jq program, for example --jq '.members[].email'");
      options.jq = argv[++i];
    } else if (a.starts_with("--jq=")) {
      options.jq = std::string(a.substr(5));
    } else if (a == "--plain" || a == "-plain") {
      options.plain = true;
    } else if (a == "--quiet" || a == "-quiet" || a == "-q") {
      options.quiet = true;
    } else if (a == "--version" || a == "-version") {
      // Answers at once: later words are not parsed as options, but a wrong option before this one
      // has already ended the run.
      std::cout << "quork-admin " << BuildVersionText() << '\n';
      return kExitOk;
    } else if (a == "--port" || a == "-port") {
      if (i + 1 >= argc) return Usage("--port needs a value");
      // The increment happens in the condition, so argv[i] in the message is the value and not the
      // option.
      if (!ParsePort(argv[++i], options.port)) return Usage(fmt::format("\"{}\" is no port", argv[i]));
    } else if (a == "--datafolder" || a == "-datafolder") {
      if (i + 1 >= argc || *argv[i + 1] == '\0') return Usage("--datafolder needs a value");
      options.data_folder = argv[++i];
    } else if (a.starts_with("--datafolder=") || a.starts_with("-datafolder=")) {
      // Cutting at the first '=' serves both spellings and keeps later ones: "-datafolder=a=b"
      // gives "a=b".
      options.data_folder = std::string(a.substr(a.find('=') + 1));
      if (options.data_folder.empty()) return Usage("--datafolder needs a value");
    } else if (a.starts_with("--port=") || a.starts_with("-port=")) {
      std::string_view v = a.substr(a.find('=') + 1);
      if (!ParsePort(v, options.port)) return Usage(fmt::format("\"{}\" is no port", v));
    } else if (std::any_of(commands.begin(), commands.end(), [&](const Command& c) {
                 return std::find(c.flags.begin(), c.flags.end(), a) != c.flags.end();
               })) {
      positional.emplace_back(a);  // a command's own option; the command checks it
    } else {
      return Usage(fmt::format("unknown option {}", a));
    }
  }
  // "team get" is "team-get": a two-word command is the hyphenated one.
  auto join_words = [&](size_t first) {
    if (positional.size() < first + 2) return;
    std::string joined = positional[first] + "-" + positional[first + 1];
    if (std::none_of(commands.begin(), commands.end(), [&](const Command& c) { return c.name == joined; })) return;
    positional[first] = std::move(joined);
    positional.erase(positional.begin() + static_cast<std::ptrdiff_t>(first) + 1);
  };
  // After "help" the command name starts one word later: "help team get" asks for team-get.
  join_words(!positional.empty() && positional[0] == "help" ? 1 : 0);
  if (help || positional.empty() || positional[0] == "help") {
    // "help COMMAND" and "COMMAND --help" describe the one command.
    const std::string* asked = nullptr;
    if (!positional.empty() && positional[0] == "help" && positional.size() > 1) asked = &positional[1];
    // Excluding "help" here keeps "help --help" on the general text and leaves "--help help NAME"
    // to the line before.
    if (help && !positional.empty() && positional[0] != "help") asked = &positional[0];
    if (asked != nullptr) {
      for (const auto& c : commands) {
        if (c.name == *asked) {
          PrintCommandHelp(std::cout, c);
          return kExitOk;
        }
      }
      return Usage(fmt::format("unknown command \"{}\"", *asked));
    }
    // A call without words is a mistake, so the help goes to standard error with kExitUsage; asked
    // for, it is ordinary output and a success.
    PrintHelp(positional.empty() && !help ? std::cerr : std::cout, commands);
    return positional.empty() && !help ? kExitUsage : kExitOk;
  }
  for (const auto& c : commands) {
    if (c.name != positional[0]) continue;
    if (!options.fields.empty() &&
        std::find(std::begin(kFieldCommands), std::end(kFieldCommands), c.name) == std::end(kFieldCommands)) {
      return Usage(fmt::format("--json FIELDS is taken by {}, not by {}", kFieldCommandsText, c.name));
    }
    // A command's own options are still among these words, so min_args and max_args count them and
    // their values too.
    std::vector<std::string> args(positional.begin() + 1, positional.end());
    if (args.size() < c.min_args || args.size() > c.max_args) {
      return Usage(fmt::format("usage: quork-admin {}{}{}", c.name, c.usage.empty() ? "" : " ", c.usage));
    }
    CommandContext ctx(options, std::move(args), std::cout, std::cerr);
    // The last guard: whatever a command was handed, quork-admin ends with a
    // sentence, never with an abort.
    try {
      return c.run(ctx);
    } catch (const std::exception& e) {
      return ctx.Fail(kExitFailure, fmt::format("{} failed on its input: {}", c.name, e.what()));
    }
  }
  return Usage(fmt::format("unknown command \"{}\"", positional[0]));
}

}  // namespace
}  // namespace quork::admin

int main(int argc, char** argv) {
  // UTF-8 arguments on every system (a path with "é" in it, say).
  std::vector<std::string> args = quork::sys::CommandLine(argc, argv);
  std::vector<char*> pointers;
  // These point into the buffers of args, which must neither change nor go away until Main
  // returns.
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  quork::admin::PrepareConsole();
  return quork::admin::Main(argc, pointers.data());
}
