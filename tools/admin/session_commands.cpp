// Commands of the administrator's session and of account registration:
// login, status, logout, key-backup, register-account, register-status.
//
// Passwords and passphrases are never taken from the command line, where
// other users of the machine could read them: they are asked for on the
// terminal without echo, or read from standard input with --password-stdin /
// --passphrase-stdin (one line; the line feed is dropped).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

#include "admin/commands.h"

namespace quork::admin {
namespace {

constexpr std::string_view kPasswordStdin = "--password-stdin";
constexpr std::string_view kPassphraseStdin = "--passphrase-stdin";
constexpr std::string_view kNewsletter = "--newsletter";

// Removes `flag` from the args; true when it was there.
bool TakeFlag(std::vector<std::string>& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end()) return false;
  args.erase(it);
  return true;
}

void DropLineEnd(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// One line of standard input.
std::optional<std::string> ReadStdinLine() {
  std::string line;
  if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
  DropLineEnd(line);
  return line;
}

// Asks on the controlling terminal with echo off; nullopt without a terminal.
std::optional<std::string> Prompt(std::string_view question) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved{};
  const bool is_tty = ::tcgetattr(fd, &saved) == 0;
  if (is_tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, question.data(), question.size());
  std::string line;
  char c = 0;
  ssize_t n = 0;
  while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') line.push_back(c);
  if (is_tty) ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  if (n < 0) return std::nullopt;
  DropLineEnd(line);
  return line;
}

// The secret from standard input (with `stdin_flag`) or the terminal; on
// failure prints the reason and returns nullopt. `confirm` asks twice.
std::optional<std::string> ReadSecret(CommandContext& ctx, bool from_stdin, std::string_view what,
                                      std::string_view stdin_flag, bool confirm) {
  std::optional<std::string> secret;
  if (from_stdin) {
    secret = ReadStdinLine();
    if (!secret) ctx.Fail(kExitUsage, fmt::format("no {} on standard input", what));
    return secret;
  }
  secret = Prompt(fmt::format("{}: ", what));
  if (!secret) {
    ctx.Fail(kExitUsage, fmt::format("no terminal to ask for the {}; give it on standard input with {}", what,
                                     stdin_flag));
    return std::nullopt;
  }
  if (confirm) {
    std::optional<std::string> again = Prompt(fmt::format("{} (again): ", what));
    if (!again || *again != *secret) {
      ctx.Fail(kExitUsage, fmt::format("the two {}s differ", what));
      return std::nullopt;
    }
  }
  return secret;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int RunLogin(CommandContext& ctx) {
  std::vector<std::string> args = ctx.args();
  const bool from_stdin = TakeFlag(args, kPasswordStdin);
  if (args.size() != 1) return ctx.Fail(kExitUsage, "usage: quork-admin login USER [--password-stdin]");
  std::optional<std::string> password = ReadSecret(ctx, from_stdin, "password", kPasswordStdin, false);
  if (!password) return kExitUsage;
  return ctx.CallJson("POST", "/login", nlohmann::json{{"Username", args[0]}, {"Password", *password}});
}

int RunStatus(CommandContext& ctx) { return ctx.Call("GET", "/isLoggedIn"); }

int RunLogout(CommandContext& ctx) { return ctx.Call("POST", "/logout"); }

int RunKeyBackup(CommandContext& ctx) {
  std::vector<std::string> args = ctx.args();
  const bool from_stdin = TakeFlag(args, kPassphraseStdin);
  if (!args.empty()) return ctx.Fail(kExitUsage, "usage: quork-admin key-backup [--passphrase-stdin]");
  std::optional<std::string> passphrase =
      ReadSecret(ctx, from_stdin, "key backup passphrase", kPassphraseStdin, /*confirm=*/true);
  if (!passphrase) return kExitUsage;
  return ctx.CallJson("POST", "/keyBackup", nlohmann::json{{"passphrase", *passphrase}});
}

int RunRegisterAccount(CommandContext& ctx) {
  std::vector<std::string> args = ctx.args();
  const bool from_stdin = TakeFlag(args, kPasswordStdin);
  const bool newsletter = TakeFlag(args, kNewsletter);
  if (args.size() < 2 || args.size() > 4) {
    return ctx.Fail(kExitUsage,
                    "usage: quork-admin register-account EMAIL LOCALE [FIRSTNAME [LASTNAME]] [--newsletter] "
                    "[--password-stdin]");
  }
  std::optional<std::string> password =
      ReadSecret(ctx, from_stdin, "password of the new account", kPasswordStdin, /*confirm=*/!from_stdin);
  if (!password) return kExitUsage;
  nlohmann::json body{{"email", args[0]},
                      {"locale", args[1]},
                      {"firstname", args.size() > 2 ? args[2] : ""},
                      {"lastname", args.size() > 3 ? args[3] : ""},
                      {"password", *password},
                      {"newsletter", newsletter}};
  return ctx.CallJson("POST", "/register", body);
}

int RunRegisterStatus(CommandContext& ctx) {
  return ctx.Call("GET", "/registerStatus?rrid=" + QueryEscape(ctx.args()[0]));
}

}  // namespace

std::vector<Command> SessionCommands() {
  return {
      {"login", "USER [--password-stdin]", "log an administrator in and print the login answer",
       "Asks for the password on the terminal (or reads one line of standard input with --password-stdin)\n"
       "and posts it to /login. Prints the user, the teams with their roles, needKeyBackup and\n"
       "needTeamKeyRepair. A user who administers none of their teams is refused (exit code 4).",
       1, 2, RunLogin, {std::string(kPasswordStdin)}},
      {"status", "", "print the login answer of the administrator logged in", "GET /isLoggedIn.", 0, 0,
       RunStatus},
      {"logout", "", "log the administrator out", "POST /logout; succeeds also when nobody was logged in.", 0, 0,
       RunLogout},
      {"key-backup", "[--passphrase-stdin]", "create the administrator's keys and back them up",
       "Creates the administrator's three key pairs, stores the private ones at the backend protected\n"
       "by a passphrase and publishes the public ones (POST /keyBackup). Asks for the passphrase twice\n"
       "on the terminal, or reads one line of standard input with --passphrase-stdin. Without the\n"
       "passphrase the keys cannot be opened again: keep it safe.",
       0, 1, RunKeyBackup, {std::string(kPassphraseStdin)}},
      {"register-account", "EMAIL LOCALE [FIRSTNAME [LASTNAME]] [--newsletter] [--password-stdin]",
       "register a new account and print its registration request id",
       "POST /register. The backend sends a confirmation PIN by e-mail; follow the registration with\n"
       "\"quork-admin register-status RRID\". Asks for the new account's password twice on the\n"
       "terminal, or reads one line of standard input with --password-stdin.",
       2, 6, RunRegisterAccount, {std::string(kPasswordStdin), std::string(kNewsletter)}},
      {"register-status", "RRID", "print the status of a registration", "GET /registerStatus?rrid=RRID.", 1, 1,
       RunRegisterStatus},
  };
}

}  // namespace quork::admin
