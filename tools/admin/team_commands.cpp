// Commands of team administration: reading and renaming a team, the
// administrator's teams, members, invitations, seats, subscription, member
// names and the audit log.
//
// Identifiers are passed on as given; the service checks them (a team
// identifier begins with "tid:", a user identifier with "uid:").
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "admin/commands.h"

namespace quork::admin {
namespace {

// Options that take a value: --name VALUE.
struct ValueOptions {
  std::vector<std::pair<std::string, std::string>> values;  // option -> value
  std::vector<std::string> rest;                             // the other arguments, in order
  std::string error;                                         // set when an option lacks its value

  const std::string* Find(std::string_view option) const {
    for (const auto& [name, value] : values) {
      if (name == option) return &value;
    }
    return nullptr;
  }
};

ValueOptions SplitOptions(const std::vector<std::string>& args, const std::vector<std::string_view>& options) {
  ValueOptions out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::find(options.begin(), options.end(), args[i]) == options.end()) {
      out.rest.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) {
      out.error = args[i] + " needs a value";
      return out;
    }
    out.values.emplace_back(args[i], args[i + 1]);
    ++i;
  }
  return out;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int RunTeamGet(CommandContext& c) { return c.CallJson("POST", "/team/get", {{"teamID", c.args()[0]}}); }

int RunTeamRename(CommandContext& c) {
  return c.CallJson("POST", "/team/update", {{"teamID", c.args()[0]}, {"teamName", c.args()[1]}});
}

int RunTeams(CommandContext& c) { return c.Call("GET", "/team/myTeams"); }

int RunMembers(CommandContext& c) {
  nlohmann::json statuses(std::vector<std::string>(c.args().begin() + 1, c.args().end()));
  return c.CallJson("POST", "/team/getTeamMembers", {{"teamID", c.args()[0]}, {"status", statuses}});
}

int RunTeamWithMembers(CommandContext& c) {
  return c.Call("GET", "/team/teamWithMembers?team=" + QueryEscape(c.args()[0]));
}

constexpr std::string_view kInviteUsage = "TID EMAIL FIRSTNAME LASTNAME [--role ROLE] [--locale LOCALE]";

int RunInvite(CommandContext& c) {
  ValueOptions o = SplitOptions(c.args(), {"--role", "--locale"});
  if (!o.error.empty()) return c.Fail(kExitUsage, o.error);
  if (o.rest.size() != 4) return c.Fail(kExitUsage, fmt::format("usage: quork-admin invite {}", kInviteUsage));
  nlohmann::ordered_json body{{"email", o.rest[1]}, {"firstName", o.rest[2]}, {"lastName", o.rest[3]}};
  if (const std::string* locale = o.Find("--locale")) body["locale"] = *locale;
  if (const std::string* role = o.Find("--role")) body["role"] = *role;
  body["teamID"] = o.rest[0];
  return c.Call("POST", "/team/inviteMember", body.dump());
}

int RunReinvite(CommandContext& c) {
  return c.CallJson("POST", "/team/reinviteMember", {{"TeamID", c.args()[0]}, {"UserID", c.args()[1]}});
}

int RunRevoke(CommandContext& c) {
  return c.CallJson("POST", "/team/revokeInvitation", {{"teamID", c.args()[0]}, {"userID", c.args()[1]}});
}

int RunSeats(CommandContext& c) { return c.Call("GET", "/team/licenseInfo?team=" + QueryEscape(c.args()[0])); }

int RunSubscription(CommandContext& c) {
  return c.Call("GET", "/team/subscriptionInfo?team=" + QueryEscape(c.args()[0]));
}

int RunRenameMember(CommandContext& c) {
  const auto& a = c.args();
  return c.CallJson("POST", "/team/updateUserNames",
                    {{"teamID", a[0]}, {"userID", a[1]}, {"firstname", a[2]}, {"lastname", a[3]}});
}

constexpr std::string_view kAuditUsage = "TID [--from TIME] [--to TIME] [--limit N]";

int RunAudit(CommandContext& c) {
  ValueOptions o = SplitOptions(c.args(), {"--from", "--to", "--limit"});
  if (!o.error.empty()) return c.Fail(kExitUsage, o.error);
  if (o.rest.size() != 1) return c.Fail(kExitUsage, fmt::format("usage: quork-admin audit {}", kAuditUsage));
  nlohmann::ordered_json body{{"team", o.rest[0]}};
  // A time is RFC 3339 text, or a count of nanoseconds since 1970.
  for (auto [option, key] : {std::pair{"--from", "not_before"}, std::pair{"--to", "not_after"}}) {
    const std::string* value = o.Find(option);
    if (value == nullptr) continue;
    if (AllDigits(*value)) {
      try {
        body[key] = std::stoll(*value);
      } catch (const std::exception&) {
        return c.Fail(kExitUsage, fmt::format("{} {} is out of range", option, *value));
      }
    } else {
      body[std::string(key) + "_rfc3339"] = *value;
    }
  }
  if (const std::string* limit = o.Find("--limit")) {
    if (!AllDigits(*limit) || limit->size() > 10 || std::stoll(*limit) > 2147483647) {
      return c.Fail(kExitUsage, "--limit takes a whole number");
    }
    body["limit"] = std::stoll(*limit);
  }
  return c.Call("POST", "/team/auditTeam", body.dump());
}

}  // namespace

std::vector<Command> TeamCommands() {
  return {
      {"team-get", "TID", "print a team", "POST /team/get.", 1, 1, RunTeamGet},
      {"team-rename", "TID NAME", "rename a team and print it", "POST /team/update.", 2, 2, RunTeamRename},
      {"teams", "", "print the teams of the administrator logged in, with their roles", "GET /team/myTeams.", 0, 0,
       RunTeams},
      {"members", "TID [STATUS...]", "print a team's members",
       "POST /team/getTeamMembers. Without a STATUS every member is listed; otherwise only members with one\n"
       "of the statuses given (for example active, invited, archived). archivedAt is shown in the service\n"
       "machine's time zone; hasPendingKeyRestoreRequest tells whether the member asked for a data-key\n"
       "restoration.",
       1, 64, RunMembers},
      {"team-with-members", "TID", "print a team together with all its members", "GET /team/teamWithMembers.", 1,
       1, RunTeamWithMembers},
      {"invite", std::string(kInviteUsage), "invite someone into a team and print the new member",
       "POST /team/inviteMember. The address may carry a display name (\"Jane Doe <jane@example.com>\");\n"
       "the bare address is sent, in lower case. ROLE is team:member (the default) or team:guest.",
       4, 8, RunInvite, {"--role", "--locale"}},
      {"reinvite", "TID UID", "send an invited member the invitation again", "POST /team/reinviteMember.", 2, 2,
       RunReinvite},
      {"revoke", "TID UID", "revoke an invitation", "POST /team/revokeInvitation; prints nothing.", 2, 2,
       RunRevoke},
      {"seats", "TID", "print a team's total and free seats", "GET /team/licenseInfo.", 1, 1, RunSeats},
      {"subscription", "TID", "print a team's subscription", "GET /team/subscriptionInfo.", 1, 1,
       RunSubscription},
      {"rename-member", "TID UID FIRSTNAME LASTNAME", "correct a member's first and last name",
       "POST /team/updateUserNames; prints the member as it now stands.", 4, 4, RunRenameMember},
      {"audit", std::string(kAuditUsage), "print a team's audit log",
       "POST /team/auditTeam. TIME is RFC 3339 (2024-03-01T00:00:00Z) or nanoseconds since 1970;\n"
       "without --from or --to that side is open. --limit caps the number of events. Prints the events\n"
       "as a JSON list, in the order the backend sends them.",
       1, 7, RunAudit, {"--from", "--to", "--limit"}},
  };
}

}  // namespace quork::admin
