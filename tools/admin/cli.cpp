/*
 * Carries a subcommand's request to the service and turns the answer into output and an exit code.
 * Call runs Send and then Report: Send connects on first use, reusing a saved registration when
 * its service key still matches, and registers again when the answer shows that another UI has
 * taken over. Report prints a success as raw JSON, as picked entries or through a view, and a
 * failure as one sentence. The two halves share last_request_, which keeps just the ids of the
 * last answered request, so Report must follow the Send it belongs to.
 */
#include "admin/cli.h"

#include <algorithm>
#include <initializer_list>
#include <ostream>

#include "admin/client_state.h"
#include "admin/jq_filter.h"
#include "admin/scrubbed.h"
#include "channel/security_service.h"
#include "frame/json_parse.h"
#include "platform/credential_store.h"

namespace quork::admin {
namespace {

// The ids a request names (its JSON body's teamID/userID/email members,
// else the query's team=), for sentences that say what was not found.
struct Subject {
  // A field left empty means that the request did not name that id; Explanation then falls back to
  // a more general sentence.
  std::string team, user, email;
};

// The first key that holds a string wins and other types are passed over: {"teamID": 7, "team":
// "t1"} gives "t1" for the team keys. A discarded parse result is no object, so it gives "".
std::string StringMember(const nlohmann::json& body, std::initializer_list<std::string_view> keys) {
  if (!body.is_object()) return "";
  for (std::string_view key : keys) {
    auto it = body.find(std::string(key));
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

Subject SubjectOf(std::string_view path, std::string_view request_body) {
  Subject s;
  if (!request_body.empty()) {
    nlohmann::json body = ParseJsonOrDiscarded(request_body);
    s.team = StringMember(body, {"teamID", "TeamID", "team"});
    s.user = StringMember(body, {"userID", "UserID"});
    s.email = StringMember(body, {"email"});
  }
  if (s.team.empty()) {
    // The body's team wins; the query is read just when the body named none. For
    // "/members?team=t1&x=2" the text after "team=" is "t1&x=2", cut at '&' to "t1". Without an
    // '&', find gives npos and substr keeps the rest. The value stays percent-encoded.
    if (auto at = path.find("team="); at != std::string_view::npos) {
      std::string_view v = path.substr(at + 5);
      s.team = std::string(v.substr(0, v.find('&')));
    }
  }
  return s;
}

// Only the ids of a request body (never its secrets), as JSON text.
std::string IdsOf(std::string_view request_body) {
  // The path is left empty because FailureSentence gets the path again and finds a query's team
  // there itself.
  Subject s = SubjectOf("", request_body);
  nlohmann::json ids = nlohmann::json::object();
  if (!s.team.empty()) ids["teamID"] = s.team;
  if (!s.user.empty()) ids["userID"] = s.user;
  if (!s.email.empty()) ids["email"] = s.email;
  // The replace handler puts U+FFFD in place of bytes that are no UTF-8, where the default handler
  // would throw.
  return ids.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool TakesPassphrase(std::string_view path) {
  return path == "/team/create" || path == "/team/generateKeys" || path == "/team/restoreDataKey" ||
         path == "/archive/export";
}

// What a person reads for an answer that is not a 2xx: the cause first, from
// the route and the answer's code and record; where the answer cannot tell
// the causes apart, the likely ones in order. The status stays in brackets
// for whoever reads the service's log beside it.
std::string Explanation(std::string_view path, const Subject& subject, int status, const nlohmann::json& record) {
  // A record without an integer Code leaves code at 0. The contains test must come first, because
  // operator[] on a const object requires the key to exist.
  const bool coded = record.is_object() && record.contains("Code") && record["Code"].is_number_integer();
  const long long code = coded ? record["Code"].get<long long>() : 0;
  switch (status) {
    case 400:
      return "the service refused the request (400 bad request)";
    case 401:
      // The order matters: a login has no session to lack, code 1004 names the account password on
      // any other route, and just then is a 401 with a JSON object on a passphrase route read as a
      // wrong passphrase. A bare 401 on such a route falls through to "not logged in".
      if (path == "/login") return "wrong user name or password (401)";
      if (code == 1004) return "wrong account password: give the password you log in with, not the key backup passphrase (401)";
      if (TakesPassphrase(path) && record.is_object()) {
        return "wrong key backup passphrase: give the passphrase chosen at key-backup, not the login password (401)";
      }
      return "not logged in (401): log in with \"quork-admin login USER\". Likely causes, in order: nobody has "
             "logged in since the service started (a restart ends the session); the session was logged out or "
             "expired; the service refused this request's signature (run the command again)";
    case 403:
      if (path == "/login") {
        return "this user may not log in here: only an administrator of a team (or a user without a team yet) "
               "is let in (403 forbidden)";
      }
      if (path == "/archive/export") {
        return "the service may not write the export there (403): the path is not a folder, or the service's "
               "user may not write in it";
      }
      if (!subject.team.empty()) {
        return fmt::format("forbidden (403): the administrator logged in may not do this in team {} (\"quork-admin "
                           "teams\" lists the teams and roles)",
                           subject.team);
      }
      return "forbidden (403)";
    case 404:
      // Member and team together are tested before the team alone, since the second test would
      // also match and hide the member's id.
      if (!subject.user.empty() && !subject.team.empty()) {
        return fmt::format("member {} or team {} not found (404): \"quork-admin members {}\" lists the team's "
                           "members, \"quork-admin teams\" the teams",
                           subject.user, subject.team, subject.team);
      }
      if (!subject.team.empty()) {
        return fmt::format("team {} not found (404): \"quork-admin teams\" lists the ids of your teams", subject.team);
      }
      return "not found (404): no such route or record";
    case 409:
      if (!subject.email.empty()) return fmt::format("{} is already invited or a member (409 conflict)", subject.email);
      return "the record exists already (409 conflict)";
    case 412:
      return "the record changed meanwhile (412): read it again and retry";
    case 504:
      return "the backend is unreachable (504): check the network, and the outbound proxy (\"quork-admin "
             "proxy-get\")";
    default:
      break;
  }
  if (status >= 500 && status < 600) {
    return fmt::format("the service failed ({}): its log (standard error of quork-steward) says why", status);
  }
  return fmt::format("unexpected answer {}", status);
}

// Adds advice to the two failures a person can cure by starting the service: a missing key and a
// refused connection. The second prints just the root error, without the context wrapped around
// it; other errors keep their full text.
std::string ConnectFailure(const Error& err, int port) {
  if (err.RootIs(platform::ErrSecretNotFound())) {
    return err.text() + "; is the service running? It publishes its key at every start";
  }
  if (uiclient::IsNoService(err)) {
    return fmt::format("{}; start one (\"make run\" for the demo, or \"quork-steward -port {}\"), or give the port "
                       "of the one running with --port",
                       err.Root().text(), port);
  }
  return err.text();
}

// The service's error record in words: ": error 1004: <message>" for a coded
// record ({"Code", "Subcode", "Message", "Details"}), ": <text>" for an
// {"error": <text>} answer, nothing for any other body.
std::string RecordClause(const nlohmann::json& body) {
  if (!body.is_object()) return "";
  // {"Code": 1004, "Subcode": 2, "Message": "bad"} gives ": error 1004/2: bad". A Subcode of 0 and
  // an empty Message are left out. A record with an integer Code never reaches the "error" member
  // below.
  if (auto code = body.find("Code"); code != body.end() && code->is_number_integer()) {
    std::string clause = fmt::format(": error {}", code->get<long long>());
    if (auto sub = body.find("Subcode"); sub != body.end() && sub->is_number_integer() && sub->get<long long>() != 0) {
      clause += fmt::format("/{}", sub->get<long long>());
    }
    if (auto message = body.find("Message"); message != body.end() && message->is_string() &&
                                             !message->get_ref<const std::string&>().empty()) {
      clause += ": " + message->get<std::string>();
    }
    return clause;
  }
  if (auto error = body.find("error"); error != body.end() && error->is_string()) {
    return ": " + error->get<std::string>();
  }
  return "";
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: a byte such as 0xC3 would be negative as a signed char,
  // and c >> 4 would then index outside kHex. Here it gives 12 and 3, so "%C3". Text in UTF-8 is
  // escaped byte by byte, and a space (0x20) becomes "%20".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int ExitCodeForStatus(int status) {
  if (status >= 200 && status < 300) return kExitOk;
  // Statuses with an exit code of their own are matched before their class: 504 gives
  // kExitUnreachable while 503 gives kExitServerError. Anything outside 200 to 499, a 302
  // included, ends as kExitServerError.
  switch (status) {
    case 400: return kExitBadRequest;
    case 401: return kExitNotLoggedIn;
    case 504: return kExitUnreachable;
    default: break;
  }
  if (status >= 400 && status < 500) return kExitClientError;
  return kExitServerError;
}

OutputFormat DefaultFormat(const GlobalOptions& options) {
  if (options.json || options.pretty || !options.terminal || !options.jq.empty() || !options.fields.empty()) {
    return OutputFormat::kJson;
  }
  return OutputFormat::kPeople;
}

// The options are copied, not moved, into options_, because DefaultFormat still reads the
// parameter afterwards. The streams are held by reference and must outlive the context.
CommandContext::CommandContext(GlobalOptions options, std::vector<std::string> args, std::ostream& out,
                               std::ostream& err)
    : options_(options), args_(std::move(args)), out_(out), err_(err), format_(DefaultFormat(options)) {}

void CommandContext::PrintJson(std::string_view json_text) {
  if (options_.pretty) {
    // The ordered parse keeps the members in the service's order. Text that does not parse is
    // printed unchanged instead of being lost.
    nlohmann::ordered_json doc = ParseOrderedJsonOrDiscarded(json_text);
    if (!doc.is_discarded()) {
      out_ << doc.dump(2) << '\n';
      return;
    }
  }
  out_ << json_text << '\n';
}

int CommandContext::PrintData(std::string_view json_text) {
  if (options_.jq.empty()) {
    PrintJson(json_text);
    return kExitOk;
  }
  // RunJq hands back its results together, so a failing program leaves standard output empty and
  // reports just the error.
  Result<std::vector<std::string>> outputs = RunJq(options_.jq, json_text);
  if (!outputs) return Fail(kExitUsage, outputs.error().text());
  for (const std::string& line : *outputs) out_ << line << '\n';
  return kExitOk;
}

int CommandContext::Fail(int code, std::string_view sentence) {
  err_ << "quork-admin: " << sentence << '\n';
  return code;
}

// Registering comes first, since it gives the client the keys to be saved. A failed registration
// or an unknown credentials directory is returned as an error; a failed save is a warning, which
// --quiet hides.
Status CommandContext::RegisterAndSave(uiclient::UiClient& client) {
  if (auto ok = client.Register(); !ok) return ok;
  auto dir = client.CredentialsDirectory();
  if (!dir) return std::unexpected(dir.error());
  // Not being able to save only costs a registration next time.
  if (auto saved = SaveRegistration(*dir, {*client.service_key(), *client.ui_key()}, client.options().credential_user);
      !saved && !options_.quiet) {
    err_ << "quork-admin: warning: " << saved.error().text() << '\n';
  }
  return {};
}

Result<uiclient::UiClient> CommandContext::Connect(bool& reused) {
  reused = false;
  uiclient::Options opts;
  opts.port = options_.port;
  opts.plain = options_.plain;
  opts.timeout = timeout_;
  opts.credential_user = channel::CredentialUserFor(options_.data_folder);
  uiclient::UiClient client(opts);
  // A plain service uses no keys, so the client is ready here and reused stays false, which also
  // keeps Send from trying to register again.
  if (options_.plain) return client;
  if (auto ok = client.LoadServiceKey(); !ok) return std::unexpected(ok.error());
  auto dir = client.CredentialsDirectory();
  if (!dir) return std::unexpected(dir.error());
  // A saved registration belongs to one service key. When the service has published another key
  // since, the comparison fails and a fresh registration replaces the saved one.
  if (auto saved = LoadRegistration(*dir, opts.credential_user); saved && saved->service_key == *client.service_key()) {
    client.UseKeys(saved->service_key, saved->ui_key);
    reused = true;
    return client;
  }
  if (auto ok = RegisterAndSave(client); !ok) return std::unexpected(ok.error());
  return client;
}

// Never looks at the saved registration, as the caller asks for a new one. It works on a client of
// its own and leaves client_ as it was.
Status CommandContext::RegisterNow() {
  if (options_.plain) return Errorf("a service started with -encrypt=false takes no registration");
  uiclient::Options opts;
  opts.port = options_.port;
  opts.credential_user = channel::CredentialUserFor(options_.data_folder);
  uiclient::UiClient client(opts);
  if (auto ok = client.LoadServiceKey(); !ok) return ok;
  return RegisterAndSave(client);
}

std::expected<uiclient::Answer, int> CommandContext::Send(std::string_view method, std::string_view path,
                                                         std::string_view body) {
  // Connecting is put off to the first request and the client kept, so a command sending several
  // requests registers once at most, unless another UI takes over.
  if (!client_) {
    bool reused = false;
    auto client = Connect(reused);
    if (!client) return std::unexpected(Fail(kExitFailure, ConnectFailure(client.error(), options_.port)));
    client_.emplace(std::move(*client));
    reused_ = reused;
  }
  auto answer = client_->Do(method, path, body);
  if (reused_) {
    // Another UI registered after our saved registration: the service opened
    // nothing of ours (400 before any handler) or sealed its answer for the
    // other key. Register again; resend when nothing was carried out or the
    // request only reads.
    const bool refused = answer && answer->status == 400 && answer->body.empty() && !body.empty();
    const bool unopened = !answer && answer.error().RootIs(uiclient::ErrAnswerNotOpened());
    // A 400 counts as refused just when the request had a body and the answer has none. An answer
    // that explains itself came from a handler, and resending would not help.
    if (refused || unopened) {
      if (auto ok = RegisterAndSave(*client_); !ok) {
        return std::unexpected(Fail(kExitFailure, ConnectFailure(ok.error(), options_.port)));
      }
      // Cleared before the resend, so a second failure is reported instead of leading to another
      // registration.
      reused_ = false;
      // A refused request was not carried out and a GET changes nothing, so both can be repeated.
      // An unopened answer to a POST means the work may be done already, and sending it twice
      // could do it twice.
      if (refused || method == "GET") {
        answer = client_->Do(method, path, body);
      } else {
        return std::unexpected(
            Fail(kExitFailure, fmt::format("{} {}: the request was carried out, but its answer was sealed for "
                                           "another UI that registered since; quork-admin has registered again",
                                           method, path)));
      }
    } else if (answer && (answer->ok() || !answer->body.empty())) {
      // A bare failure status, such as a 401 with no body, proves nothing about the registration,
      // so reused_ then stays true and the next Send checks again.
      reused_ = false;  // the saved registration is still ours
    }
  }
  if (!answer) {
    return std::unexpected(
        Fail(kExitFailure, fmt::format("{} {}: {}", method, path, ConnectFailure(answer.error(), options_.port))));
  }
  // Keeps the ids alone, so that no password from the body outlives the request. A request that
  // got no answer leaves the earlier value in place.
  last_request_ = IdsOf(body);
  return std::move(*answer);
}

std::string CommandContext::FailureSentence(std::string_view method, std::string_view path,
                                            const uiclient::Answer& answer, std::string_view request_body) {
  nlohmann::json record;
  if (!answer.body.empty()) record = ParseJsonOrDiscarded(answer.body);
  // Explanation compares whole routes, so the query is cut off for it, while SubjectOf gets the
  // full path to find "team=" in. Without a '?', find gives npos and the route is the whole path.
  const std::string_view route = path.substr(0, path.find('?'));
  std::string sentence = fmt::format("{} {}: {}", method, path,
                                     Explanation(route, SubjectOf(path, request_body), answer.status,
                                                 record.is_discarded() ? nlohmann::json() : record));
  if (answer.body.empty()) return sentence;
  // A body that is no JSON, perhaps a long page, is cut to its first 200 bytes and goes through
  // Printable before it reaches the terminal.
  if (record.is_discarded()) return sentence + ": " + Printable(answer.body.substr(0, 200));
  return sentence + RecordClause(record);
}

void CommandContext::PrintText(std::string_view text) { out_ << text; }

int CommandContext::Report(std::string_view method, std::string_view path, const uiclient::Answer& answer,
                           View view) {
  nlohmann::ordered_json doc;
  // Declared right after doc and before it is filled, so on each return path it is destroyed
  // first, while doc still exists.
  const Scrubbed scrub_doc(doc);
  if (!answer.body.empty()) doc = ParseOrderedJsonOrDiscarded(answer.body);
  const bool is_json = !answer.body.empty() && !doc.is_discarded();
  if (answer.ok()) {
    if (answer.body.empty()) return kExitOk;
    // --jq and --json FIELDS take effect in the JSON form alone. A command's --format table sets
    // another form, and the answer then goes to the view. A success that is no JSON is printed as
    // it came, whatever the options.
    const bool scripted = !options_.jq.empty() || !options_.fields.empty();
    if (!is_json) {
      out_ << answer.body << '\n';
    } else if (scripted && format_ == OutputFormat::kJson) {
      return PrintScripted(doc);
    } else if (format_ == OutputFormat::kJson) {
      PrintJson(answer.body);
    } else {
      PrintText((view != nullptr ? view : RecordView)(doc, format_));
    }
    return kExitOk;
  }
  // Scripts read the service's error record on standard output; people have
  // it in the sentence.
  if (is_json && format_ == OutputFormat::kJson) PrintJson(answer.body);
  // last_request_ holds the ids that Send kept, written under the names SubjectOf looks for, so
  // the sentence can name the team or member without the original body.
  return Fail(ExitCodeForStatus(answer.status), FailureSentence(method, path, answer, last_request_));
}

std::optional<Secret> DumpJson(const nlohmann::json& body) {
  try {
    // nlohmann's dump throws on strings that are no UTF-8. The exception ends here, and callers
    // test for nullopt instead.
    return JsonSecret(body);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

int CommandContext::CallJson(std::string_view method, std::string_view path, nlohmann::json body, View view) {
  // body is taken by value, so the scrubbing works on this function's own copy; a caller that
  // passed an lvalue still holds its strings.
  const Scrubbed scrub_body(body);
  std::optional<Secret> text = DumpJson(body);
  if (!text) return Fail(kExitUsage, kNotUtf8);
  return Call(method, path, *text, view);
}

int CommandContext::PrintScripted(const nlohmann::ordered_json& answer) {
  // A command that never called set_entries has no list to pick from, so jq gets the whole answer.
  if (!has_entries_) return PrintData(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  nlohmann::ordered_json entries = answer;
  if (!list_member_.empty()) {
    // An answer lacking the list counts as an empty one, so a program such as ".[]" prints nothing
    // instead of failing on null.
    entries = answer.is_object() && answer.contains(list_member_) ? answer[list_member_]
                                                                   : nlohmann::ordered_json::array();
  }
  if (!options_.fields.empty() && entries.is_array()) {
    nlohmann::ordered_json picked = nlohmann::ordered_json::array();
    std::vector<std::string> names = SplitFields(options_.fields);
    for (const nlohmann::ordered_json& entry : entries) {
      nlohmann::ordered_json one = nlohmann::ordered_json::object();
      for (const std::string& name : names) {
        // A field the entry lacks becomes null, so the picked entries share the same members in
        // the order asked: "email,role" on {"email": "a", "x": 1} gives {"email": "a", "role":
        // null}.
        one[name] = entry.is_object() && entry.contains(name) ? entry[name] : nlohmann::ordered_json();
      }
      picked.push_back(std::move(one));
    }
    entries = std::move(picked);
  }
  return PrintData(entries.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<std::string> SplitFields(std::string_view list) {
  std::vector<std::string> names;
  // For "a,,c" the first pass takes "a" and leaves ",c", the second finds an empty name and skips
  // it, and the third takes "c" and stops for want of a comma. A trailing comma empties the list
  // and ends the loop, and "," alone gives no names.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

// Needs set_entries to have been called before it, since it checks against field_names_. Without
// --json FIELDS there is nothing to check and it succeeds at once. A list such as "," is not empty
// but names nothing, so it has a refusal of its own.
int CommandContext::CheckFields(std::string_view command) {
  if (options_.fields.empty()) return kExitOk;
  if (!has_entries_) return Fail(kExitUsage, fmt::format("{} takes no --json FIELDS; {} do", command, kFieldCommandsText));
  std::vector<std::string> names = SplitFields(options_.fields);
  if (names.empty()) return Fail(kExitUsage, "--json FIELDS names no field");
  std::string valid;
  for (std::string_view v : field_names_) valid += (valid.empty() ? "" : ", ") + std::string(v);
  for (const std::string& name : names) {
    if (std::find(field_names_.begin(), field_names_.end(), name) == field_names_.end()) {
      return Fail(kExitUsage,
                  fmt::format("{}: unknown field \"{}\" for --json; valid fields: {}", command, Printable(name), valid));
    }
  }
  return kExitOk;
}

ValueOptions SplitOptions(const std::vector<std::string>& args, const std::vector<std::string_view>& options) {
  ValueOptions out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::find(options.begin(), options.end(), args[i]) == options.end()) {
      out.rest.push_back(args[i]);
      continue;
    }
    // With "--format" as an option, {"t1", "--format", "csv"} gives rest {"t1"} and the pair
    // ("--format", "csv"). The next word is taken as the value whatever it looks like, even
    // another option's name. An option in last place sets error and stops. Repeated options are
    // all kept, and Find returns the first.
    if (i + 1 >= args.size()) {
      out.error = args[i] + " needs a value";
      return out;
    }
    out.values.emplace_back(args[i], args[i + 1]);
    ++i;
  }
  return out;
}

bool TakeFormat(CommandContext& c, const ValueOptions& o, std::string_view command) {
  const std::string* name = o.Find("--format");
  // No --format is a success that keeps the form chosen by DefaultFormat or by the command itself.
  if (name == nullptr) return true;
  auto format = ParseOutputFormat(*name);
  if (!format) {
    c.Fail(kExitUsage,
           fmt::format("{} --format takes table, json, csv or jsonl, not \"{}\"", command, Printable(*name)));
    return false;
  }
  c.set_format(*format);
  return true;
}

int CommandContext::Call(std::string_view method, std::string_view path, std::string_view body, View view) {
  auto answer = Send(method, path, body);
  // The error is the exit code of a failure that Send has already printed, so it is passed on
  // without a second message.
  if (!answer) return answer.error();
  const Scrubbed scrub_answer(answer->body);
  return Report(method, path, *answer, view);
}

}  // namespace quork::admin
