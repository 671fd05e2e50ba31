/*
 * Builds the whole command table by calling each area's function and appending its commands in the
 * order named here.
 */
#include "admin/commands.h"

namespace quork::admin {

std::vector<Command> AllCommands() {
  std::vector<Command> all;
  for (auto area : {ChannelCommands, SessionCommands, ConfigCommands, TeamCommands, TeamKeyCommands, ExportCommands,
                    VerifyCommands, ConsoleCommands, CompletionCommands}) {
    for (auto& c : area()) all.push_back(std::move(c));
  }
  return all;
}

}  // namespace quork::admin
