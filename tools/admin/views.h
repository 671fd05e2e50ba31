// How quork-admin shows each kind of answer to people: lists as aligned
// tables, records as labelled lines, times in local time. A view takes the
// parsed answer of a 2xx and the form asked for (kPeople, or kCsv / kJsonl
// for the commands that offer them) and returns the text to print.
//
// Views read what they know and pass over what they do not: an answer
// missing a member, or carrying one of another type, still prints.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "admin/output.h"

namespace quork::admin {

using View = std::string (*)(const nlohmann::ordered_json& answer, OutputFormat format);

// Any record: one line per member, nested members as "outer.inner",
// lists of records as "outer[0].inner". Members whose name says password
// are shown as set, never in the clear (--json prints the answer as it is).
std::string RecordView(const nlohmann::ordered_json& answer, OutputFormat format);

std::string TeamsView(const nlohmann::ordered_json& answer, OutputFormat format);            // GET /team/myTeams
std::string TeamView(const nlohmann::ordered_json& answer, OutputFormat format);             // a team
std::string MembersView(const nlohmann::ordered_json& answer, OutputFormat format);          // table, csv, jsonl
std::string MemberView(const nlohmann::ordered_json& answer, OutputFormat format);           // one member
std::string TeamWithMembersView(const nlohmann::ordered_json& answer, OutputFormat format);  // team, then members
std::string SeatsView(const nlohmann::ordered_json& answer, OutputFormat format);
std::string SubscriptionView(const nlohmann::ordered_json& answer, OutputFormat format);
std::string AuditView(const nlohmann::ordered_json& answer, OutputFormat format);            // table, csv, jsonl
std::string LedgerView(const nlohmann::ordered_json& answer, OutputFormat format);           // table, csv, jsonl
std::string LoginView(const nlohmann::ordered_json& answer, OutputFormat format);            // login, status

// An audit event's kind for people: "event.teams.TeamMemberInvitedEvent"
// becomes "team member invited".
std::string EventName(std::string_view kind);

}  // namespace quork::admin
