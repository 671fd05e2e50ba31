// The command table of quork-admin, one list per area.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/cli.h"

namespace quork::admin {

std::vector<Command> ChannelCommands();  // register, raw
std::vector<Command> SessionCommands();  // login, status, logout, key-backup, register-account, register-status
std::vector<Command> ConfigCommands();   // config-get, config-set, proxy-get, proxy-set, error-reports
std::vector<Command> ExportCommands();   // export
std::vector<Command> VerifyCommands();   // verify
std::vector<Command> TeamCommands();     // team-get, team-rename, teams, members, team-with-members, invite,
                                         // reinvite, revoke, seats, subscription, rename-member, audit
std::vector<Command> TeamKeyCommands();  // team (create, repair), archive-member, restore-key, reject-restore
std::vector<Command> CompletionCommands();  // completion
std::vector<Command> ConsoleCommands();     // console

// The team's members (the "members" array of POST /team/getTeamMembers, every status) through the service.
Result<nlohmann::json> TeamMembers(CommandContext& ctx, const std::string& team_id);

// Every command, in the order of the help listing.
std::vector<Command> AllCommands();

}  // namespace quork::admin
