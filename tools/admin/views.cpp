/*
 * Turns parsed JSON answers into the text that is printed. A view picks members out of the answer
 * through Text, Member, List and Flag, which give an empty or false value for what is absent or of
 * another type, so views need no checks of their own. The picked values go into a Table or
 * Labelled lines, which the Render functions lay out; JSON lines bypass this and dump the records
 * whole. CSV rows keep the backend's own wording, while tables for people shorten roles, translate
 * event names and use local time. The functions share no changing state and can be called in any
 * order.
 */
#include "admin/views.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quork::admin {
namespace {

using Json = nlohmann::ordered_json;

// The member `key` as text: strings as they are, numbers in decimal, booleans
// as yes/no; anything else (absent, null, records) as "".
std::string Text(const Json& record, std::string_view key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number_unsigned()) return std::to_string(it->get<unsigned long long>());
  // dump() gives the short form, 19.5 as "19.5", where std::to_string would give "19.500000".
  if (it->is_number_float()) return it->dump();
  if (it->is_boolean()) return YesNo(it->get<bool>());
  return "";
}

// Returns a reference into `record`, so the record must outlive the result and must not be a
// temporary. The fallback is static for the same reason: the reference to it stays valid after the
// return. As null is not an object, lookups can be chained: Member(Member(e, "a"), "b") ends as
// null when "a" is missing.
const Json& Member(const Json& record, std::string_view key) {
  static const Json kNull;
  if (!record.is_object()) return kNull;
  auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

// As Member, but what is missing or not an array becomes an empty array, so callers can loop over
// the result at once and simply get no rows.
const Json& List(const Json& record, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json& list = Member(record, key);
  return list.is_array() ? list : kEmpty;
}

bool Flag(const Json& record, std::string_view key) {
  const Json& value = Member(record, key);
  // Only a JSON true counts; the string "true" and the number 1 both read as false.
  return value.is_boolean() && value.get<bool>();
}

std::string FullName(std::string_view first, std::string_view last) {
  if (first.empty()) return std::string(last);
  if (last.empty()) return std::string(first);
  return fmt::format("{} {}", first, last);
}

// "team:member" -> "member".
std::string RoleName(std::string_view role) {
  if (role.starts_with("team:")) role.remove_prefix(5);
  return std::string(role);
}

// An integer count of unknown unit (see TimeFromCount) in local time.
std::string CountTime(const Json& record, std::string_view key) {
  // The count may come as a JSON number or as a string of digits; both end in `count`.
  const Json& value = Member(record, key);
  long long count = 0;
  if (value.is_number_integer()) {
    count = value.get<long long>();
  } else if (value.is_string()) {
    try {
      count = std::stoll(value.get<std::string>());
    } catch (const std::exception&) {
      // Text that is not a number, or is too large for long long, is shown as it came instead of
      // being dropped.
      return value.get<std::string>();
    }
  } else {
    return "";
  }
  auto time = TimeFromCount(count);
  return time ? LocalTimeText(*time) : "";
}

// dump() without an indent keeps a record on one line, since line breaks inside strings are
// escaped; that is what makes one line equal one record. An empty list gives empty text, not a
// message such as "No members.", so a program reading the output meets nothing but JSON.
std::string JsonLines(const Json& list) {
  std::string out;
  for (const Json& entry : list) {
    out += entry.dump();
    out += '\n';
  }
  return out;
}

bool IsSecretName(std::string_view key) {
  std::string lower(key);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("password") != std::string::npos || lower.find("passphrase") != std::string::npos;
}

// Walks the value depth first, with `label` carrying the path so far, and adds a line at each
// leaf. {"team": {"id": 7, "tags": ["a", "b"]}} gives "team.id" with 7 and "team.tags" with "a,
// b". Nulls and empty objects add no line; an empty array adds one with empty text.
void Flatten(const Json& value, const std::string& label, Labelled& lines) {
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      std::string name = label.empty() ? key : label + "." + key;
      // This has to come before the descent, because the string branch below writes the value out.
      // An empty string stays empty, so that set and unset can be told apart.
      if (IsSecretName(key) && inner.is_string()) {
        lines.emplace_back(name, inner.get<std::string>().empty() ? "" : "(set; --json shows it)");
      } else {
        Flatten(inner, name, lines);
      }
    }
  } else if (value.is_array()) {
    // One object or array among the elements switches the whole list to indexed lines: under the
    // label "x", [1, {"a": 2}] gives "x[0]" with 1 and "x[1].a" with 2, while [1, 2] stays on one
    // line as "1, 2".
    const bool scalars = std::none_of(value.begin(), value.end(), [](const Json& v) { return v.is_structured(); });
    if (scalars) {
      std::string joined;
      for (const Json& v : value) {
        if (!joined.empty()) joined += ", ";
        joined += v.is_string() ? v.get<std::string>() : v.dump();
      }
      lines.emplace_back(label, joined);
      return;
    }
    for (size_t i = 0; i < value.size(); ++i) Flatten(value[i], fmt::format("{}[{}]", label, i), lines);
  } else if (value.is_string()) {
    // The label is empty at the top level, so a bare string, boolean or number as the whole answer
    // gets the name "value".
    lines.emplace_back(label.empty() ? "value" : label, value.get<std::string>());
  } else if (value.is_boolean()) {
    lines.emplace_back(label.empty() ? "value" : label, YesNo(value.get<bool>()));
  } else if (!value.is_null()) {
    lines.emplace_back(label.empty() ? "value" : label, value.dump());
  }
}

Labelled TeamLines(const Json& team) {
  // No keys gives empty text instead of 0, because List does not tell an absent key list from an
  // empty one.
  const size_t keys = List(team, "public_keys").size();
  return {
      {"Name", Text(team, "teamName")},
      {"ID", Text(team, "teamID")},
      {"Status", Text(team, "status")},
      {"Customer", Text(team, "customer_id")},
      {"Created", LocalTimeFromRfc3339(Text(team, "createdAt"))},
      {"Modified", LocalTimeFromRfc3339(Text(team, "modifiedAt"))},
      {"Public keys", keys == 0 ? "" : std::to_string(keys)},
  };
}

std::string MemberName(const Json& member) { return FullName(Text(member, "firstname"), Text(member, "lastname")); }

// The people's status of a member: the backend's, and a pending data-key
// restoration request, which waits for the administrator.
std::string MemberStatus(const Json& member) {
  std::string status = Text(member, "status");
  // "active" becomes "active, key restore requested". MemberView and the CSV form of MembersView
  // show the request in a place of its own and so read the plain status instead.
  if (Flag(member, "hasPendingKeyRestoreRequest")) status += status.empty() ? "key restore requested" : ", key restore requested";
  return status;
}

// Takes the first text that is not empty: for the user and then the agent, the full name, the
// e-mail, the identity; after both, the team's name. A user record with all of these empty
// therefore does not stop the search.
std::string AuthorName(const Json& author) {
  for (std::string_view who : {"user", "agent"}) {
    const Json& data = Member(author, who);
    if (!data.is_object()) continue;
    std::string name = FullName(Text(data, "first_name"), Text(data, "last_name"));
    if (name.empty()) name = Text(data, "email");
    if (name.empty()) name = Text(data, "identity");
    if (!name.empty()) return name;
  }
  return Text(Member(author, "team"), "name");
}

// Chooses by the presence of a user record, not by its content, so the CSV columns for one event
// come from a single record. With neither record the result is null, from which Text reads empty
// columns.
const Json& AuthorData(const Json& author) {
  const Json& user = Member(author, "user");
  return user.is_object() ? user : Member(author, "agent");
}

std::string DetailName(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"USER_FIRSTNAME", "first name"},         {"USER_LASTNAME", "last name"},
      {"USER_EMAIL", "e-mail"},                 {"USER_OLD_FIRSTNAME", "old first name"},
      {"USER_OLD_LASTNAME", "old last name"},   {"USER_NEW_FIRSTNAME", "new first name"},
      {"USER_NEW_LASTNAME", "new last name"},   {"TEAM_NAME", "team name"},
  };
  for (const auto& [name, words] : kNames) {
    if (key == name) return std::string(words);
  }
  // Keys outside the table are still made readable: "INVITE_CODE" becomes "invite code".
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::replace(lower.begin(), lower.end(), '_', ' ');
  return lower;
}

// "uid:... (first name: Ann, e-mail: ann@example.com)".
std::string EventDetails(const Json& event) {
  std::string payload;
  for (const Json& entry : List(event, "payload")) {
    if (!payload.empty()) payload += ", ";
    payload += fmt::format("{}: {}", DetailName(Text(entry, "key")), Text(entry, "value"));
  }
  std::string subject = Text(event, "subject");
  // With one half missing the other stands alone, so no empty parentheses appear.
  if (payload.empty()) return subject;
  if (subject.empty()) return payload;
  return fmt::format("{} ({})", subject, payload);
}

// "USER_FIRSTNAME=Ann; USER_EMAIL=ann@example.com", as the backend names them.
std::string EventDetailsRaw(const Json& event) {
  std::string out;
  // The subject is left out here because the CSV form gives it its own column.
  for (const Json& entry : List(event, "payload")) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{}={}", Text(entry, "key"), Text(entry, "value"));
  }
  return out;
}

std::optional<Time> EventTime(const Json& event) {
  try {
    // Going through Text lets `created` be a number or a string of digits. When it is absent Text
    // gives "", on which std::stoll throws, so absent, unreadable and out-of-range counts all end
    // as no time.
    return TimeFromCount(std::stoll(Text(event, "created")));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string EventName(std::string_view kind) {
  if (auto dot = kind.rfind('.'); dot != std::string_view::npos) kind.remove_prefix(dot + 1);
  // The size check keeps a kind that is just "Event" from becoming empty.
  if (kind.ends_with("Event") && kind.size() > 5) kind.remove_suffix(5);
  std::string words;
  for (size_t i = 0; i < kind.size(); ++i) {
    const auto c = static_cast<unsigned char>(kind[i]);
    // Each capital starts a new word, so "TeamMemberInvited" becomes "team member invited", and a
    // run of capitals is split into letters: "SSOEnabled" becomes "s s o enabled". The test on i
    // avoids a leading space.
    if (std::isupper(c)) {
      if (i > 0) words += ' ';
      words += static_cast<char>(std::tolower(c));
    } else {
      words += static_cast<char>(c);
    }
  }
  return words;
}

std::string RecordView(const Json& answer, OutputFormat /*format*/) {
  Labelled lines;
  Flatten(answer, "", lines);
  return RenderLabelled(lines);
}

std::string TeamsView(const Json& answer, OutputFormat /*format*/) {
  Table table{{"NAME", "ID", "ROLE", "STATUS"}, {}};
  for (const Json& team : List(answer, "teams")) {
    table.rows.push_back({Text(team, "teamName"), Text(team, "teamID"), RoleName(Text(team, "role")),
                          Text(team, "status")});
  }
  // Only the table for people replaces an empty list with a sentence; the CSV forms of other views
  // still print their header row.
  if (table.rows.empty()) return "No teams.\n";
  return RenderTable(table);
}

std::string TeamView(const Json& answer, OutputFormat /*format*/) { return RenderLabelled(TeamLines(answer)); }

std::string MembersView(const Json& answer, OutputFormat format) {
  const Json& members = List(answer, "members");
  if (format == OutputFormat::kJsonl) return JsonLines(members);
  if (format == OutputFormat::kCsv) {
    // Headers and cells are matched by position, so a column must be added, moved or removed in
    // both lists. The role keeps its "team:" prefix and the archive time its original form.
    Table table{{"first_name", "last_name", "email", "role", "status", "archived_at", "user_id",
                 "key_restore_requested"},
                {}};
    for (const Json& m : members) {
      table.rows.push_back({Text(m, "firstname"), Text(m, "lastname"), Text(m, "email"), Text(m, "role"),
                            Text(m, "status"), Text(m, "archivedAt"), Text(m, "userID"),
                            Flag(m, "hasPendingKeyRestoreRequest") ? "true" : "false"});
    }
    return RenderCsv(table);
  }
  Table table{{"NAME", "E-MAIL", "ROLE", "STATUS", "ARCHIVED", "USER ID"}, {}};
  for (const Json& m : members) {
    table.rows.push_back({MemberName(m), Text(m, "email"), RoleName(Text(m, "role")), MemberStatus(m),
                          LocalTimeFromRfc3339(Text(m, "archivedAt")), Text(m, "userID")});
  }
  if (table.rows.empty()) return "No members.\n";
  return RenderTable(table);
}

std::string MemberView(const Json& answer, OutputFormat /*format*/) {
  return RenderLabelled({
      {"Name", MemberName(answer)},
      {"E-mail", Text(answer, "email")},
      {"User ID", Text(answer, "userID")},
      {"Team", Text(answer, "teamID")},
      {"Role", RoleName(Text(answer, "role"))},
      {"Status", Text(answer, "status")},
      {"Archived", LocalTimeFromRfc3339(Text(answer, "archivedAt"))},
      {"Key restore requested", YesNo(Flag(answer, "hasPendingKeyRestoreRequest"))},
  });
}

std::string TeamWithMembersView(const Json& answer, OutputFormat format) {
  // The answer holds "team" and "members" side by side, so MembersView gets the whole answer, not
  // the team.
  return RenderLabelled(TeamLines(Member(answer, "team"))) + "\n" + MembersView(answer, format);
}

std::string SeatsView(const Json& answer, OutputFormat /*format*/) {
  const Json& total = Member(answer, "totalSeats");
  const Json& free = Member(answer, "freeSeats");
  std::string used;
  // Used seats are not in the answer but worked out: 10 in total and 3 free give 7. If either
  // number is missing the line stays empty, as a difference with an assumed 0 would mislead.
  if (total.is_number_integer() && free.is_number_integer()) {
    used = std::to_string(total.get<long long>() - free.get<long long>());
  }
  return RenderLabelled({
      {"Team", Text(answer, "teamID")},
      {"Total seats", Text(answer, "totalSeats")},
      {"Used seats", used},
      {"Free seats", Text(answer, "freeSeats")},
  });
}

std::string SubscriptionView(const Json& answer, OutputFormat /*format*/) {
  const Json& product = Member(answer, "product_info");
  std::string product_name = Text(product, "name");
  if (product_name.empty()) product_name = Text(answer, "product");
  // The code is added only when it says something new: name "Pro" with code "P1" gives "Pro (P1)",
  // name "P1" with code "P1" stays "P1", and a code without any name stands alone.
  if (std::string code = Text(product, "code"); !code.empty() && code != product_name) {
    product_name = product_name.empty() ? code : fmt::format("{} ({})", product_name, code);
  }
  std::string periodicity = Text(answer, "periodicity");
  // The subscription's own periodicity wins over the one in the product's description.
  if (periodicity.empty()) periodicity = Text(product, "periodicity");
  const Json& vat = Member(answer, "applied_vat");
  return RenderLabelled({
      {"Team", Text(answer, "team_id")},
      {"Product", product_name},
      {"Status", Text(answer, "status")},
      {"Payment status", Text(answer, "payment_status")},
      {"Periodicity", periodicity},
      {"Seats", Text(answer, "total_seats")},
      {"Auto-renew", YesNo(Flag(answer, "auto_renew"))},
      {"Paid from", CountTime(answer, "paid_from")},
      {"Paid until", CountTime(answer, "paid_until")},
      {"Unit price (cents)", Text(product, "unit_price_in_cents")},
      {"Customer", Text(answer, "customer")},
      {"Contract", Text(answer, "contract_ref")},
      {"VAT number", Text(vat, "number")},
      {"VAT", Text(vat, "value")},
      {"Reverse charge", Flag(vat, "reverse_charge") ? "yes" : ""},
      {"Server time", CountTime(answer, "server_time")},
  });
}

std::string AuditView(const Json& answer, OutputFormat format) {
  // The events may be the answer itself or sit under "events"; both shapes are accepted.
  const Json& events = answer.is_array() ? answer : List(answer, "events");
  if (format == OutputFormat::kJsonl) return JsonLines(events);
  if (format == OutputFormat::kCsv) {
    Table table{{"time", "created", "event", "subject", "author_id", "author_name", "author_email", "details"}, {}};
    for (const Json& e : events) {
      // When the count cannot be read the time column is empty, while the `created` column beside
      // it still carries the original value.
      auto time = EventTime(e);
      const Json& author = Member(e, "author");
      const Json& who = AuthorData(author);
      table.rows.push_back({time ? time->Local().RFC3339() : "", Text(e, "created"), Text(e, "kind"),
                            Text(e, "subject"), Text(who, "identity"),
                            FullName(Text(who, "first_name"), Text(who, "last_name")), Text(who, "email"),
                            EventDetailsRaw(e)});
    }
    return RenderCsv(table);
  }
  Table table{{"TIME", "AUTHOR", "EVENT", "DETAILS"}, {}};
  for (const Json& e : events) {
    auto time = EventTime(e);
    // There is no raw column in this table, so an unreadable time falls back to the raw count in
    // the same cell.
    table.rows.push_back({time ? LocalTimeText(*time) : Text(e, "created"), AuthorName(Member(e, "author")),
                          EventName(Text(e, "kind")), EventDetails(e)});
  }
  if (table.rows.empty()) return "No events.\n";
  return RenderTable(table);
}

// The export ledger as quork-admin exports shows it: {"file", "entries":
// [entry, ...]}, each entry a parsed ledger line.
std::string LedgerView(const Json& answer, OutputFormat format) {
  const Json& entries = List(answer, "entries");
  if (format == OutputFormat::kJsonl) return JsonLines(entries);
  // Returns a copy of one side of the entry's span, or "" when the entry has no span.
  auto span = [](const Json& e, std::string_view side) { return Text(Member(e, "span"), side); };
  if (format == OutputFormat::kCsv) {
    Table table{{"time", "result", "admin", "user_id", "first_name", "last_name", "team_id", "start", "end", "folder",
                 "export_json", "error", "previous"},
                {}};
    for (const Json& e : entries) {
      const Json& who = Member(e, "member");
      table.rows.push_back({Text(e, "time"), Text(e, "result"), Text(e, "admin"), Text(who, "userID"),
                            Text(who, "firstname"), Text(who, "lastname"), Text(e, "teamID"), span(e, "start"),
                            span(e, "end"), Text(e, "folder"), Text(e, "exportJson"), Text(e, "error"),
                            Text(e, "previous")});
    }
    return RenderCsv(table);
  }
  // The span as written (to the nanosecond: chained exports meet there).
  Table table{{"TIME", "RESULT", "MEMBER", "START", "END", "FOLDER"}, {}};
  for (const Json& e : entries) {
    const Json& who = Member(e, "member");
    std::string member = MemberName(who);
    // Gives "Ann Lee (u1)", or the bare ID when there is no name, so that members with the same
    // name stay distinct.
    if (std::string uid = Text(who, "userID"); !uid.empty()) member = member.empty() ? uid : member + " (" + uid + ")";
    std::string start = span(e, "start");
    // A span without a start is shown as "beginning"; a missing end is left empty. The entry's own
    // time is the only one here turned into local time.
    table.rows.push_back({LocalTimeFromRfc3339(Text(e, "time")), Text(e, "result"), member,
                          start.empty() ? "beginning" : start, span(e, "end"), Text(e, "folder")});
  }
  if (table.rows.empty()) return "No exports in the ledger.\n";
  return RenderTable(table);
}

std::string LoginView(const Json& answer, OutputFormat /*format*/) {
  const Json& user = Member(answer, "user");
  // This answer spells the keys "firstName" and "lastName", unlike the "firstname" of the member
  // records, so MemberName cannot be used: Text would find nothing and silently give an empty
  // name.
  std::string name = FullName(Text(user, "firstName"), Text(user, "lastName"));
  if (std::string email = Text(user, "email"); !email.empty()) {
    name = name.empty() ? email : fmt::format("{} <{}>", name, email);
  }
  std::string teams;
  for (const Json& team : List(answer, "teams")) {
    if (!teams.empty()) teams += ", ";
    teams += Text(team, "teamID");
    // Builds a list such as "t1 (admin), t2"; a team without a role gets no parentheses.
    if (std::string role = RoleName(Text(team, "role")); !role.empty()) teams += " (" + role + ")";
  }
  return RenderLabelled({
      {"User", name},
      {"User ID", Text(user, "userID")},
      {"Teams", teams.empty() ? "none" : teams},
      {"Key backup needed", YesNo(Flag(answer, "needKeyBackup"))},
      {"Team key repair needed", YesNo(Flag(answer, "needTeamKeyRepair"))},
  });
}

}  // namespace quork::admin
