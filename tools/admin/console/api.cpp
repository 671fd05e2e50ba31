/*
 * Answers the page's API calls by turning them into requests to the service or handing them to the
 * export job. Handle parses the body into one JSON object, then tries /status and /logout, then
 * the table of one-to-one calls, then the routes with code of their own. A table entry goes
 * through Run, which checks and renames the fields, and Send, which makes the call and takes key
 * members out of the answer; ServiceFailure turns a refusal into a sentence for the page. The
 * proxy and invitation routes build their own request and join at Send. Apart from the service
 * link and the export job, no state lives from one call to the next.
 */
#include "admin/console/api.h"

#include <algorithm>
#include <set>

#include "admin/cli.h"
#include "admin/csv_reader.h"
#include "admin/scrubbed.h"
#include "admin/views.h"
#include "admin/console/fields.h"
#include "frame/json_parse.h"
#include "frame/path.h"

namespace quork::admin::console {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// How Run checks a value: a required text may not be empty, a bool has to be a JSON true or false
// (the text "true" is refused), and a text list that is absent goes out as an empty list.
enum class Kind { kText, kBool, kTextList };
// Read by ServiceFailure alone: it decides whether a 401 may mean a wrong secret instead of a lost
// session, and which word the sentence uses.
enum class SecretKind { kNone, kPassword, kPassphrase };  // what a call carries

// A field the page sends, and its name in the service's request.
struct Field {
  std::string_view name;
  // The spelling differs between routes of the service ("teamID", "TeamID", "team"), so it is set
  // per entry and cannot be derived from `name`.
  std::string_view service;
  Kind kind = Kind::kText;
  // Has no effect on an absent kTextList, which Run fills with an empty list before it looks at
  // this flag.
  bool required = true;
};

// A call the page makes that maps onto one call of the service. For a GET
// of the service the one field goes into the query.
struct Forward {
  // Together the key Handle searches by; the same path may stand twice with different methods, as
  // /settings/error-reports does.
  std::string_view method, path;
  // What Run sends to. Entries made by hand further down may leave these empty: they serve for the
  // wording of failures, and Send gets the real method and target as arguments.
  std::string_view service_method, service_path;
  std::vector<Field> fields;
  // Continues sentences such as "The service could not ..." and "You may not ...", so it has to be
  // a lower-case verb phrase without a full stop.
  std::string_view what;  // "create the team", for sentences
  SecretKind secret = SecretKind::kNone;
  // Used for a 404 that brings no message of the service's own. Calls that name only a team
  // override it, so that the page does not speak of a member.
  std::string_view not_found = "The team or member was not found; it may have been removed.";
};

// Built on the first call and kept for the life of the process, so references to entries stay
// valid. The string_views point at literals. Adding a plain call takes an entry here and nothing
// in Handle.
const std::vector<Forward>& Forwards() {
  static const std::vector<Forward> table = {
      {"POST", "/login", "POST", "/login", {{"username", "Username"}, {"password", "Password"}}, "log in",
       SecretKind::kPassword},
      {"POST", "/key-backup", "POST", "/keyBackup", {{"passphrase", "passphrase"}}, "back up the keys",
       SecretKind::kPassphrase},
      {"GET", "/teams", "GET", "/team/myTeams", {}, "list the teams"},
      {"POST", "/teams/create", "POST", "/team/create", {{"name", "teamName"}, {"passphrase", "passphrase"}},
       "create the team", SecretKind::kPassphrase},
      {"POST", "/teams/repair", "POST", "/team/generateKeys", {{"teamID", "TeamID"}, {"passphrase", "Passphrase"}},
       "repair the team's keys", SecretKind::kPassphrase, "The team was not found."},
      {"POST", "/teams/rename", "POST", "/team/update", {{"teamID", "teamID"}, {"name", "teamName"}},
       "rename the team", SecretKind::kNone, "The team was not found."},
      {"POST", "/team", "POST", "/team/get", {{"teamID", "teamID"}}, "read the team", SecretKind::kNone,
       "The team was not found."},
      {"POST", "/team/seats", "GET", "/team/licenseInfo", {{"teamID", "team"}}, "read the seats", SecretKind::kNone,
       "The team was not found."},
      {"POST", "/team/subscription", "GET", "/team/subscriptionInfo", {{"teamID", "team"}},
       "read the subscription", SecretKind::kNone, "The team was not found."},
      {"POST", "/members", "POST", "/team/getTeamMembers",
       {{"teamID", "teamID"}, {"status", "status", Kind::kTextList, false}}, "list the members", SecretKind::kNone,
       "The team was not found."},
      {"POST", "/members/invite", "POST", "/team/inviteMember",
       {{"email", "email"},
        {"firstName", "firstName"},
        {"lastName", "lastName"},
        {"locale", "locale", Kind::kText, false},
        {"role", "role", Kind::kText, false},
        {"teamID", "teamID"}},
       "invite the member"},
      {"POST", "/members/reinvite", "POST", "/team/reinviteMember", {{"teamID", "TeamID"}, {"userID", "UserID"}},
       "send the invitation again"},
      {"POST", "/members/revoke", "POST", "/team/revokeInvitation", {{"teamID", "teamID"}, {"userID", "userID"}},
       "revoke the invitation"},
      {"POST", "/members/rename", "POST", "/team/updateUserNames",
       {{"teamID", "teamID"}, {"userID", "userID"}, {"firstname", "firstname"}, {"lastname", "lastname"}},
       "correct the name"},
      {"POST", "/members/archive", "POST", "/team/archiveMember",
       {{"teamID", "TeamID"}, {"userID", "UserID"}, {"password", "Password"}}, "archive the member",
       SecretKind::kPassword},
      {"POST", "/members/restore-key", "POST", "/team/restoreDataKey",
       {{"teamID", "TeamID"}, {"userID", "UserID"}, {"passphrase", "Passphrase"}}, "restore the data key",
       SecretKind::kPassphrase},
      {"POST", "/members/reject-restore", "POST", "/team/rejectDataKeyRestoration",
       {{"teamID", "TeamID"}, {"userID", "UserID"}}, "decline the restoration request"},
      {"GET", "/settings/error-reports", "GET", "/config/errorreport", {}, "read the error-report setting"},
      {"POST", "/settings/error-reports", "POST", "/config/errorreport", {{"disable", "disable", Kind::kBool}},
       "change the error-report setting"},
  };
  return table;
}

// Goes out with status 503 and "service": "down" when a request gets no answer at all; /status
// reports the same state with a 200 instead.
constexpr std::string_view kServiceDown =
    "The Quork Steward service is not running. Start it; this page reconnects by itself.";
constexpr std::string_view kLoggedOut = "You are not logged in, or your session has expired. Log in again.";
// Stands in for a 502 or 504 of the service that has no message; the page gets 504 for both.
constexpr std::string_view kUnreachable =
    "The messenger's backend cannot be reached. Check the network connection or the proxy in Settings.";

// Every failure has the same shape, a JSON object with "error", plus whatever `extra` adds.
// "error" is set last, so `extra` cannot replace the sentence.
Reply Failure(int status, std::string_view sentence, Json extra = Json::object()) {
  extra["error"] = sentence;
  return {status, extra.dump()};
}

// Key material leaves the console for no page, not even public keys: the
// key rings of users and members are taken out of the answers.
void DropKeys(Json& value, int depth = 0) {
  // Bounds the recursion, so deeply nested input cannot use up the stack.
  if (depth > 64) return;
  if (value.is_object()) {
    // Erasing comes before the descent, so a removed subtree is not walked. Erasing a key the
    // object lacks does nothing, so no lookup is needed.
    for (const char* key : {"keyRing", "key_ring", "publicKey", "public_key"}) value.erase(key);
    for (auto& item : value) DropKeys(item, depth + 1);
  } else if (value.is_array()) {
    for (auto& item : value) DropKeys(item, depth + 1);
  }
}

// The service's own message in an error record ({"Code","Message"} or
// {"error": text}), or empty.
std::string RecordMessage(std::string_view body) {
  Json record = ParseJsonOrDiscarded(body);
  // A body that is empty or not JSON ends here too, since a discarded value is no object; the
  // caller then falls back on a sentence chosen by status.
  if (!record.is_object()) return "";
  // The first of these that holds a non-empty text wins, so an empty "Message" does not hide a
  // filled "error".
  for (const char* key : {"Message", "error", "message"}) {
    if (auto it = record.find(key); it != record.end() && it->is_string() && !it->get<std::string>().empty()) {
      std::string text = it->get<std::string>();
      // Makes a sentence of it: "no such team" becomes "No such team.". The cast to unsigned char
      // is needed because std::toupper is undefined for negative values, which bytes of UTF-8 text
      // can be where char is signed.
      text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      if (text.back() != '.') text += '.';
      return text;
    }
  }
  return "";
}


}  // namespace

namespace {

// Whether `object` has the text member `key`, not empty (read in place:
// the member may be a password).
bool HasText(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The text member `key` of `object` as a Secret, or empty.
Secret SecretOf(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  // A number, a null or a missing member all give the same empty Secret as an empty text, so the
  // caller needs no type check of its own.
  if (it == object.end() || !it->is_string()) return {};
  return Secret::CopyOf(it->get_ref<const std::string&>());
}

// The page's body as an object; discarded when it is none.
Json ParseObject(std::string_view body) {
  // A call without a body, such as a GET, counts as an empty object, so the field lookups later
  // work without a special case.
  if (body.empty()) return Json::object();
  Json doc = ParseJsonOrDiscarded(body);
  // Valid JSON of another type, such as [1], is turned into the discarded value too, so Handle has
  // one test for every bad body.
  if (!doc.is_object()) return Json(Json::value_t::discarded);
  return doc;
}

}  // namespace

// Carries one page call to the service. Run is the way in for table entries; routes that build
// their own request use Send, or ServiceFailure alone when they read the answer themselves.
class ApiCall {
 public:
  ApiCall(ServiceLink& link) : link_(link) {}

  // Whether the administrator is logged in right now (for a 401 that may
  // also mean a wrong password).
  std::optional<bool> LoggedIn() {
    auto answer = link_.Do("GET", "/isLoggedIn", {}, std::chrono::seconds(20));
    // No answer is kept apart from a refusal: nullopt means the state is unknown, false means that
    // the service replied with something other than a 2xx.
    if (!answer) return std::nullopt;
    return answer->ok();
  }

  // The reply for a service answer that is not a 2xx.
  Reply ServiceFailure(const uiclient::Answer& answer, const Forward& f) {
    return ServiceFailure(answer.status, answer.body, f);
  }
  // Goes from the special to the general: login, then 401, then backend trouble, then the
  // service's own message, and only then a sentence by status. The order matters, because a
  // message from the service would otherwise win over the login and 401 cases, which the page has
  // to tell apart.
  Reply ServiceFailure(int status, std::string_view body, const Forward& f) {
    std::string message = RecordMessage(body);
    if (f.path == "/login") {
      // There is no session to lose at login, so a 401 is about what was typed. It becomes a 400,
      // which keeps the page from treating it as an expired session.
      if (status == 401) return Failure(400, "The e-mail address or the password is wrong.");
      if (status == 403) {
        return Failure(403, "This account administers none of its teams. Only team administrators can log in here.");
      }
    }
    if (status == 401) {
      const bool secret = f.secret != SecretKind::kNone;
      // A 401 on a call with a secret has two possible causes, so the service is asked once more.
      // Archiving with a wrong password: 401, then /isLoggedIn says yes, so the page gets 400 "The
      // password is wrong." If that second request gets no answer, value_or(false) makes it a lost
      // session.
      if (secret && LoggedIn().value_or(false)) {
        return Failure(400, f.secret == SecretKind::kPassword ? "The password is wrong." : "The passphrase is wrong.");
      }
      // "loggedIn": false lets the page recognise a lost session without reading the sentence.
      return Failure(401, kLoggedOut, {{"loggedIn", false}});
    }
    if (status == 504 || status == 502) return Failure(504, message.empty() ? std::string(kUnreachable) : message);
    // Past this point the service has said nothing readable, so the sentences below are put
    // together from the status and the entry's `what`.
    if (!message.empty()) return Failure(status, message);
    switch (status) {
      case 400: return Failure(400, fmt::format("The service could not {}: it found the request malformed. "
                                                "Check the fields and try again.", f.what));
      case 403:
        // With a passphrase in the request a 403 can have two causes that cannot be told apart
        // here, so the sentence names both.
        return Failure(403, f.secret == SecretKind::kPassphrase
                                ? fmt::format("The service could not {}: the passphrase is wrong, or you may not "
                                              "do this.", f.what)
                                : fmt::format("You may not {}: only the team's administrators may.", f.what));
      case 404: return Failure(404, f.not_found);
      case 409: return Failure(409, fmt::format("Could not {}: it conflicts with the team as it stands now; reload "
                                                "and try again.", f.what));
      case 412: return Failure(412, "Someone changed this meanwhile; reload and try again.");
      default: break;
    }
    // Keeps a real error status such as 500, but a 302, which is neither a success nor an error,
    // becomes 502, so a failure does not reach the page under a status outside 400 to 599.
    return Failure(status >= 400 && status < 600 ? status : 502,
                   fmt::format("The service could not {}; try again later.", f.what));
  }

  // Sends `body` (it may carry a password or passphrase); the answer's body
  // (it may carry key material) is held as a secret while it is read.
  Reply Send(const Forward& f, std::string_view method, std::string_view target, Secret body) {
    auto answer = link_.Do(method, target, body.view());
    // `body` was passed by value, so this is the copy owned here; it is cleared as soon as the
    // request is over and not held while the answer is worked on.
    body.Clear();
    if (!answer) return Failure(503, kServiceDown, {{"service", "down"}});
    // Moved out of the answer, so from here on the text is read through the Secret. The status
    // stays readable in `answer`.
    const Secret answer_body(std::move(answer->body));
    if (!answer->ok()) return ServiceFailure(answer->status, answer_body, f);
    // A 204 promises an empty body but the page is given JSON, so it becomes 200 with "{}". Other
    // 2xx statuses pass through unchanged, also with "{}" when their body is empty.
    Reply reply{answer->status == 204 ? 200 : answer->status, "{}"};
    if (!answer_body.empty()) {
      Json doc = Json::parse(answer_body.view(), nullptr, /*allow_exceptions=*/false);
      const Scrubbed scrub_doc(doc);
      if (doc.is_discarded()) return Failure(502, fmt::format("The service's answer could not be read; try again."));
      // Has to come before the dump, as the dumped text is what the page gets.
      DropKeys(doc);
      reply.body = doc.dump();
    }
    return reply;
  }

  // Builds the service's request from the entry's fields in table order and stops at the first bad
  // one, so nothing is sent unless all of them pass. Members of the page that the entry does not
  // list are ignored.
  Reply Run(const Forward& f, Json& page) {
    // An ordered object keeps the members in the order of the table; a plain nlohmann::json would
    // sort them by name.
    OJson service = OJson::object();
    const Scrubbed scrub_service(service);
    std::string query;
    for (const Field& field : f.fields) {
      auto it = page.find(field.name);
      // An explicit null counts as absent, so the page may send a member it has no value for.
      if (it == page.end() || it->is_null()) {
        // Tested before `required`: the service gets an empty list and not a request without the
        // member. Listing members with no "status" sends "status": [].
        if (field.kind == Kind::kTextList) {
          service[std::string(field.service)] = OJson::array();
        } else if (field.required) {
          return Failure(400, fmt::format("The field \"{}\" is missing.", field.name));
        }
        continue;
      }
      switch (field.kind) {
        case Kind::kText:
          if (!it->is_string()) return Failure(400, fmt::format("The field \"{}\" must be text.", field.name));
          if (field.required && it->get_ref<const std::string&>().empty()) {
            return Failure(400, fmt::format("The field \"{}\" is empty.", field.name));
          }
          // An optional text left blank in a form is dropped, as if it had not been sent. This
          // `continue` belongs to the loop over the fields, not to the switch, so the value is not
          // copied below.
          if (!field.required && it->get_ref<const std::string&>().empty()) continue;
          break;
        case Kind::kBool:
          if (!it->is_boolean()) return Failure(400, fmt::format("The field \"{}\" must be true or false.", field.name));
          break;
        case Kind::kTextList:
          if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); })) {
            return Failure(400, fmt::format("The field \"{}\" must be a list of texts.", field.name));
          }
          break;
      }
      // A GET has no body, so the value goes into the query: /team/seats with teamID "abc" asks
      // for /team/licenseInfo?team=abc. The assignment replaces any earlier query, and the value
      // is read as text, so an entry with a GET to the service may have one kText field at the
      // most.
      if (f.service_method == "GET") {
        query = fmt::format("?{}={}", field.service, QueryEscape(it->get<std::string>()));
      } else {
        service[std::string(field.service)] = *it;
      }
    }
    // An entry without fields is sent with no body at all, not with "{}".
    Secret body = f.service_method == "GET" || f.fields.empty() ? Secret() : JsonSecret(service);
    return Send(f, f.service_method, std::string(f.service_path) + query, std::move(body));
  }

 private:
  ServiceLink& link_;
};

namespace {

// Statuses a page may filter the members by.
bool AllTexts(const Json& list) {
  // An empty array passes as well, so a caller that needs at least one entry has to test for that
  // itself, as the export does with its "userIDs".
  return list.is_array() && std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_string(); });
}

// Makes addresses and header names comparable without regard to case; the cast serves the same
// purpose as in RecordMessage.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Cuts the end first, so a text of blanks only is already empty before the front is looked at, and
// substr(0) then returns an empty text.
std::string Trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return text.substr(i);
}

// Rows per file without the header; the check on the file allows one record more, so a header and
// 1000 rows pass and 1002 records do not.
constexpr size_t kMaxInviteRows = 1000;
constexpr size_t kMaxAuditPages = 1000;
// Compared before each request, not within a page, so the last page read may carry the total past
// it.
constexpr size_t kMaxAuditEvents = 200000;

}  // namespace

Reply Api::Handle(std::string_view method, std::string_view path, std::string_view body) {
  Json page = ParseObject(body);
  // Comes before any routing, so a malformed body is a 400 even for a path that does not exist.
  if (page.is_discarded()) return Failure(400, "The request's body is not a JSON object.");
  const Scrubbed scrub_page(page);
  ApiCall call(link_);

  if (method == "GET" && path == "/status") {
    auto answer = link_.Do("GET", "/isLoggedIn", {}, std::chrono::seconds(10));
    // A stopped service is a normal answer here and not a failure: /status replies with 200 in
    // every state, and the page reads the state from "service" and "loggedIn".
    if (!answer) return {200, Json{{"service", "down"}, {"loggedIn", false}, {"user", nullptr}}.dump()};
    if (!answer->ok()) return {200, Json{{"service", "up"}, {"loggedIn", false}, {"user", nullptr}}.dump()};
    Json login = ParseJsonOrDiscarded(answer->body);
    // contains() is asked first because operator[] would add a null member to `login`.
    Json user = login.is_object() && login.contains("user") ? login["user"] : Json(nullptr);
    DropKeys(user);
    Json out{{"service", "up"}, {"loggedIn", true}, {"user", user}};
    if (login.is_object()) {
      out["teams"] = login.value("teams", Json::array());
      out["needKeyBackup"] = login.value("needKeyBackup", false);
      out["needTeamKeyRepair"] = login.value("needTeamKeyRepair", false);
    }
    return {200, out.dump()};
  }
  if (method == "POST" && path == "/logout") {
    auto answer = link_.Do("POST", "/logout");
    if (!answer) return Failure(503, kServiceDown, {{"service", "down"}});
    if (!answer->ok()) return Failure(answer->status, "The service could not log you out; try again.");
    return {200, "{}"};
  }

  for (const Forward& f : Forwards()) {
    // The entry also limits what can be passed on, since Run copies only the fields it lists.
    if (f.method == method && f.path == path) return call.Run(f, page);
  }

  if (path == "/settings/proxy" && method == "GET") {
    auto answer = link_.Do("GET", "/config/proxy");
    if (!answer) return Failure(503, kServiceDown, {{"service", "down"}});
    if (!answer->ok()) return Failure(answer->status, "The service could not read the proxy settings.");
    const Secret answer_body(std::move(answer->body));
    Json proxy = ParseJsonOrDiscarded(answer_body);
    const Scrubbed scrub_proxy(proxy);
    // An answer that is not an object is shown as empty settings with port 0; value() would throw
    // on anything but an object.
    if (!proxy.is_object()) proxy = Json::object();
    // The password never goes to the page: only whether one is stored.
    const bool set = HasText(proxy, "password");
    Json out{{"type", TextOf(proxy, "type")}, {"host", TextOf(proxy, "host")}, {"port", proxy.value("port", 0)},
             {"username", TextOf(proxy, "username")}, {"passwordSet", set}};
    return {200, out.dump()};
  }
  if (path == "/settings/proxy" && method == "POST") {
    // type, host, port, username; password when a new one is typed,
    // clearPassword to remove the stored one; else the stored one is kept.
    if (!page.value("type", Json()).is_string() || !page.value("host", Json()).is_string() ||
        !page.value("port", Json()).is_number_integer()) {
      return Failure(400, "The proxy needs a type, a host and a port.");
    }
    Secret password;
    // An empty "password" counts as none typed, so leaving the box blank does not by itself clear
    // the stored one; that takes "clearPassword": true, which skips both branches and leaves
    // `password` empty.
    if (HasText(page, "password")) {
      password = SecretOf(page, "password");
    } else if (!page.value("clearPassword", false)) {
      auto answer = link_.Do("GET", "/config/proxy");
      if (!answer) return Failure(503, kServiceDown, {{"service", "down"}});
      const Secret answer_body(std::move(answer->body));
      Json stored = ParseJsonOrDiscarded(answer_body);
      const Scrubbed scrub_stored(stored);
      password = SecretOf(stored, "password");
    }
    // The service's request carries the whole set of settings, the password included, which is why
    // the stored one had to be fetched first.
    Json service{{"type", page["type"]}, {"host", page["host"]}, {"port", page["port"]},
                 {"username", page.value("username", Json("")).is_string() ? page["username"] : Json("")},
                 {"password", password.view()}};
    const Scrubbed scrub_service(service);
    password.Clear();
    Secret text = JsonSecret(service);
    // Only for the wording of failures. It names no SecretKind, so a 401 is read as a lost session
    // and not as a wrong proxy password.
    static const Forward kProxy{"POST", "/settings/proxy", "POST", "/config/proxy", {}, "save the proxy settings"};
    return call.Send(kProxy, "POST", "/config/proxy", std::move(text));
  }

  if (path == "/members/invite-csv" && method == "POST") {
    // Every row of a CSV file (e-mail, first name, last name, role, locale, in
    // that order or named by a header row), each with its own result. A row
    // whose address is already in the team is reported as such.
    const std::string team_id = TextOf(page, "teamID");
    if (team_id.empty() || !page.value("csv", Json()).is_string()) {
      return Failure(400, "A team and the file's text are needed.");
    }
    auto records = ParseCsv(page["csv"].get_ref<const std::string&>());
    if (!records) return Failure(400, fmt::format("The file is not readable CSV: {}.", records.error().text()));
    if (records->size() > kMaxInviteRows + 1) {
      return Failure(400, fmt::format("The file holds more than {} rows; split it.", kMaxInviteRows));
    }
    // Columns: email, first name, last name, role, locale; a header row may
    // name and order them.
    std::vector<int> columns{0, 1, 2, 3, 4};
    size_t first = 0;
    auto field_of = [](std::string name) {
      name = Lower(Trim(name));
      // Spaces, underscores and hyphens are dropped after lower-casing, so "E-Mail Address",
      // "email_address" and "emailaddress" all become "emailaddress" and give 0.
      std::erase_if(name, [](char ch) { return ch == ' ' || ch == '_' || ch == '-'; });
      if (name == "email" || name == "emailaddress" || name == "address") return 0;
      if (name == "firstname" || name == "first" || name == "givenname") return 1;
      if (name == "lastname" || name == "last" || name == "surname" || name == "familyname") return 2;
      if (name == "role") return 3;
      if (name == "locale" || name == "language") return 4;
      return -1;
    };
    // The first record is a header only if its first cell is a known column name; otherwise it is
    // read as a row with the default order.
    if (!records->empty() && !records->front().fields.empty() && field_of(records->front().fields[0]) != -1 &&
        records->front().fields[0].find('@') == std::string::npos) {
      columns.clear();
      for (const std::string& name : records->front().fields) {
        const int field = field_of(name);
        // One unknown name refuses the whole file before anything is sent, as guessing could put
        // values into the wrong field.
        if (field == -1) return Failure(400, fmt::format("The header row names an unknown column \"{}\".", name));
        columns.push_back(field);
      }
      first = 1;
    }
    // Addresses already in the team.
    std::set<std::string> known;
    {
      // The same request Run makes when the page names no statuses: an empty list.
      auto answer = link_.Do("POST", "/team/getTeamMembers",
                             Json{{"teamID", team_id}, {"status", Json::array()}}.dump());
      if (!answer) return Failure(503, kServiceDown, {{"service", "down"}});
      static const Forward kList{"POST", "", "", "", {}, "list the members"};
      if (!answer->ok()) return call.ServiceFailure(*answer, kList);
      Json list = ParseJsonOrDiscarded(answer->body);
      if (list.is_object() && list.contains("members") && list["members"].is_array()) {
        // Stored in lower case, as the rows' addresses are looked up that way. If the answer has
        // no such list, the set stays empty and the service's 409 is what tells of a duplicate.
        for (const Json& m : list["members"]) known.insert(Lower(TextOf(m, "email")));
      }
    }
    Json results = Json::array();
    static const Forward kInvite{"POST", "", "POST", "/team/inviteMember", {}, "invite the member"};
    // A bad row gets its own result and does not stop the others; a lost session or service ends
    // the loop early.
    for (size_t i = first; i < records->size(); ++i) {
      std::string fields[5];
      std::string problem;
      const auto& record = (*records)[i].fields;
      for (size_t col = 0; col < record.size(); ++col) {
        if (col >= columns.size()) {
          // Extra cells are tolerated while they are blank, as spreadsheets often write trailing
          // separators. With a three-column header, a fourth cell counts as a problem only if it
          // has text.
          if (!Trim(record[col]).empty()) problem = fmt::format("The row has more than {} columns.", columns.size());
          continue;
        }
        fields[columns[col]] = Trim(record[col]);
      }
      if (record.size() == 1 && fields[0].empty()) continue;  // an empty line
      // Counts records from 1 with the header included, so the first row after a header is row 2.
      Json result{{"row", i + 1}, {"email", fields[0]}};
      const std::string email = Lower(fields[0]);
      if (problem.empty()) {
        if (email.empty()) problem = "There is no e-mail address.";
        else if (email.find('@') == std::string::npos || email.find(' ') != std::string::npos)
          problem = fmt::format("\"{}\" is not an e-mail address.", fields[0]);
        else if (fields[1].empty()) problem = "There is no first name.";
        else if (fields[2].empty()) problem = "There is no last name.";
      }
      if (!problem.empty()) {
        result["result"] = "refused";
        // Nothing is sent for a row that fails the checks above; the page shows the reason beside
        // it.
        result["error"] = problem;
      } else if (known.contains(email)) {
        result["result"] = "already";
        result["error"] = "Already in the team (invited before).";
      } else {
        OJson invite{{"email", email}, {"firstName", fields[1]}, {"lastName", fields[2]}};
        // Left out when blank, as Run does with optional fields. Note the crossing: fields[4] is
        // the locale and fields[3] the role.
        if (!fields[4].empty()) invite["locale"] = fields[4];
        if (!fields[3].empty()) invite["role"] = fields[3];
        invite["teamID"] = team_id;
        Reply reply = call.Send(kInvite, "POST", "/team/inviteMember", invite.dump());
        // Send has already turned a 204 into a 200, so an answer without content counts as invited
        // too.
        if (reply.status == 200) {
          result["result"] = "invited";
          result["member"] = ParseJsonOrDiscarded(reply.body);
          // A second row with the same address is then reported as "already" without another
          // request.
          known.insert(email);
        } else if (reply.status == 409) {
          result["result"] = "already";
          result["error"] = "Already in the team (invited before).";
        } else {
          // Without a service or a session every further row would fail in the same way, so the
          // failure is returned for the whole call in place of the results.
          if (reply.status == 503 || reply.status == 401) return reply;
          result["result"] = "refused";
          result["error"] = TextOf(ParseJsonOrDiscarded(reply.body), "error");
        }
      }
      results.push_back(std::move(result));
    }
    return {200, Json{{"rows", results}}.dump()};
  }

  if (path == "/audit" && method == "POST") {
    // The whole span, read page by page: each further page from the last
    // event on, until a page brings nothing new. Newest first.
    const std::string team_id = TextOf(page, "teamID");
    if (team_id.empty()) return Failure(400, "The field \"teamID\" is missing.");
    OJson request{{"team", team_id}};
    for (auto [name, key] : {std::pair{"fromMs", "not_before"}, std::pair{"toMs", "not_after"}}) {
      // A bound that is absent or null leaves that side of the span open.
      if (!page.contains(name) || page[name].is_null()) continue;
      if (!page[name].is_number_integer()) return Failure(400, fmt::format("The field \"{}\" must be a number.", name));
      // The page counts in milliseconds, the service in nanoseconds: 1700000000000 becomes
      // 1700000000000000000.
      request[key] = page[name].get<int64_t>() * 1000000;
    }
    static const Forward kAudit{"POST", "", "POST", "/team/auditTeam", {}, "read the audit log", SecretKind::kNone,
                                "The team was not found."};
    std::vector<Json> events;
    // Holds the dumped text of whole events, so two events are the same only if every member
    // agrees; two that share a time are both kept.
    std::set<std::string> seen;
    for (size_t pages = 0; pages < kMaxAuditPages && events.size() < kMaxAuditEvents; ++pages) {
      auto answer = link_.Do("POST", "/team/auditTeam", request.dump());
      if (!answer) return Failure(503, kServiceDown, {{"service", "down"}});
      if (!answer->ok()) return call.ServiceFailure(*answer, kAudit);
      Json list = ParseJsonOrDiscarded(answer->body);
      if (!list.is_array()) return Failure(502, "The service's answer to the audit log was not a list.");
      size_t fresh = 0;
      for (Json& e : list) {
        if (seen.insert(e.dump()).second) {
          events.push_back(std::move(e));
          ++fresh;
        }
      }
      if (fresh == 0 || list.empty()) break;
      auto nanos = [](const Json& e) -> std::optional<int64_t> {
        const std::string created = TextOf(e, "created");
        if (created.empty() || !std::all_of(created.begin(), created.end(), ::isdigit) || created.size() > 19)
          return std::nullopt;
        return std::stoll(created);
      };
      auto front = nanos(list.front());
      auto back = nanos(list.back());
      if (!front || !back) break;
      if (*front <= *back) {
        request["not_before"] = *back;
      } else {
        request["not_after"] = *back;
      }
    }
    // "created" is a number kept as text, so the longer text is the larger number and equal
    // lengths compare character by character: "1000" comes before "999", which plain text order
    // would turn round. Events without a time have the shortest text and go last; equal times keep
    // the order they were read in.
    std::stable_sort(events.begin(), events.end(), [](const Json& a, const Json& b) {
      const std::string x = TextOf(a, "created"), y = TextOf(b, "created");
      return x.size() != y.size() ? x.size() > y.size() : x > y;
    });
    Json list(events);
    Json out{{"events", list}};
    // The table is made from the sorted list, so it has the same order as "events". The dump is
    // parsed again to get the ordered JSON type that AuditView is given.
    if (page.value("csv", false)) out["csv"] = AuditView(OJson::parse(list.dump()), OutputFormat::kCsv);
    return {200, out.dump()};
  }

  if (path == "/export" && method == "GET") return {200, export_.State().dump()};
  if (path == "/export" && method == "POST") {
    ExportRequest request;
    request.team_id = TextOf(page, "teamID");
    request.path = TextOf(page, "path");
    request.passphrase = TextOf(page, "passphrase");
    if (request.team_id.empty() || request.path.empty() || request.passphrase.empty()) {
      return Failure(400, "An export needs the team, the folder and the passphrase.");
    }
    // The service gets the path as typed, while the job resolves it by itself to find the new
    // folder; a relative path could mean a different directory to each of the two processes.
    if (!Utf8Path(request.path).is_absolute()) {
      return Failure(400, "Give the export folder's full path (for example /home/ann/exports or C:\\Exports).");
    }
    if (page.contains("userIDs")) {
      if (!AllTexts(page["userIDs"])) return Failure(400, "The field \"userIDs\" must be a list of texts.");
      for (const Json& id : page["userIDs"]) request.user_ids.push_back(id.get<std::string>());
      // Has to be refused, because an empty user_ids means the whole team to the export; without
      // "userIDs" in the body it is left empty on purpose.
      if (request.user_ids.empty()) return Failure(400, "Pick at least one member, or all.");
    }
    for (auto [name, target] : {std::pair{"start", &request.start}, std::pair{"end", &request.end}}) {
      // A blank date is not copied, so the target stays as it was and ExportMember can leave a
      // null one out of its request.
      if (page.contains(name) && page[name].is_string() && !page[name].get<std::string>().empty()) *target = page[name];
    }
    request.export_shares = page.value("exportShares", false);
    // Start refuses a second job while one runs and otherwise returns at once. The 202 says that
    // the work goes on in the background; the page follows it with GET /export.
    if (!export_.Start(std::move(request))) return Failure(409, "An export is already running; wait for it or cancel it.");
    return {202, export_.State().dump()};
  }
  if (path == "/export/cancel" && method == "POST") {
    // May take some seconds, as Cancel waits for the service to list the run before it can ask for
    // its end.
    if (!export_.Cancel()) return Failure(404, "No export is running.");
    return {202, "{}"};
  }
  if (path == "/verify" && method == "POST") {
    const std::string folder = TextOf(page, "folder");
    if (folder.empty()) return Failure(400, "Name the export folder to verify.");
    // Runs within the request. A damaged or unsigned export is still a 200, as the check itself
    // worked; the verdict is in the body.
    return {200, VerificationJson(folder).dump()};
  }
  return Failure(404, "The console has no such call.");
}

}  // namespace quork::admin::console
