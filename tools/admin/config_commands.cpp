// Commands of the local configuration: the UI's settings, the outbound proxy
// and the error-report switch.
//
// The proxy password is never taken from the command line, where other users
// of the machine could read it: proxy-set reads it as one line of standard
// input with --password-stdin.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <string>

#include "admin/commands.h"
#include "admin/scrubbed.h"
#include "admin/secret_input.h"

namespace quork::admin {
namespace {


// The JSON argument, or standard input for "-".
std::string JsonArgument(const std::string& arg) {
  // The text is handed on as it is, without parsing. Standard input is read to its end, so the
  // JSON may span several lines.
  if (arg != "-") return arg;
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int RunConfigGet(CommandContext& c) { return c.Call("GET", "/config"); }

int RunConfigSet(CommandContext& c) { return c.Call("POST", "/config", JsonArgument(c.args()[0])); }

int RunProxyGet(CommandContext& c) { return c.Call("GET", "/config/proxy"); }

int RunProxySet(CommandContext& c) {
  // A copy, because the flag is taken out of it. What remains is purely positional and can be
  // counted and indexed.
  std::vector<std::string> args = c.args();
  auto flag = std::find(args.begin(), args.end(), kPasswordStdin);
  bool password_stdin = flag != args.end();
  // The flag may stand at any position. Only its first occurrence is removed, so a repeated one
  // counts as an ordinary argument.
  if (password_stdin) args.erase(flag);
  // The count has to be checked again without the flag: "http localhost --password-stdin" has
  // three arguments, but only two are left here.
  if (args.size() < 3 || args.size() > 4) return c.Fail(kExitUsage, "proxy-set takes TYPE HOST PORT [USER]");
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(args[2], &used);
    // stoi stops at the first character that is no digit, so "80x" yields 80 with used at 2
    // against a length of 3. Throwing sends this case to the same message as text without digits
    // or a number too large for an int.
    if (used != args[2].size()) throw std::invalid_argument("port");
  } catch (const std::exception&) {
    return c.Fail(kExitUsage, "the port must be a number");
  }
  nlohmann::json body = nlohmann::json::object();
  if (args.size() == 4) body["username"] = args[3];
  if (password_stdin) {
    std::string line;
    // Declared after line and so destroyed before it, while the string still exists, even when an
    // exception leaves the block.
    const Scrubbed scrub_line(line);
    std::getline(std::cin, line);
    // getline removes the newline but not the carriage return of a Windows line ending, which
    // would become part of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With the flag an empty line still sends an empty password; without the flag the body has no
    // password member at all.
    body["password"] = line;
  }
  body["host"] = args[1];
  body["port"] = port;
  body["type"] = args[0];
  return c.CallJson("POST", "/config/proxy", std::move(body));
}

int RunErrorReports(CommandContext& c) {
  if (c.args().empty()) return c.Call("GET", "/config/errorreport");
  const std::string& v = c.args()[0];
  if (v != "on" && v != "off") return c.Fail(kExitUsage, "error-reports takes on or off");
  // The request carries the opposite of the word typed: "on" sends disable as false and "off"
  // sends it as true.
  return c.CallJson("POST", "/config/errorreport", {{"disable", v == "off"}});
}

}  // namespace

std::vector<Command> ConfigCommands() {
  return {
      {"config-get", "", "print the UI's stored settings", "GET /config; prints nothing when none are stored.", 0,
       0, RunConfigGet},
      {"config-set", "JSON|-", "store the UI's settings (a JSON object)",
       "POST /config with the object given, or read from standard input for \"-\". Replaces all settings.", 1, 1,
       RunConfigSet},
      {"proxy-get", "", "print the stored outbound proxy", "GET /config/proxy (the password in plain text).", 0, 0,
       RunProxyGet},
      {"proxy-set", "TYPE HOST PORT [USER] [--password-stdin]", "store and apply the outbound proxy",
       "POST /config/proxy. TYPE is none, http or socks5; for http the host may start with https:// to reach\n"
       "the proxy over TLS. The password is read as one line of standard input with --password-stdin.\n"
       "Calls to the backend that are running are cancelled when the proxy changes.",
       3, 5, RunProxySet, {std::string(kPasswordStdin)}},
      {"error-reports", "[on|off]", "print or switch error reporting",
       "Without an argument GET /config/errorreport; with one POST it. Switching on takes full effect at the\n"
       "next start when reporting was off at this one.",
       0, 1, RunErrorReports},
  };
}

}  // namespace quork::admin
