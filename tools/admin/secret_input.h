// Reading passwords and passphrases for quork-admin's commands.
//
// Secrets are never taken from the command line, where other users of the
// machine could read them: they are asked for on the controlling terminal
// without echo, or read from standard input when the command was given its
// --password-stdin / --passphrase-stdin option (one line; the line feed is
// dropped).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/cli.h"
#include "frame/secret.h"

namespace quork::admin {

// The options that take a secret from standard input.
inline constexpr std::string_view kPasswordStdin = "--password-stdin";
inline constexpr std::string_view kPassphraseStdin = "--passphrase-stdin";

// Removes `flag` from `args`; true when it was there.
bool TakeFlag(std::vector<std::string>& args, std::string_view flag);

// The secret called `what` ("password", "key backup passphrase") from
// standard input (`from_stdin`) or the terminal; `confirm` asks twice on the
// terminal. On failure prints the reason through ctx.Fail (naming
// `stdin_flag` when there is no terminal) and returns nullopt; the caller
// then exits with kExitUsage.
std::optional<Secret> ReadSecret(CommandContext& ctx, bool from_stdin, std::string_view what,
                                      std::string_view stdin_flag, bool confirm);

}  // namespace quork::admin
