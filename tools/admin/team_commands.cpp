// Commands of team administration: reading and renaming a team, the
// administrator's teams, members, invitations, seats, subscription, member
// names and the audit log.
//
// Identifiers are passed on as given; the service checks them (a team
// identifier begins with "tid:", a user identifier with "uid:").
#include <algorithm>
#include <filesystem>
#include <climits>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/commands.h"
#include "admin/csv_reader.h"
#include "admin/text_input.h"
#include "frame/path.h"
#include "session/address.h"
#include "frame/json_parse.h"

namespace quork::admin {
namespace {

namespace fs = std::filesystem;

// Checks the arguments of the team commands, builds the request for each and hands the answer to a
// view for printing. Simple commands are a single call; the larger ones first split off their
// options with SplitOptions and settle the output format with TakeFormat, so that mistakes in the
// arguments end them before a request is sent. An invitation file is read and checked as a whole
// by ReadInviteRows, then sent row by row by RunInviteFile. The audit log is gathered by
// ReadAuditSpan over as many requests as it takes and, for --latest, cut down by Latest.
// TeamCommands lists the handlers with the argument counts they rely on.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the first argument without a check; the bounds 1, 1 in TeamCommands stand for its
// presence.
int RunTeamGet(CommandContext& c) {
  return c.CallJson("POST", "/team/get", {{"teamID", c.args()[0]}}, TeamView);
}

int RunTeamRename(CommandContext& c) {
  return c.CallJson("POST", "/team/update", {{"teamID", c.args()[0]}, {"teamName", c.args()[1]}}, TeamView);
}

// --format for a listing that has a table and JSON only.
bool TakeTableOrJson(CommandContext& c, const std::vector<std::string>& args, std::string_view command,
                     std::vector<std::string>& rest) {
  // Fail's result is dropped in this function because the callers return kExitUsage themselves
  // when they get false. `rest` is filled only on success.
  ValueOptions o = SplitOptions(args, {"--format"});
  if (!o.error.empty()) {
    c.Fail(kExitUsage, o.error);
    return false;
  }
  // An absent --format passes. This check comes before TakeFormat because other commands offer csv
  // and jsonl as well, which these listings do not have.
  if (const std::string* name = o.Find("--format"); name != nullptr && *name != "table" && *name != "json") {
    c.Fail(kExitUsage, fmt::format("{} --format takes table or json, not \"{}\"", command, Printable(*name)));
    return false;
  }
  if (!TakeFormat(c, o, command)) return false;
  rest = std::move(o.rest);
  return true;
}

int RunTeams(CommandContext& c) {
  std::vector<std::string> rest;
  if (!TakeTableOrJson(c, c.args(), "teams", rest)) return kExitUsage;
  if (!rest.empty()) return c.Fail(kExitUsage, "usage: quork-admin teams [--format table|json]");
  return c.Call("GET", "/team/myTeams", {}, TeamsView);
}

constexpr std::string_view kMembersUsage = "TID [STATUS...] [--format table|json|csv|jsonl]";

// The values the backend knows: anything else would silently match nothing
// (a status) or be refused with a bare 400 (a role).
constexpr std::string_view kMemberStatuses[] = {"active", "invited", "archived"};
// Checked for --role and for the role column of an invitation file alike, through RoleProblem.
constexpr std::string_view kInviteRoles[] = {"team:member", "team:guest"};

// Joins the values for an error message, with " or " before the last: three statuses give "active,
// invited or archived", two roles give "team:member or team:guest".
template <size_t N>
std::string OneOf(const std::string_view (&values)[N]) {
  std::string out;
  for (size_t i = 0; i < N; ++i) out += fmt::format("{}{}", i == 0 ? "" : i + 1 == N ? " or " : ", ", values[i]);
  return out;
}

// The comparison is exact, so "Active" and an empty string are both unknown.
template <size_t N>
bool Known(const std::string_view (&values)[N], std::string_view value) {
  return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

// An empty result means that the role is accepted. An empty role is itself a problem, so callers
// must skip this check where no role was given.
std::string RoleProblem(std::string_view role) {
  if (Known(kInviteRoles, role)) return "";
  return fmt::format("unknown role \"{}\": an invitation's role is {}", Printable(role), OneOf(kInviteRoles));
}

// The names --json FIELDS takes: the members of a member record and of an
// audit event as the service answers them.
constexpr std::string_view kMemberFields[] = {"userID",   "teamID", "role", "status",     "firstname",
                                              "lastname", "email",  "property", "user", "archivedAt",
                                              "hasPendingKeyRestoreRequest"};
constexpr std::string_view kEventFields[] = {"subject", "version", "kind", "created", "author", "payload"};

int RunMembers(CommandContext& c) {
  // The field names are set before CheckFields runs, and both come before the request, so a wrong
  // field name costs no traffic.
  c.set_entries("members", {std::begin(kMemberFields), std::end(kMemberFields)});
  if (int code = c.CheckFields("members"); code != kExitOk) return code;
  ValueOptions o = SplitOptions(c.args(), {"--format"});
  if (!o.error.empty()) return c.Fail(kExitUsage, o.error);
  if (o.rest.empty()) return c.Fail(kExitUsage, fmt::format("usage: quork-admin members {}", kMembersUsage));
  if (!TakeFormat(c, o, "members")) return kExitUsage;
  // Starts at 1 because rest[0] is the team.
  for (size_t i = 1; i < o.rest.size(); ++i) {
    if (!Known(kMemberStatuses, o.rest[i])) {
      return c.Fail(kExitUsage, fmt::format("members: unknown status \"{}\": a member's status is {}",
                                            Printable(o.rest[i]), OneOf(kMemberStatuses)));
    }
  }
  // The parentheses matter: with braces nlohmann::json may wrap the list in a second array. "TID
  // active invited" sends ["active","invited"], and a TID alone sends an empty array, which asks
  // for every member. The usage check above guarantees that begin() + 1 is valid.
  nlohmann::json statuses(std::vector<std::string>(o.rest.begin() + 1, o.rest.end()));
  return c.CallJson("POST", "/team/getTeamMembers", {{"teamID", o.rest[0]}, {"status", statuses}}, MembersView);
}

int RunTeamWithMembers(CommandContext& c) {
  std::vector<std::string> rest;
  if (!TakeTableOrJson(c, c.args(), "team-with-members", rest)) return kExitUsage;
  if (rest.size() != 1) return c.Fail(kExitUsage, "usage: quork-admin team-with-members TID [--format table|json]");
  return c.Call("GET", "/team/teamWithMembers?team=" + QueryEscape(rest[0]), {}, TeamWithMembersView);
}

constexpr std::string_view kInviteUsage =
    "TID (EMAIL FIRSTNAME LASTNAME | --csv FILE) [--role ROLE] [--locale LOCALE] [--format table|json]";

// Used for a single invitation and for file rows, so both send the same shape. A null role or
// locale leaves its key out of the body instead of sending an empty value. The ordered type keeps
// the keys in the order they are added here.
nlohmann::ordered_json InviteBody(std::string_view team, std::string_view email, std::string_view first,
                                  std::string_view last, const std::string* role, const std::string* locale) {
  nlohmann::ordered_json body{{"email", email}, {"firstName", first}, {"lastName", last}};
  if (locale != nullptr) body["locale"] = *locale;
  if (role != nullptr) body["role"] = *role;
  body["teamID"] = team;
  return body;
}

// The rows of an invitation file: e-mail, first name, last name, and
// optionally role and locale, in that order or as named by a header row.
struct InviteRow {
  size_t row = 0;  // the row's number in the file, the header row counting as 1
  std::string email, first, last, role, locale;
  std::string problem;  // set when the row cannot be sent
};

// Larger invitation files are refused: no team invites millions at once.
constexpr size_t kMaxInviteFile = 16 * 1024 * 1024;

// Tells two kinds of failure apart. What spoils the whole file (unreadable, too large, bad CSV,
// unknown header name) is returned as an error, and nothing is invited. What spoils one row is
// noted in that row's `problem`, and the row stays in the list so that it is reported under its
// number.
Result<std::vector<InviteRow>> ReadInviteRows(CommandContext& c, const std::string& file) {
  std::string bytes;
  if (file == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::error_code ec;
    // Some platforms let a folder be opened as a stream, which would then look like an empty file.
    // With the error code the check does not throw; a path it cannot examine goes on to the open
    // below, which reports it.
    if (fs::is_directory(Utf8Path(file), ec)) return Errorf("{} is a folder, not a CSV file", file);
    std::ifstream in(Utf8Path(file), std::ios::binary);
    if (!in) return Errorf("cannot read {}", file);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A file of exactly 16 MiB still passes. The shift by 20 turns bytes into MiB for the message.
  if (bytes.size() > kMaxInviteFile) return Errorf("{} is larger than {} MiB", file, kMaxInviteFile >> 20);
  Result<DecodedText> decoded = DecodeTextFile(bytes);
  if (!decoded) return std::unexpected(decoded.error().Wrapf("cannot read {}", file));
  // The warning goes to standard error, so the results on standard output stay parseable.
  if (decoded->converted && !c.options().quiet) {
    c.err() << fmt::format("quork-admin: warning: {} is no UTF-8; read it as Windows-1252 (the code page "
                           "spreadsheets save CSV in); save it as CSV UTF-8 to be sure of the names\n",
                           file);
  }
  const std::string& text = decoded->text;
  auto records = ParseCsv(text);
  if (!records) return std::unexpected(records.error().Wrapf("cannot read {}", file));
  // Column of each field; a header row may name and order them.
  enum Field { kEmail, kFirst, kLast, kRole, kLocale, kFields };
  // Maps a column's position to its Field. Without a header row the positions are the enum values
  // themselves; a header row replaces the whole list, and its length then sets how many columns a
  // row may fill.
  std::vector<int> columns{kEmail, kFirst, kLast, kRole, kLocale};
  size_t first_row = 0;
  if (!records->empty()) {
    // Returns the Field a header cell names, or -1. Case, spaces, underscores and hyphens do not
    // count: "First Name", "first_name" and "FIRST-NAME" all become "firstname" and give kFirst.
    auto field_of = [](std::string name) -> int {
      // The parameter is unsigned char because std::tolower is undefined for negative values,
      // which bytes of non-ASCII text can be as plain char.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::erase_if(name, [](char ch) { return ch == ' ' || ch == '_' || ch == '-'; });
      if (name == "email" || name == "emailaddress" || name == "address") return kEmail;
      if (name == "firstname" || name == "first" || name == "givenname") return kFirst;
      if (name == "lastname" || name == "last" || name == "surname" || name == "familyname") return kLast;
      if (name == "role") return kRole;
      if (name == "locale" || name == "language") return kLocale;
      return -1;
    };
    const CsvRecord& head = records->front();
    if (!head.fields.empty() && field_of(head.fields[0]) != -1 && head.fields[0].find('@') == std::string::npos) {
      columns.clear();
      for (const std::string& name : head.fields) {
        int field = field_of(name);
        // Once the row counts as a header, an unknown name refuses the file, so that a misspelt
        // column is not dropped unnoticed.
        if (field == -1) return Errorf("{}: unknown column \"{}\" in the header row", file, name);
        columns.push_back(field);
      }
      first_row = 1;
    }
  }
  std::vector<InviteRow> rows;
  for (size_t i = first_row; i < records->size(); ++i) {
    const CsvRecord& record = (*records)[i];
    InviteRow row;
    // Counts from 1 and includes the header, so the first invitation below a header row is row 2.
    row.row = i + 1;
    // The pointers must stand in the order of the Field enum, since `columns` holds Field values
    // that index this array.
    std::string* fields[kFields] = {&row.email, &row.first, &row.last, &row.role, &row.locale};
    for (size_t col = 0; col < record.fields.size(); ++col) {
      if (col >= columns.size()) {
        // Empty surplus cells are ignored, as spreadsheets often end rows with extra commas; only
        // a surplus cell with text spoils the row.
        if (!record.fields[col].empty()) row.problem = fmt::format("more than {} columns", columns.size());
        continue;
      }
      *fields[columns[col]] = record.fields[col];
    }
    if (row.problem.empty()) {
      // Only the first problem found is kept. The address is parsed as a check only; the row keeps
      // its text as it was typed.
      if (row.email.empty()) {
        row.problem = "no e-mail address";
      } else if (auto address = session::ParseAddress(row.email); !address) {
        row.problem = fmt::format("\"{}\" is no e-mail address", Printable(row.email));
      } else if (row.first.empty()) {
        row.problem = "no first name";
      } else if (row.last.empty()) {
        row.problem = "no last name";
      } else if (!row.role.empty()) {
        // A known role gives an empty string here, which leaves the row free to be sent. An empty
        // role skips the check, because --role or the service's default then applies.
        row.problem = RoleProblem(row.role);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Invites every row of the file, whatever became of the rows before, and
// prints one line per row. Exit code: that of the first row that failed.
int RunInviteFile(CommandContext& c, const std::string& team, const std::string& file, const std::string* role,
                  const std::string* locale) {
  // The rows are checked for their own roles only, so the default role is checked here, once and
  // before the file is read.
  if (role != nullptr && !RoleProblem(*role).empty()) return c.Fail(kExitUsage, RoleProblem(*role));
  auto rows = ReadInviteRows(c, file);
  if (!rows) return c.Fail(kExitUsage, rows.error().text());
  if (rows->empty()) return c.Fail(kExitUsage, fmt::format("{} holds no invitation", file));
  int code = kExitOk;
  size_t failed = 0, already = 0;
  Table summary{{"ROW", "E-MAIL", "RESULT"}, {}};
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const InviteRow& row : *rows) {
    // A row that came with a problem starts out failed and is never sent, but it still goes
    // through the reporting below.
    std::string failure = row.problem;
    int row_code = failure.empty() ? kExitOk : kExitUsage;
    // Stays 0 when no answer came, either because the row was not sent or because the request
    // failed; the JSON result then has no "status".
    int status = 0;
    nlohmann::ordered_json member;
    if (row_code == kExitOk) {
      // The row's own role and locale win over the options. Where both are missing the null
      // pointer goes through and InviteBody leaves the key out.
      auto body = InviteBody(team, row.email, row.first, row.last, row.role.empty() ? role : &row.role,
                             row.locale.empty() ? locale : &row.locale);
      // Invalid UTF-8, which a command-line value can carry, is replaced instead of throwing; an
      // exception here would end the run with the remaining rows untried.
      const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      auto answer = c.Send("POST", "/team/inviteMember", text);
      if (!answer) {
        failure = "no answer from the service";
        // The error of Send is already an exit code, so it is taken over as it is.
        row_code = answer.error();
      } else {
        status = answer->status;
        // 409 is kept out of the failures and sorted out below as "already invited".
        if (!answer->ok() && status != 409) {
          failure = CommandContext::FailureSentence("POST", "/team/inviteMember", *answer, text);
          row_code = ExitCodeForStatus(answer->status);
        } else if (answer->ok()) {
          member = ParseOrderedJsonOrDiscarded(answer->body);
        }
      }
    }
    // A conflict is the address being in the team already: a run again after
    // fixing a bad row finds the rows of the first run there. Not a failure.
    const bool was_there = row_code == kExitOk && status == 409;
    nlohmann::ordered_json result{{"row", row.row}, {"email", row.email}, {"ok", row_code == kExitOk}};
    if (status != 0) result["status"] = status;
    // The cases exclude each other, since was_there requires that the row did not fail.
    result["result"] = row_code != kExitOk ? "failed" : was_there ? "already invited" : "invited";
    if (was_there) {
      summary.rows.push_back({std::to_string(row.row), row.email, "already invited"});
      ++already;
    } else if (row_code == kExitOk) {
      std::string uid;
      if (member.is_object() && member.contains("userID") && member["userID"].is_string()) {
        uid = member["userID"].get<std::string>();
      }
      // A successful answer whose body is no JSON still counts as invited; it only lacks the
      // "member" entry and the user id in the table.
      if (!member.is_discarded() && !member.is_null()) result["member"] = member;
      summary.rows.push_back({std::to_string(row.row), row.email, uid.empty() ? "invited" : "invited " + uid});
    } else {
      // Reported at once as well as in the summary, so in a long run failures show while later
      // rows are still being sent.
      c.err() << fmt::format("quork-admin: row {}: {}\n", row.row, failure);
      result["error"] = failure;
      summary.rows.push_back({std::to_string(row.row), row.email, "failed: " + failure});
      ++failed;
      // Only the first failure sets the code: if row 3 gets an error status and row 5 has no last
      // name, the command ends with the code for row 3.
      if (code == kExitOk) code = row_code;
    }
    results.push_back(std::move(result));
  }
  if (c.format() == OutputFormat::kJson) {
    // If the results cannot be printed, that code is returned in place of the rows' code.
    if (int printed = c.PrintData(results.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        printed != kExitOk) {
      return printed;
    }
  } else {
    c.PrintText(RenderTable(summary));
    // The number invited is what the other two counts leave: 5 rows with 1 failed and 1 already
    // there print "3 of 5 invited, 1 already invited, 1 failed".
    c.PrintText(fmt::format("{} of {} invited, {} already invited, {} failed\n", rows->size() - failed - already,
                            rows->size(), already, failed));
  }
  return code;
}

int RunInvite(CommandContext& c) {
  ValueOptions o = SplitOptions(c.args(), {"--role", "--locale", "--csv", "--format"});
  if (!o.error.empty()) return c.Fail(kExitUsage, o.error);
  if (const std::string* name = o.Find("--format"); name != nullptr && *name != "table" && *name != "json") {
    return c.Fail(kExitUsage, fmt::format("invite --format takes table or json, not \"{}\"", Printable(*name)));
  }
  if (!TakeFormat(c, o, "invite")) return kExitUsage;
  const std::string* role = o.Find("--role");
  const std::string* locale = o.Find("--locale");
  // With --csv the team is the only free argument; without it the team, address and both names are
  // needed. The role goes on unchecked here because RunInviteFile checks it.
  if (const std::string* file = o.Find("--csv")) {
    if (o.rest.size() != 1) return c.Fail(kExitUsage, fmt::format("usage: quork-admin invite {}", kInviteUsage));
    return RunInviteFile(c, o.rest[0], *file, role, locale);
  }
  if (o.rest.size() != 4) return c.Fail(kExitUsage, fmt::format("usage: quork-admin invite {}", kInviteUsage));
  if (role != nullptr && !RoleProblem(*role).empty()) return c.Fail(kExitUsage, RoleProblem(*role));
  return c.Call("POST", "/team/inviteMember",
                InviteBody(o.rest[0], o.rest[1], o.rest[2], o.rest[3], role, locale).dump(), MemberView);
}

// This body spells its keys TeamID and UserID, while revoke sends teamID and userID. To JSON these
// are different names, so the two bodies are not interchangeable.
int RunReinvite(CommandContext& c) {
  return c.CallJson("POST", "/team/reinviteMember", {{"TeamID", c.args()[0]}, {"UserID", c.args()[1]}},
                    MemberView);
}

int RunRevoke(CommandContext& c) {
  return c.CallJson("POST", "/team/revokeInvitation", {{"teamID", c.args()[0]}, {"userID", c.args()[1]}});
}

int RunSeats(CommandContext& c) {
  return c.Call("GET", "/team/licenseInfo?team=" + QueryEscape(c.args()[0]), {}, SeatsView);
}

int RunSubscription(CommandContext& c) {
  return c.Call("GET", "/team/subscriptionInfo?team=" + QueryEscape(c.args()[0]), {}, SubscriptionView);
}

// Indexes four arguments without a check and relies on the bounds 4, 4 in TeamCommands.
int RunRenameMember(CommandContext& c) {
  const auto& a = c.args();
  return c.CallJson("POST", "/team/updateUserNames",
                    {{"teamID", a[0]}, {"userID", a[1]}, {"firstname", a[2]}, {"lastname", a[3]}}, MemberView);
}

constexpr std::string_view kAuditUsage =
    "TID [--from TIME] [--to TIME] [--latest N | --limit N | --page-size N] [--format table|json|csv|jsonl]";

// A whole number for --limit and --page-size.
std::optional<long long> Count(const std::string& text) {
  // The length is checked before std::stoll, which would throw on a number too long for it; ten
  // digits fit. The upper limit is 2147483647, the largest 32-bit signed value. 0 is accepted, and
  // callers that need more than 0 check for it themselves.
  if (!AllDigits(text) || text.size() > 10 || std::stoll(text) > 2147483647) return std::nullopt;
  return std::stoll(text);
}

// An event's time in nanoseconds since 1970, the unit of the query's bounds.
std::optional<int64_t> EventNanos(const nlohmann::ordered_json& event) {
  // The time arrives as a string of digits, not as a JSON number, so a numeric "created" gives no
  // time.
  if (!event.is_object() || !event.contains("created") || !event["created"].is_string()) return std::nullopt;
  // std::stoll throws on text that is no number or is out of range; both end as nullopt, like a
  // missing time.
  try {
    auto time = TimeFromCount(std::stoll(event["created"].get<std::string>()));
    if (time) return time->UnixNanos();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Asks for the span again and again, each time from the last event on, until
// an answer brings no event not seen before: the backend may answer a long
// span with its first part only. Events come in the backend's order (oldest
// or newest first, read from each answer); an answer that is the whole span
// is kept exactly as it came. A failed answer is returned as it is.
std::expected<uiclient::Answer, int> ReadAuditSpan(CommandContext& c, nlohmann::ordered_json body,
                                                   std::optional<long long> page_size) {
  // Without a page size no limit is sent, and the backend decides how much one answer holds.
  if (page_size) body["limit"] = *page_size;
  auto first = c.Send("POST", "/team/auditTeam", body.dump());
  if (!first) return first;
  auto page = ParseOrderedJsonOrDiscarded(first->body);
  if (!first->ok() || !page.is_array()) return first;
  nlohmann::ordered_json events = page;
  std::set<std::string> seen;
  // An event is recognised by its complete JSON text, which repeats exactly when the same event
  // comes again with its members in the same order.
  for (const auto& e : events) seen.insert(e.dump());
  bool more_pages = false;
  // A page shorter than the size asked for is the last one. Without a page size a short answer
  // proves nothing, so at least one more request follows an answer that holds events. With size 2
  // and events at 10, 20 and 30, the pages are 10 20, then 20 30 from bound 20, then 30 alone from
  // bound 30, which brings nothing new and ends the loop.
  while (!page.empty() && !(page_size && static_cast<long long>(page.size()) < *page_size)) {
    // Despite its name this is the time of the page's first event; only the comparison with the
    // last one tells the order.
    auto oldest_first = EventNanos(page.front());
    auto last = EventNanos(page.back());
    // Without both times there is no bound to go on from, so the events gathered so far are the
    // result.
    if (!oldest_first || !last) break;
    // The bound includes the last event's instant: events of the same
    // nanosecond beyond the page are not lost; those seen are dropped.
    if (*oldest_first <= *last) {
      // Moves only the side the events are heading for and replaces a --from given by the user; a
      // --to bound stays in force. The branch below does the reverse for newest-first answers.
      body["not_before"] = *last;
    } else {
      body["not_after"] = *last;
    }
    auto next = c.Send("POST", "/team/auditTeam", body.dump());
    if (!next) return next;
    page = ParseOrderedJsonOrDiscarded(next->body);
    // A failure part way through discards the events gathered so far, so a partial log is not
    // passed off as the whole span.
    if (!next->ok() || !page.is_array()) return next;
    nlohmann::ordered_json fresh = nlohmann::ordered_json::array();
    for (auto& e : page) {
      if (seen.insert(e.dump()).second) fresh.push_back(e);
    }
    // This ends the loop: each further round must add at least one unseen event.
    if (fresh.empty()) break;
    for (auto& e : fresh) events.push_back(std::move(e));
    more_pages = true;
  }
  if (!more_pages) return first;
  // Status and the rest are taken from the first answer; only the body is replaced by the joined
  // list.
  uiclient::Answer whole = *first;
  whole.body = events.dump();
  return whole;
}

// The newest `count` events of a whole span, in the order they came.
uiclient::Answer Latest(uiclient::Answer answer, long long count) {
  auto events = ParseOrderedJsonOrDiscarded(answer.body);
  // Failed answers, bodies that are no list and lists already short enough pass through untouched.
  // It also guarantees that `count` is below the number of events, which the indexing further down
  // needs.
  if (!answer.ok() || !events.is_array() || static_cast<long long>(events.size()) <= count) return answer;
  std::vector<std::pair<int64_t, size_t>> order;  // (time, position)
  for (size_t i = 0; i < events.size(); ++i) {
    // Events without a readable time sort as the oldest, so they are the first to be left out.
    order.emplace_back(EventNanos(events[i]).value_or(INT64_MIN), i);
  }
  std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
    // Newest first; among equal times the event that came later in the list wins.
    return x.first != y.first ? x.first > y.first : x.second > y.second;
  });
  std::vector<size_t> keep;
  for (long long k = 0; k < count; ++k) keep.push_back(order[static_cast<size_t>(k)].second);
  // Sorting the positions restores the order of arrival. Times 7, 5, 9 with a count of 2 pick
  // positions 2 and 0, which become 0 and 2, so 7 and 9 are printed in that order.
  std::sort(keep.begin(), keep.end());
  nlohmann::ordered_json newest = nlohmann::ordered_json::array();
  for (size_t i : keep) newest.push_back(std::move(events[i]));
  answer.body = newest.dump();
  return answer;
}

int RunAudit(CommandContext& c) {
  c.set_entries("", {std::begin(kEventFields), std::end(kEventFields)});
  if (int code = c.CheckFields("audit"); code != kExitOk) return code;
  ValueOptions o = SplitOptions(c.args(), {"--from", "--to", "--limit", "--latest", "--page-size", "--format"});
  if (!o.error.empty()) return c.Fail(kExitUsage, o.error);
  if (o.rest.size() != 1) return c.Fail(kExitUsage, fmt::format("usage: quork-admin audit {}", kAuditUsage));
  if (!TakeFormat(c, o, "audit")) return kExitUsage;
  nlohmann::ordered_json body{{"team", o.rest[0]}};
  // Bounds go as nanoseconds since 1970, whatever form they were typed in.
  for (auto [option, key] : {std::pair{"--from", "not_before"}, std::pair{"--to", "not_after"}}) {
    const std::string* value = o.Find(option);
    // A side that was not given gets no key in the body and so stays open.
    if (value == nullptr) continue;
    Result<int64_t> nanos = ParseAuditTime(*value);
    if (!nanos) return c.Fail(kExitUsage, fmt::format("{}: {}", option, nanos.error().text()));
    body[key] = *nanos;
  }
  const std::string* limit = o.Find("--limit");
  const std::string* latest = o.Find("--latest");
  const std::string* page_size = o.Find("--page-size");
  // --latest and --page-size may be combined, since the page size only changes how the span is
  // fetched. --limit excludes both because it stands for a single request.
  if ((limit != nullptr) + (latest != nullptr) > 1) return c.Fail(kExitUsage, "--limit and --latest exclude each other");
  if (limit != nullptr && page_size != nullptr) return c.Fail(kExitUsage, "--limit and --page-size exclude each other");
  if (limit != nullptr) {
    auto n = Count(*limit);
    if (!n) return c.Fail(kExitUsage, "--limit takes a whole number");
    // This path bypasses ReadAuditSpan and prints one answer as it comes. Unlike the other two
    // options, --limit lets 0 through.
    body["limit"] = *n;
    return c.Call("POST", "/team/auditTeam", body.dump(), AuditView);
  }
  std::optional<long long> newest;
  if (latest != nullptr) {
    newest = Count(*latest);
    if (!newest || *newest == 0) return c.Fail(kExitUsage, "--latest takes a whole number above 0");
  }
  std::optional<long long> size;
  if (page_size != nullptr) {
    size = Count(*page_size);
    if (!size || *size == 0) return c.Fail(kExitUsage, "--page-size takes a whole number above 0");
  }
  // --latest is not sent to the backend: the whole span is read first and then cut to the newest
  // events.
  auto answer = ReadAuditSpan(c, std::move(body), size);
  if (!answer) return answer.error();
  // ReadAuditSpan also returns answers with an error status, so Report has to deal with those too;
  // Latest leaves them as they are.
  return c.Report("POST", "/team/auditTeam", newest ? Latest(std::move(*answer), *newest) : *answer, AuditView);
}

}  // namespace

// The two numbers of an entry bound the raw argument count, with options and their values
// included: audit allows 13, the team plus six options of two words each. The handlers check the
// free arguments again after SplitOptions where they have options.
std::vector<Command> TeamCommands() {
  return {
      {"team-get", "TID", "print a team", "POST /team/get.", 1, 1, RunTeamGet},
      {"team-rename", "TID NAME", "rename a team and print it", "POST /team/update.", 2, 2, RunTeamRename},
      {"teams", "[--format table|json]", "print the teams of the administrator logged in, with their roles",
       "GET /team/myTeams. --format table prints the table also into a pipe (for less or grep).", 0, 2, RunTeams,
       {"--format"}},
      {"members", std::string(kMembersUsage), "print a team's members",
       "POST /team/getTeamMembers. Without a STATUS every member is listed; otherwise only members with one\n"
       "of the statuses given (for example active, invited, archived). On a terminal a table (name, e-mail,\n"
       "role, status, archiving time, user id); --format csv gives a header row and one row per member,\n"
       "jsonl one member record per line. In JSON archivedAt is shown in the service machine's time zone;\n"
       "hasPendingKeyRestoreRequest tells whether the member asked for a data-key restoration.",
       1, 66, RunMembers, {"--format"}},
      {"team-with-members", "TID [--format table|json]", "print a team together with all its members",
       "GET /team/teamWithMembers. --format table prints the tables also into a pipe.", 1, 3, RunTeamWithMembers,
       {"--format"}},
      {"invite", std::string(kInviteUsage), "invite someone into a team and print the new member",
       "POST /team/inviteMember. The address may carry a display name (\"Jane Doe <jane@example.com>\");\n"
       "the bare address is sent, in lower case. ROLE is team:member (the default) or team:guest.\n"
       "--csv FILE invites every row of a CSV file (\"-\": standard input): e-mail, first name, last name,\n"
       "and optionally role and locale, in that order or as named by a header row (email, first name,\n"
       "last name, role, locale); --role and --locale fill in rows that leave them empty. Every row is\n"
       "tried; a summary (row, result) follows, and the exit code is that of the first row that failed.",
       2, 10, RunInvite, {"--role", "--locale", "--csv", "--format"}},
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
       "POST /team/auditTeam. TIME is a date (2024-03-01: local midnight at its start), RFC 3339\n"
       "(2024-03-01T09:30:00Z, 2024-03-01T09:30:00+01:00) or nanoseconds since 1970; without --from\n"
       "or --to that side is open. The whole span is read: when the backend answers with its first\n"
       "part only, the rest is asked for from the last event on (--page-size N asks for N events at a\n"
       "time). --latest N prints the newest N events of the span; --limit N asks once for at most N\n"
       "events (the backend's first N, the oldest). Prints the events in the order\n"
       "the backend sends them: on a terminal a table (local time, author, event, details), else a\n"
       "JSON list; --format csv gives a header row and one row per event, jsonl one event per line.",
       1, 13, RunAudit, {"--from", "--to", "--limit", "--latest", "--page-size", "--format"}},
  };
}

}  // namespace quork::admin
