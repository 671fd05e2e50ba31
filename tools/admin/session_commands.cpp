// Commands of the administrator's session and of account registration:
// login, status, logout, key-backup, register-account, register-status.
//
// Passwords and passphrases are never taken from the command line, where
// other users of the machine could read them: they are asked for on the
// terminal without echo, or read from standard input with --password-stdin /
// --passphrase-stdin (one line; the line feed is dropped).
#include <optional>
#include <string>

#include "admin/commands.h"
#include "admin/secret_input.h"
#include "frame/json_parse.h"

namespace quork::admin {
namespace {

// Turns the session and registration commands into requests to the service: each handler takes a
// CommandContext and returns an exit code, and SessionCommands ties the handlers to their names
// and help texts. A handler that needs a secret works on its own copy of the arguments: it takes
// out the flags, checks how many words remain, reads the secret and only then posts a JSON body. A
// usage mistake therefore ends the command before a password is asked for. The handlers share no
// state here; status and logout learn who is logged in from /isLoggedIn.
constexpr std::string_view kNewsletter = "--newsletter";

int RunLogin(CommandContext& ctx) {
  std::vector<std::string> args = ctx.args();
  // TakeFlag shortens the copy, not the context's arguments, so after it exactly the one word USER
  // must be left.
  const bool from_stdin = TakeFlag(args, kPasswordStdin);
  if (args.size() != 1) return ctx.Fail(kExitUsage, "usage: quork-admin login USER [--password-stdin]");
  std::optional<Secret> password = ReadSecret(ctx, from_stdin, "password", kPasswordStdin, false);
  // ReadSecret has already printed the reason, so only the exit code is left to return.
  if (!password) return kExitUsage;
  return ctx.CallJson("POST", "/login", nlohmann::json{{"Username", args[0]}, {"Password", password->view()}},
                      LoginView);
}

// Nobody logged in is an answer of `status`, not a failure of the request:
// it has its own exit code, and people read it on standard output.
int RunStatus(CommandContext& ctx) {
  auto answer = ctx.Send("GET", "/isLoggedIn");
  if (!answer) return answer.error();
  // Only a 401 with an empty body means that nobody is logged in. A 401 that carries a body goes
  // to Report like the other answers.
  if (answer->status != 401 || !answer->body.empty()) return ctx.Report("GET", "/isLoggedIn", *answer, LoginView);
  if (ctx.format() == OutputFormat::kPeople) {
    ctx.PrintText("not logged in\n");
  } else {
    // Standard output stays empty here, so that a program expecting JSON there does not meet a
    // plain sentence.
    ctx.err() << "quork-admin: not logged in\n";
  }
  return kExitLoggedOut;
}

// Says who was logged out: the user of the session, asked for first.
int RunLogout(CommandContext& ctx) {
  std::string who;
  // The user has to be asked for before /logout ends the session. If this request gets no answer,
  // /logout is not sent; an answer such as 401 leaves `who` empty and the logout goes ahead.
  if (auto before = ctx.Send("GET", "/isLoggedIn"); !before) {
    return before.error();
  } else if (before->ok()) {
    auto login = ParseJsonOrDiscarded(before->body);
    if (login.is_object() && login.contains("user") && login["user"].is_object()) {
      const nlohmann::json& user = login["user"];
      // The order is the preference: the userID is taken only when the e-mail is missing, empty or
      // no string.
      for (const char* key : {"email", "userID"}) {
        if (who.empty() && user.contains(key) && user[key].is_string()) who = user[key].get<std::string>();
      }
    }
  }
  auto answer = ctx.Send("POST", "/logout");
  if (!answer) return answer.error();
  if (!answer->ok()) return ctx.Report("POST", "/logout", *answer);
  if (!ctx.options().quiet) {
    ctx.err() << (who.empty() ? std::string("nobody was logged in\n") : fmt::format("logged out {}\n", Printable(who)));
  }
  return kExitOk;
}

int RunKeyBackup(CommandContext& ctx) {
  std::vector<std::string> args = ctx.args();
  const bool from_stdin = TakeFlag(args, kPassphraseStdin);
  if (!args.empty()) return ctx.Fail(kExitUsage, "usage: quork-admin key-backup [--passphrase-stdin]");
  // `confirm` matters on the terminal only, so it can stay true when the passphrase comes from
  // standard input as one line.
  std::optional<Secret> passphrase =
      ReadSecret(ctx, from_stdin, "key backup passphrase", kPassphraseStdin, /*confirm=*/true);
  if (!passphrase) return kExitUsage;
  return ctx.CallJson("POST", "/keyBackup", nlohmann::json{{"passphrase", passphrase->view()}});
}

int RunRegisterAccount(CommandContext& ctx) {
  std::vector<std::string> args = ctx.args();
  const bool from_stdin = TakeFlag(args, kPasswordStdin);
  const bool newsletter = TakeFlag(args, kNewsletter);
  // Counted after both flags are gone: EMAIL and LOCALE, then up to two names.
  if (args.size() < 2 || args.size() > 4) {
    return ctx.Fail(kExitUsage,
                    "usage: quork-admin register-account EMAIL LOCALE [FIRSTNAME [LASTNAME]] [--newsletter] "
                    "[--password-stdin]");
  }
  std::optional<Secret> password =
      ReadSecret(ctx, from_stdin, "password of the new account", kPasswordStdin, /*confirm=*/!from_stdin);
  if (!password) return kExitUsage;
  // Names left out are sent as empty strings, so the body has the same six members each time:
  // "EMAIL en Ann" gives firstname "Ann" and lastname "".
  nlohmann::json body{{"email", args[0]},
                      {"locale", args[1]},
                      {"firstname", args.size() > 2 ? args[2] : ""},
                      {"lastname", args.size() > 3 ? args[3] : ""},
                      {"password", password->view()},
                      {"newsletter", newsletter}};
  return ctx.CallJson("POST", "/register", std::move(body));
}

// Reads the first argument without a check and so relies on the bounds 1, 1 in the command table.
// The escaping keeps a character such as & in the id from starting another query parameter.
int RunRegisterStatus(CommandContext& ctx) {
  return ctx.Call("GET", "/registerStatus?rrid=" + QueryEscape(ctx.args()[0]));
}

}  // namespace

// The two numbers of an entry bound the count of arguments with the flags included:
// register-account allows 6, four words and two flags. The handlers check again once the flags are
// taken out.
std::vector<Command> SessionCommands() {
  return {
      {"login", "USER [--password-stdin]", "log an administrator in and print the login answer",
       "Asks for the password on the terminal (or reads one line of standard input with --password-stdin)\n"
       "and posts it to /login. Prints the user, the teams with their roles, needKeyBackup and\n"
       "needTeamKeyRepair. A user who administers none of their teams is refused (exit code 4).",
       1, 2, RunLogin, {std::string(kPasswordStdin)}},
      {"status", "", "print the login answer of the administrator logged in",
       "GET /isLoggedIn. When nobody is logged in (also after the service restarted) it prints \"not\n"
       "logged in\" (on standard error in the JSON form) and exits with 3.",
       0, 0, RunStatus},
      {"logout", "", "log the administrator out",
       "POST /logout; says on standard error who was logged out (\"nobody was logged in\" succeeds too).", 0, 0,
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
