// Customers, teams, members, seats, subscription, member archiving, key
// restorations and the audit stream of the simulated backend.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "state.h"

#include "json_fields.h"

namespace quork::sim {

namespace {


bool ValidRole(const std::string& role) {
  return role == "team:admin" || role == "team:member" || role == "team:guest";
}

// Without a subject the usage alone decides; with one, both must match in the same key record.
bool HasUsage(const json& keys, std::string_view usage, const std::string* subject = nullptr) {
  for (const json& k : keys) {
    FieldReader r(k);
    if (r.Text("usage") != usage) continue;
    if (subject != nullptr && r.Text("subject") != *subject) continue;
    return true;
  }
  return false;
}

// Keeps the known members of a key record, in their order.
json CleanKey(const json& key, bool is_protected) {
  // The public list has no status, no protected_key_id and no encryption members, so these are
  // dropped from a public key even if the caller sends them.
  static const char* kPublic[] = {"created_at", "description", "encoding", "expires_at", "fingerprint",
                                  "key",        "key_id",      "protocol", "subject",    "usage"};
  static const char* kProtected[] = {"created_at",        "description",      "encoding",
                                     "encryption_encoding", "encryption_key_id", "encryption_protocol",
                                     "expires_at",        "fingerprint",      "key",
                                     "key_id",            "protected_key_id", "protocol",
                                     "status",            "subject",          "usage"};
  json out = json::object();
  auto copy = [&](const char* name) {
    // Null, empty and non-text members are left out. A later contains() on a cleaned key therefore
    // means that the member has a text, which TeamsAddProtectedKeys uses to decide on its
    // defaults.
    if (const json* v = FindMember(key, name); v != nullptr && v->is_string() && !v->get<std::string>().empty()) {
      out[name] = *v;
    }
  };
  if (is_protected) {
    for (const char* n : kProtected) copy(n);
  } else {
    for (const char* n : kPublic) copy(n);
  }
  return out;
}

// Checks that every entry of a key list is an object with text members.
std::optional<std::string> CheckKeys(const json& keys) {
  // Returns the message for the first bad key, or nullopt if the list is fine. Callers run it
  // before they take the lock, so a bad list is refused without touching the team.
  for (const json& k : keys) {
    if (!k.is_object()) return "a key must be an object";
    for (auto it = k.begin(); it != k.end(); ++it) {
      // Null is let through because CleanKey drops it afterwards.
      if (!it->is_string() && !it->is_null()) return "key member " + it.key() + " must be text";
    }
    if (FieldReader(k).Text("usage").empty()) return "a key needs a usage";
  }
  return std::nullopt;
}

// The whole text must be a number that fits 64 bits. Unlike a listing bound, an empty text is a
// failure here, so CustomerCreate tests for it first.
std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---------------------------------------------------------------- records

std::string State::TeamStatus(const Team& t) const {
  // The status is worked out from the keys at each call and not stored, so adding keys is enough
  // to change it. Protected keys count only if their subject is the team itself; keys that members
  // store for themselves don't make the team active.
  bool public_ok = HasUsage(t.public_keys, "IdentityEncryption") && HasUsage(t.public_keys, "IdentitySigning");
  bool protected_ok = HasUsage(t.protected_keys, "IdentityEncryption", &t.team_id) &&
                      HasUsage(t.protected_keys, "IdentitySigning", &t.team_id);
  return public_ok && protected_ok ? "active" : "nokeys";
}

// Invited members hold a seat just as active ones do, while archiving gives the seat back. With 5
// seats and 6 in use the result is 0 and not -1.
int State::FreeSeats(const Team& t) const {
  int used = 0;
  for (const Member& m : t.members) {
    if (m.status == "active" || m.status == "invited") ++used;
  }
  return std::max(0, t.total_seats - used);
}

ojson State::TeamRecord(const Team& t) const {
  ojson out;
  out["createdAt"] = t.created_at.RFC3339Nano();
  PutText(out, "customer_id", t.customer_id);
  out["modifiedAt"] = t.modified_at.RFC3339Nano();
  if (!t.public_keys.empty()) out["public_keys"] = t.public_keys;
  out["status"] = TeamStatus(t);
  out["teamID"] = t.team_id;
  PutText(out, "teamName", t.name);
  return out;
}

ojson State::UsersUser(const Account& a) const {
  ojson u;
  u["created_at"] = a.created_at.RFC3339Nano();
  PutText(u, "email", a.email);
  if (!a.email.empty()) {
    ojson details;
    details["last_verified"] = a.created_at.RFC3339Nano();
    // An account that is still invited counts as unverified, and for the same reason toc_agreed
    // below is false.
    details["verified"] = a.status != "invited";
    u["emails"] = ojson::array({ojson{{"address", a.email}, {"identity_details", details}}});
  }
  PutText(u, "firstname", a.firstname);
  ojson ring = ojson::object();
  // The list is created by the first push_back, so an account without keys gets an empty key_ring
  // object with no keys member.
  for (const json& k : a.keys) ring["keys"].push_back(ToCryptoKey(k));
  u["key_ring"] = ring;
  PutText(u, "lastname", a.lastname);
  PutText(u, "locale", a.locale);
  u["modified_at"] = a.modified_at.RFC3339Nano();
  u["public_key"] = ojson::object();
  PutText(u, "status", a.status);
  PutBool(u, "toc_agreed", a.status != "invited");
  u["user_id"] = a.user_id;
  PutText(u, "username", a.username);
  return u;
}

// Joins the membership, which belongs to one team, with the account, which teams share. Names and
// e-mail come from the account, so a change there shows in the record of each team.
ojson State::MemberRecord(const Team& t, const Member& m) const {
  ojson out;
  if (m.archived_at) out["archived_at"] = std::to_string(*m.archived_at);
  out["created_at"] = m.created_at.RFC3339Nano();
  out["modified_at"] = m.modified_at.RFC3339Nano();
  // The two lists appear only if they have an entry, because the first push_back creates them.
  for (const std::string& type : m.pending_requests) out["pending_requests"].push_back(ojson{{"type", type}});
  for (const auto& [name, value] : m.properties) out["property"].push_back(ojson{{"name", name}, {"value", value}});
  out["role"] = m.role;
  out["status"] = m.status;
  out["teamID"] = t.team_id;
  auto it = accounts_.find(m.user_id);
  // A member whose account is not found still gets a user object, holding just the id.
  out["user"] = it == accounts_.end() ? ojson{{"user_id", m.user_id}} : UsersUser(it->second);
  out["userID"] = m.user_id;
  return out;
}

// ---------------------------------------------------------------- audit

void State::AuditLocked(Team& team, const std::string& kind, const std::string& author_id, const std::string& subject,
                        std::vector<std::pair<std::string, std::string>> payload) {
  // The caller must hold mu_, since this reads the accounts and appends to the team's stream.
  // Handlers call it after they have changed the state, so a refused request leaves no event.
  ojson event;
  event["subject"] = subject;
  event["version"] = "1";
  event["kind"] = kind;
  // The time is written as text in nanoseconds; AuditStream::Append reads it back to sort out
  // events by time.
  event["created"] = std::to_string(Time::Now().UnixNanos());
  ojson author;
  // If the author has no account the event goes out without a user. The role is added only if the
  // author is a member of this team.
  if (Account* a = AccountById(author_id)) {
    ojson user;
    user["identity"] = a->user_id;
    PutText(user, "first_name", a->firstname);
    PutText(user, "last_name", a->lastname);
    if (Member* m = MemberOf(team, author_id)) user["team_role"] = m->role;
    PutText(user, "email", a->email);
    author["user"] = user;
  }
  author["origin"] = ojson{{"ip", "127.0.0.1"}};
  author["team"] = ojson{{"identity", team.team_id}, {"name", team.name}};
  event["author"] = author;
  for (auto& [key, value] : payload) event["payload"].push_back(ojson{{"key", key}, {"value", value}});
  // The wrapper named result is what makes Append treat the element as an event that can be
  // filtered. The trip through text turns the ordered JSON into the plain type the stream keeps.
  team.audit.Append(json{{"result", json::parse(event.dump())}});
}

// Takes the lock itself, so it is for callers that don't hold it; code under the lock uses
// AuditLocked. An event for an unknown team is dropped without an error.
void State::RecordAudit(const std::string& team_id, const std::string& kind, const std::string& author_id,
                        const std::string& subject, std::vector<std::pair<std::string, std::string>> payload) {
  Lock lock(mu_);
  if (Team* t = TeamById(team_id)) AuditLocked(*t, kind, author_id, subject, std::move(payload));
}

// Sorts an element into one of three sorts: a raw line, an event with kind and time, or other
// JSON. Only events are subject to the filters of TeamAdminAuditTeam. The line is made once here,
// so queries just join the stored texts.
void AuditStream::Append(const json& element) {
  Entry e;
  if (const json* raw = FindMember(element, "__raw"); raw != nullptr && raw->is_string()) {
    e.raw = true;
    // A raw line is kept exactly as given, without an added newline, so it must bring its own if
    // it needs one.
    e.line = raw->get<std::string>();
  } else {
    if (const json* event = FindMember(element, "result"); event != nullptr && event->is_object()) {
      FieldReader er(*event);
      e.filtered = true;
      e.kind = er.Text("kind");
      // A time that can't be read stays empty, and the event then passes both time limits.
      e.created = ParseInt(er.Text("created"));
    }
    e.line = element.dump();
    e.line += '\n';
  }
  // Elements without a time must not be skipped by a time search, so they get the highest possible
  // value.
  const int64_t floor = e.filtered && e.created ? *e.created : std::numeric_limits<int64_t>::max();
  // Holds the running maximum, because events may be added out of order. Times 10, 30, 20 give 10,
  // 30, 30. FirstFrom(25) then returns index 1, and the event with time 20 behind it has to be
  // dropped by the query itself.
  reach_.push_back(reach_.empty() ? floor : std::max(reach_.back(), floor));
  // The three lists grow together, so one index means the same element in reach_, entries_ and
  // elements_.
  entries_.push_back(std::move(e));
  elements_.push_back(element);
}

size_t AuditStream::FirstFrom(int64_t not_before) const {
  // 0 stands for no lower limit, as it does in the query.
  if (not_before == 0) return 0;
  // reach_ never decreases: the elements before the first reach >= not_before
  // are all events created before it.
  return size_t(std::lower_bound(reach_.begin(), reach_.end(), not_before) - reach_.begin());
}

Status State::AppendAuditElements(const std::string& team_id, const json& elements) {
  if (!elements.is_array()) return std::unexpected(Error("elements must be a list"));
  Lock lock(mu_);
  Team* t = TeamById(team_id);
  if (t == nullptr) return std::unexpected(Error("team " + team_id + " not found"));
  // A text in the list becomes a raw line, which lets a caller put output into the stream that is
  // not valid JSON. Other values are added as they are.
  for (const json& e : elements) t->audit.Append(e.is_string() ? json{{"__raw", e}} : e);
  return {};
}

Reply State::TeamAdminAuditTeam(const Call& call) {
  FieldReader r(call.body);
  std::string team_id = r.Text("team");
  int64_t not_before = r.Int("not_before");
  int64_t not_after = r.Int("not_after");
  int64_t limit = r.Int("limit");
  json filter = r.Object("filter");
  FieldReader fr(filter);
  std::vector<std::string> kinds = fr.TextList("kinds");
  // The filter has a reader of its own, so its errors have to be checked separately; those of the
  // request are reported first.
  if (!r.ok() || !fr.ok()) return Reply::Fail(400, r.ok() ? fr.error() : r.error());
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Team& team = *TeamById(team_id);
  std::string body;
  int64_t sent = 0;
  const std::vector<AuditStream::Entry>& entries = team.audit.entries();
  // FirstFrom only skips a leading run of older events. The time test inside the loop is still
  // needed for older events that come after a newer one.
  for (size_t i = team.audit.FirstFrom(not_before); i < entries.size(); ++i) {
    const AuditStream::Entry& e = entries[i];
    // Raw lines ignore the filters and don't count towards the limit. With limit 2 and the order
    // event, event, raw, event, the raw line is still sent and the loop ends at the last event.
    if (e.raw) {
      body += e.line;
      continue;
    }
    if (e.filtered) {
      // An empty list of kinds lets each kind through. Elements that are neither raw nor events
      // skip these tests but do count towards the limit.
      if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end()) continue;
      if (e.created && not_before != 0 && *e.created < not_before) continue;
      if (e.created && not_after != 0 && *e.created > not_after) continue;
    }
    if (limit > 0 && sent == limit) break;
    body += e.line;
    ++sent;
  }
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

// ---------------------------------------------------------------- customers and teams

Reply State::CustomerCreate(const Call& call) {
  FieldReader r(call.body);
  std::string company = r.Text("company_name");
  std::string ref = r.Text("customer_ref");
  std::string planned = r.Text("planned_seats");
  json keys = r.Array("public_keys");
  std::string team_name = r.Text("team_name");
  if (!r.ok()) return Reply::Fail(400, r.error());
  if (auto bad = CheckKeys(keys)) return Reply::Fail(400, *bad);
  // The company name stands in for a missing team name, so the request fails only if both are
  // empty.
  if (team_name.empty()) team_name = company;
  if (team_name.empty()) return Reply::Fail(400, "company name is empty");
  int64_t seats = 0;
  if (!planned.empty()) {
    std::optional<int64_t> n = ParseInt(planned);
    if (!n || *n < 0) return Reply::Fail(400, "planned_seats is not a number");
    seats = *n;
  }
  std::string customer_id = NewId("cid:");
  std::string team_id = NewId("tid:");
  Lock lock(mu_);
  if (AccountById(call.user_id) == nullptr) return Reply::Fail(404, "user not found");
  Time now = NowUtc();
  Team t;
  t.team_id = team_id;
  t.name = team_name;
  t.customer_id = customer_id;
  t.created_at = t.modified_at = now;
  // Without planned seats, or with 0, the team keeps the default of its type.
  if (seats > 0) t.total_seats = static_cast<int>(seats);
  for (const json& k : keys) t.public_keys.push_back(CleanKey(k, false));
  // The creator joins as an active administrator, which gives the new team someone who can pass
  // the later administrator checks.
  t.members.push_back(Member{call.user_id, "team:admin", "active", now, now, std::nullopt, {}, {}});
  // The local team is empty after the move. The reference to the stored one is needed so that the
  // audit event lands in the stream that is kept.
  Team& stored = teams_[team_id] = std::move(t);
  AuditLocked(stored, "event.teams.TeamCreated", call.user_id, team_id, {{"TEAM_NAME", team_name}});

  ojson customer;
  customer["address1"] = ojson::object();
  customer["address2"] = ojson::object();
  customer["billing_address"] = ojson{{"address1", ojson::object()}, {"address2", ojson::object()}};
  PutText(customer, "company_name", company);
  customer["contact_person"] = ojson::object();
  customer["created_at"] = now.RFC3339Nano();
  customer["credit_card"] = ojson::object();
  customer["customer_id"] = customer_id;
  PutText(customer, "customer_ref", ref);
  customer["modified_at"] = now.RFC3339Nano();
  customer["team_id"] = team_id;
  customers_[customer_id] = json::parse(customer.dump());
  return Reply::Json(200, customer);
}

Reply State::TeamsGet(const Call& call) {
  FieldReader r(call.body);
  std::string team_id = r.Text("teamID");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireMember(team_id, call.user_id)) return *fail;
  return Reply::Json(200, TeamRecord(*TeamById(team_id)));
}

Reply State::TeamsAddTeamPublicKeys(const Call& call) {
  FieldReader r(call.body);
  json keys = r.Array("keys");
  std::string team_id = r.Text("team_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  if (auto bad = CheckKeys(keys)) return Reply::Fail(400, *bad);
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  // The team holds one public key per usage: a new key replaces the one with the same usage. If a
  // request brings two keys for one usage, the second replaces the first.
  for (const json& k : keys) {
    json clean = CleanKey(k, false);
    std::string usage = FieldReader(clean).Text("usage");
    auto same = std::find_if(t.public_keys.begin(), t.public_keys.end(),
                             [&](const json& old) { return FieldReader(old).Text("usage") == usage; });
    if (same != t.public_keys.end()) {
      *same = clean;
    } else {
      t.public_keys.push_back(clean);
    }
  }
  t.modified_at = NowUtc();
  return Reply::Json(200, ojson::object());
}

Reply State::TeamsAddProtectedKeys(const Call& call) {
  FieldReader r(call.body);
  json keys = r.Array("keys");
  std::string team_id = r.Text("team_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  if (auto bad = CheckKeys(keys)) return Reply::Fail(400, *bad);
  Lock lock(mu_);
  if (auto fail = RequireMember(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  bool admin = MemberOf(t, call.user_id)->role == "team:admin";
  // The whole list is checked before the first key is stored, so a refused request changes
  // nothing.
  for (const json& k : keys) {
    // A member stores only keys of their own; an administrator any key of the team.
    if (!admin && FieldReader(k).Text("subject") != call.user_id) {
      return Reply::Fail(403, "a member may store only their own keys");
    }
  }
  std::string now = NowUtc().RFC3339Nano();
  for (const json& k : keys) {
    json clean = CleanKey(k, true);
    FieldReader kr(clean);
    // Subject, usage and encrypting key together identify a protected key. The same key encrypted
    // for two different encryption_key_id values is thus kept twice, while a repeat of all three
    // replaces the old record.
    std::string subject = kr.Text("subject"), usage = kr.Text("usage"), by = kr.Text("encryption_key_id");
    // The defaults apply to replacements too: a key sent without created_at gets the current time
    // and not that of the record it replaces.
    if (!clean.contains("created_at")) clean["created_at"] = now;
    if (!clean.contains("status")) clean["status"] = "active";
    auto same = std::find_if(t.protected_keys.begin(), t.protected_keys.end(), [&](const json& old) {
      FieldReader o(old);
      return o.Text("subject") == subject && o.Text("usage") == usage && o.Text("encryption_key_id") == by;
    });
    if (same != t.protected_keys.end()) {
      // A replacement without an id of its own takes over the old one, so references to the key by
      // id stay valid.
      if (!clean.contains("protected_key_id") && same->contains("protected_key_id")) {
        clean["protected_key_id"] = (*same)["protected_key_id"];
      }
      *same = clean;
    } else {
      if (!clean.contains("protected_key_id")) {
        // A new key gets "pk-" followed by 20 hexadecimal digits. rng_ is shared state and is used
        // here under the lock.
        std::string id = "pk-";
        for (int i = 0; i < 20; ++i) id += "0123456789abcdef"[rng_() % 16];
        clean["protected_key_id"] = id;
      }
      t.protected_keys.push_back(clean);
    }
  }
  t.modified_at = NowUtc();
  return Reply::Json(200, ojson::object());
}

Reply State::TeamsGetProtectedKeys(const Call& call) {
  FieldReader r(call.body);
  std::string subject = r.Text("subject_id");
  std::string team_id = r.Text("team_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireMember(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  // An administrator may ask for the keys of any subject, including the team itself; others must
  // name their own user id.
  if (MemberOf(t, call.user_id)->role != "team:admin" && subject != call.user_id) {
    return Reply::Fail(403, "a member may read only their own keys");
  }
  ojson out = ojson::object();
  for (const json& k : t.protected_keys) {
    if (FieldReader(k).Text("subject") == subject) out["protected_keys"].push_back(Ordered(k));
  }
  return Reply::Json(200, out);
}

Reply State::TeamsMyTeams(const Call& call) {
  Lock lock(mu_);
  ojson out = ojson::object();
  for (auto& [id, t] : teams_) {
    Member* m = MemberOf(t, call.user_id);
    // Invited and archived memberships are passed over, so a team vanishes from this list as soon
    // as the member is archived.
    if (m == nullptr || m->status != "active") continue;
    ojson entry;
    PutText(entry, "customerID", t.customer_id);
    entry["role"] = m->role;
    entry["status"] = TeamStatus(t);
    entry["teamID"] = t.team_id;
    PutText(entry, "teamName", t.name);
    out["teams"].push_back(entry);
  }
  return Reply::Json(200, out);
}

Reply State::TeamsUpdate(const Call& call) {
  FieldReader r(call.body);
  std::string team_id = r.Text("teamID");
  std::string name = r.Text("teamName");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  // Tested after the rights, so a caller who is not an administrator gets that refusal first, even
  // with an empty name.
  if (name.empty()) return Reply::Fail(400, "team name is empty");
  Team& t = *TeamById(team_id);
  t.name = name;
  t.modified_at = NowUtc();
  AuditLocked(t, "event.teams.TeamNameChangedEvent", call.user_id, team_id, {{"TEAM_NAME", name}});
  return Reply::Json(200, TeamRecord(t));
}

Reply State::TeamsGetTeamMembers(const Call& call) {
  FieldReader r(call.body);
  std::vector<std::string> statuses = r.TextList("status");
  std::string team_id = r.Text("team_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireMember(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  ojson out = ojson::object();
  for (const Member& m : t.members) {
    // An empty status list means no filter, so archived and invited members are returned as well.
    if (!statuses.empty() && std::find(statuses.begin(), statuses.end(), m.status) == statuses.end()) continue;
    out["members"].push_back(MemberRecord(t, m));
  }
  return Reply::Json(200, out);
}

Reply State::TeamsInviteMember(const Call& call) {
  FieldReader r(call.body);
  // Accounts are found by comparing this text with the username, and a new account gets it as
  // username. Lower case keeps "A@x" and "a@x" from becoming two accounts.
  std::string email = LowerAscii(r.Text("email"));
  std::string first = r.Text("firstName");
  std::string last = r.Text("lastName");
  std::string locale = r.Text("locale");
  std::string role = r.Text("role");
  std::string team_id = r.Text("teamID");
  if (!r.ok()) return Reply::Fail(400, r.error());
  if (role.empty()) role = "team:member";
  if (email.find('@') == std::string::npos) return Reply::Fail(400, "invalid e-mail address");
  if (!ValidRole(role)) return Reply::Fail(400, "invalid role");
  // Drawn before it is known whether an account must be created. If the address already has one,
  // this id goes unused.
  std::string new_id = NewId("uid:");
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  Account* account = nullptr;
  for (auto& [id, a] : accounts_) {
    if (a.username == email) account = &a;
  }
  Time now = NowUtc();
  // An existing account is used as it stands: names and locale from the request go only into a new
  // one. The audit event below carries the names from the request in both cases.
  if (account == nullptr) {
    Account a;
    a.user_id = new_id;
    a.username = a.email = email;
    a.firstname = first;
    a.lastname = last;
    if (!locale.empty()) a.locale = locale;
    a.status = "invited";
    a.created_at = a.modified_at = now;
    account = &(accounts_[new_id] = std::move(a));
  }
  // A membership in any status blocks the invitation, an archived one included. For a member who
  // is still invited there is TeamsReinviteMember.
  if (MemberOf(t, account->user_id) != nullptr) return Reply::Fail(409, "already a member of this team");
  t.members.push_back(Member{account->user_id, role, "invited", now, now, std::nullopt, {}, {}});
  AuditLocked(t, "event.teams.TeamMemberInvitedEvent", call.user_id, account->user_id,
              {{"USER_EMAIL", email}, {"USER_FIRSTNAME", first}, {"USER_LASTNAME", last}});
  return Reply::Json(200, MemberRecord(t, t.members.back()));
}

Reply State::TeamsReinviteMember(const Call& call) {
  FieldReader r(call.body);
  std::string team_id = r.Text("team_id");
  std::string user_id = r.Text("user_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  Member* m = MemberOf(t, user_id);
  if (m == nullptr) return Reply::Fail(404, "member not found");
  if (m->status != "invited") return Reply::Fail(409, "the member is not invited");
  // Inviting again leaves the status and the role alone; the new modification time and the audit
  // event are its only traces.
  m->modified_at = NowUtc();
  Account* a = AccountById(user_id);
  AuditLocked(t, "event.teams.TeamMemberInvitedEvent", call.user_id, user_id,
              {{"USER_EMAIL", a ? a->email : std::string()}});
  return Reply::Json(200, MemberRecord(t, *m));
}

Reply State::TeamsRevokeInvitation(const Call& call) {
  FieldReader r(call.body);
  std::string team_id = r.Text("team_id");
  std::string user_id = r.Text("user_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  Member* m = MemberOf(t, user_id);
  if (m == nullptr) return Reply::Fail(404, "member not found");
  if (m->status != "invited") return Reply::Fail(409, "the member is not invited");
  // After this m no longer points to the revoked member, so the event uses user_id. The account
  // itself stays, and a later invitation to the same address finds it again.
  std::erase_if(t.members, [&](const Member& x) { return x.user_id == user_id; });
  AuditLocked(t, "event.teams.TeamMemberInvitationRevokedEvent", call.user_id, user_id, {});
  return Reply::Json(200, ojson::object());
}

Reply State::TeamsGetLicenseInfo(const Call& call) {
  FieldReader r(call.body);
  std::string team_id = r.Text("teamID");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  ojson out;
  PutInt(out, "free_seats", FreeSeats(t));
  out["team_id"] = t.team_id;
  PutInt(out, "total_seats", t.total_seats);
  return Reply::Json(200, out);
}

Reply State::TeamsUpdateUserNames(const Call& call) {
  FieldReader r(call.body);
  std::string first = r.Text("firstname");
  std::string last = r.Text("lastname");
  std::string team_id = r.Text("team_id");
  std::string user_id = r.Text("user_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  if (first.empty() || last.empty()) return Reply::Fail(400, "first and last name are required");
  Team& t = *TeamById(team_id);
  Member* m = MemberOf(t, user_id);
  Account* a = AccountById(user_id);
  if (m == nullptr || a == nullptr) return Reply::Fail(404, "member not found");
  // The old names are copied before they are overwritten, because the audit event reports both.
  std::string old_first = a->firstname, old_last = a->lastname;
  a->firstname = first;
  a->lastname = last;
  // The names belong to the account, but the membership is stamped as well, so that this team's
  // member record shows the change.
  a->modified_at = m->modified_at = NowUtc();
  AuditLocked(t, "event.teams.TeamAdminChangedNameEvent", call.user_id, user_id,
              {{"USER_OLD_FIRSTNAME", old_first},
               {"USER_OLD_LASTNAME", old_last},
               {"USER_NEW_FIRSTNAME", first},
               {"USER_NEW_LASTNAME", last}});
  return Reply::Json(200, MemberRecord(t, *m));
}

// ---------------------------------------------------------------- team administration

Reply State::TeamAdminSubscriptionInfo(const Call& call) {
  FieldReader r(call.body);
  std::string team_id = r.Text("team_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  int64_t from = t.created_at.UnixSeconds();
  ojson out;
  out["applied_vat"] = ojson{{"value", "19"}};
  out["auto_renew"] = true;
  // Takes the part after the colon: "tid:ab12" gives "C-ab12". Without a colon find returns npos,
  // and adding 1 wraps to 0, so the whole id is used.
  out["contract_ref"] = "C-" + t.team_id.substr(t.team_id.find(':') + 1);
  PutText(out, "customer", t.customer_id);
  out["paid_from"] = from;
  // A fixed year of 365 days, 31536000 seconds, counted from the creation of the team.
  out["paid_until"] = from + 365 * 24 * 3600;
  out["payment_status"] = "paid";
  out["periodicity"] = "yearly";
  out["product"] = "business";
  out["product_info"] =
      ojson{{"code", "business"}, {"name", "Business"}, {"periodicity", "yearly"}, {"unit_price_in_cents", 500}};
  out["server_time"] = ClockSeconds();
  out["status"] = "active";
  out["team_id"] = t.team_id;
  out["total_seats"] = t.total_seats;
  // Runs last so that the values stored with the team replace the defaults above, or add members
  // that have no default.
  for (auto it = t.subscription.begin(); it != t.subscription.end(); ++it) {
    out[it.key()] = ojson::parse(it->dump());
  }
  return Reply::Json(200, out);
}

Reply State::TeamAdminArchiveMember(const Call& call) {
  FieldReader r(call.body);
  std::string password = r.Text("password");
  std::string team_id = r.Text("team_id");
  std::string user_id = r.Text("user_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Account* admin = AccountById(call.user_id);
  // The administrator has to repeat their own password, not that of the member. An account without
  // a password is refused, since otherwise an empty input would match it.
  if (admin == nullptr || admin->password.empty() || admin->password != password) {
    return Reply::Fail(401, "wrong password");
  }
  Team& t = *TeamById(team_id);
  Member* m = MemberOf(t, user_id);
  if (m == nullptr) return Reply::Fail(404, "member not found");
  // Keeps administrators from locking themselves out; another administrator has to do it.
  if (user_id == call.user_id) return Reply::Fail(403, "an administrator cannot archive themselves");
  if (m->status == "archived") return Reply::Fail(409, "the member is already archived");
  Time now = NowUtc();
  // The membership stays in the list, so its record and conversations can still be looked up. The
  // change of status alone frees the seat, because FreeSeats counts just active and invited
  // members.
  m->status = "archived";
  m->archived_at = now.UnixNanos();
  m->modified_at = now;
  AuditLocked(t, "event.teams.TeamMemberArchivedEvent", call.user_id, user_id, {});
  return Reply::Json(200, MemberRecord(t, *m));
}

Reply State::TeamAdminGetKeyRestoration(const Call& call) {
  FieldReader r(call.body);
  std::string team_id = r.Text("team_id");
  std::string user_id = r.Text("user_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  // The record carries the etag that the caller has to send back as if_match to confirm or reject
  // the restoration.
  auto it = t.restorations.find(user_id);
  if (it == t.restorations.end()) return Reply::Fail(404, "no key restoration for this member");
  return Reply::Json(200, ojson::parse(it->second.dump()));
}

Reply State::TeamAdminConfirmKeyRestoration(const Call& call) {
  FieldReader r(call.body);
  json key = r.Object("data_messaging_key");
  std::string if_match = r.Text("if_match");
  std::string team_id = r.Text("team_id");
  std::string user_id = r.Text("user_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  // Checked before the restoration is looked up, so a confirmation without a key can't change the
  // record.
  if (FieldReader(key).Text("key").empty()) return Reply::Fail(400, "data_messaging_key is empty");
  std::string etag = NewId("etag-");
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  auto it = t.restorations.find(user_id);
  if (it == t.restorations.end()) return Reply::Fail(404, "no key restoration for this member");
  json& rec = it->second;
  // Guards against acting on an outdated copy. If two administrators read the same etag and one
  // confirms, the record gets a new etag and the other receives 412.
  if (FieldReader(rec).Text("etag") != if_match) return Reply::Fail(412, "the restoration has changed");
  // Only a pending restoration can be decided, so a confirmed or rejected one stays as it is even
  // when the etag matches.
  if (FieldReader(rec).Text("status") != "pending") return Reply::Fail(409, "the restoration is not pending");
  rec["status"] = "confirmed";
  // Stored with the members of a protected key; unknown and empty ones are dropped.
  rec["data_messaging_key"] = CleanKey(key, true);
  rec["etag"] = etag;
  rec["modified_at"] = NowUtc().RFC3339Nano();
  // The request is settled, so it is removed from the member's open requests. The restoration may
  // outlive the membership, so a missing member is no error.
  if (Member* m = MemberOf(t, user_id)) std::erase(m->pending_requests, std::string("key_restoration"));
  AuditLocked(t, "event.teams.TeamMemberKeyRestored", call.user_id, user_id, {});
  return Reply::Json(200, ojson::parse(rec.dump()));
}

Reply State::TeamAdminRejectKeyRestoration(const Call& call) {
  FieldReader r(call.body);
  std::string if_match = r.Text("if_match");
  std::string team_id = r.Text("team_id");
  std::string user_id = r.Text("user_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  std::string etag = NewId("etag-");
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  auto it = t.restorations.find(user_id);
  if (it == t.restorations.end()) return Reply::Fail(404, "no key restoration for this member");
  json& rec = it->second;
  // The same two guards as for confirming, in the same order: first the etag, then the status.
  if (FieldReader(rec).Text("etag") != if_match) return Reply::Fail(412, "the restoration has changed");
  if (FieldReader(rec).Text("status") != "pending") return Reply::Fail(409, "the restoration is not pending");
  // Rejecting stores no key and writes no audit event. The new etag makes copies read earlier
  // outdated here too.
  rec["status"] = "rejected";
  rec["etag"] = etag;
  rec["modified_at"] = NowUtc().RFC3339Nano();
  // A rejection settles the request as well, so the member no longer shows it as pending.
  if (Member* m = MemberOf(t, user_id)) std::erase(m->pending_requests, std::string("key_restoration"));
  return Reply::Json(200, ojson::parse(rec.dump()));
}

}  // namespace quork::sim
