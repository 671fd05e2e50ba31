// Commands of team keys and of one member's account and data key: team
// (create, repair), archive-member, restore-key, reject-restore.
//
// The key backup passphrase and the administrator's account password are
// never taken from the command line (see secret_input.h).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "admin/commands.h"
#include "admin/scrubbed.h"
#include "admin/secret_input.h"

namespace quork::admin {
namespace {

// Handed to ReadSecret as the name of the secret. The team and restore-key commands share it,
// while archive-member passes its own words because it needs a different secret.
constexpr std::string_view kPassphrase = "key backup passphrase";

// Sends `body`, which carries a secret (text that is no UTF-8 fails as
// "failed on its input", not as CallJson's usage error).
int CallWithSecret(CommandContext& ctx, std::string_view path, nlohmann::json body, View view = nullptr) {
  // Tied to this function's own copy of the body, which came in by value. It is declared first, so
  // it is destroyed after the serialised text below.
  const Scrubbed scrub_body(body);
  const Secret text = JsonSecret(body);
  // The text is already serialised here, so it goes to Call as it stands. Callers that give no
  // view, as archive-member and restore-key do, pass a null one on.
  return ctx.Call("POST", path, text, view);
}

// Both subcommands share one path: the flag is taken out of a copy of the arguments, the remaining
// words are checked, and the secret is read only then, so a mistyped subcommand never leads to a
// passphrase prompt. With "repair T1 --passphrase-stdin" three arguments come in and two are left.
int RunTeam(CommandContext& ctx) {
  std::vector<std::string> args = ctx.args();
  const bool from_stdin = TakeFlag(args, kPassphraseStdin);
  if (args.size() != 2 || (args[0] != "create" && args[0] != "repair")) {
    return ctx.Fail(kExitUsage, "usage: quork-admin team create NAME | repair TID [--passphrase-stdin]");
  }
  std::optional<Secret> passphrase = ReadSecret(ctx, from_stdin, kPassphrase, kPassphraseStdin, false);
  // Without a secret the command ends before any request is made; no message is added at this
  // point.
  if (!passphrase) return kExitUsage;
  if (args[0] == "create") {
    // The two routes spell their fields differently: teamName and passphrase here, TeamID and
    // Passphrase below. Each spelling has to stay with its route.
    return CallWithSecret(ctx, "/team/create", {{"teamName", args[1]}, {"passphrase", passphrase->view()}},
                          TeamView);
  }
  return CallWithSecret(ctx, "/team/generateKeys", {{"TeamID", args[1]}, {"Passphrase", passphrase->view()}},
                        TeamView);
}

// Takes the same steps as RunTeam, but the secret is the account password and has a flag of its
// own. A --passphrase-stdin given here would stay in the list, count as a third word and end in
// the usage message.
int RunArchiveMember(CommandContext& ctx) {
  std::vector<std::string> args = ctx.args();
  const bool from_stdin = TakeFlag(args, kPasswordStdin);
  if (args.size() != 2)
    return ctx.Fail(kExitUsage, "usage: quork-admin archive-member TID UID [--password-stdin]");
  std::optional<Secret> password =
      ReadSecret(ctx, from_stdin, "administrator's account password", kPasswordStdin, false);
  if (!password) return kExitUsage;
  return CallWithSecret(ctx, "/team/archiveMember",
                        {{"TeamID", args[0]}, {"UserID", args[1]}, {"Password", password->view()}});
}

// The words are counted after the flag has been taken out, so args[0] and args[1] are TID and UID
// when the body is built.
int RunRestoreKey(CommandContext& ctx) {
  std::vector<std::string> args = ctx.args();
  const bool from_stdin = TakeFlag(args, kPassphraseStdin);
  if (args.size() != 2)
    return ctx.Fail(kExitUsage, "usage: quork-admin restore-key TID UID [--passphrase-stdin]");
  std::optional<Secret> passphrase = ReadSecret(ctx, from_stdin, kPassphrase, kPassphraseStdin, false);
  if (!passphrase) return kExitUsage;
  return CallWithSecret(ctx, "/team/restoreDataKey",
                        {{"TeamID", args[0]}, {"UserID", args[1]}, {"Passphrase", passphrase->view()}});
}

// The body holds no secret, so this goes through CallJson and not CallWithSecret. Both arguments
// are indexed without a count check here; the function relies on the 2 and 2 of its table entry.
int RunRejectRestore(CommandContext& ctx) {
  return ctx.CallJson("POST", "/team/rejectDataKeyRestoration", {{"TeamID", ctx.args()[0]}, {"UserID", ctx.args()[1]}});
}

}  // namespace

// The two numbers of an entry are the fewest and the most arguments, flags included: 2 and 3 where
// a stdin flag may join the two words, 2 and 2 for reject-restore, which has no flag.
std::vector<Command> TeamKeyCommands() {
  return {
      {"team",
       "create NAME | repair TID [--passphrase-stdin]",
       "create a team with its keys, or repair one",
       "create: POST /team/create. Creates a team named NAME administered by you, with its identity\n"
       "key pairs; prints the team. The team's private keys are stored protected for your identity key.\n"
       "repair: POST /team/generateKeys. Gives a team that has no keys (status \"nokeys\", for example\n"
       "after a creation that failed half-way) its keys; a team that has keys is left as it is.\n"
       "Both open your key backup: they ask for its passphrase on the terminal, or read one line of\n"
       "standard input with --passphrase-stdin.",
       2,
       3,
       RunTeam,
       {std::string(kPassphraseStdin)}},
      {"archive-member",
       "TID UID [--password-stdin]",
       "archive a member's account",
       "POST /team/archiveMember. The backend checks your own account password (not the key backup\n"
       "passphrase): asked for on the terminal, or one line of standard input with --password-stdin.\n"
       "Prints the member's user id and status. A password the backend does not accept exits with 41\n"
       "and prints the error record (code 1004).",
       2,
       3,
       RunArchiveMember,
       {std::string(kPasswordStdin)}},
      {"restore-key",
       "TID UID [--passphrase-stdin]",
       "answer a member's data-key restoration request",
       "POST /team/restoreDataKey. Recovers the member's messaging key through the team's key and\n"
       "stores it protected for the new key the member sent with the request. Asks for the key\n"
       "backup passphrase on the terminal, or reads one line of standard input with --passphrase-stdin.\n"
       "A request that changed meanwhile is refused by the backend (exit code 4, status 412).",
       2,
       3,
       RunRestoreKey,
       {std::string(kPassphraseStdin)}},
      {"reject-restore", "TID UID", "decline a member's data-key restoration request",
       "POST /team/rejectDataKeyRestoration.", 2, 2, RunRejectRestore},
  };
}

}  // namespace quork::admin
