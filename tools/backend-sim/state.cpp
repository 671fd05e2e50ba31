// Infrastructure of the simulated backend: answers, tokens, accounts,
// registration, metadata, and the seed and dump forms of the state.
#include "state.h"

#include "json_fields.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace quork::sim {

namespace {

// An absent parameter and one sent empty look the same to the callers, so a request without
// grant_type ends at AuthToken's 400 for an unsupported grant.
std::string Param(const Call& call, const std::string& name) {
  auto it = call.params.find(name);
  return it == call.params.end() ? std::string() : it->second;
}

// Constant-time comparison of two texts (credentials).
bool SameSecret(std::string_view a, std::string_view b) {
  // sodium_memcmp compares one common length, so texts of different length are refused first; the
  // length itself is therefore not hidden, only the position of a difference. Two empty texts
  // count as equal, which is why AuthToken rules out an empty stored password before it calls
  // this.
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "Scheme value" -> value, when the scheme matches in any letter case.
std::optional<std::string> AuthValue(std::string_view header, std::string_view scheme) {
  // The header must be longer than the scheme and have a space right after it, which also keeps
  // the index in range. For "Bearer abc" the size is 10, header[6] is the space and the value is
  // "abc"; a bare "Bearer" gives nullopt. Just one space is removed, so a second one would become
  // part of the value.
  if (header.size() <= scheme.size() || header[scheme.size()] != ' ') return std::nullopt;
  if (LowerAscii(header.substr(0, scheme.size())) != LowerAscii(scheme)) return std::nullopt;
  return std::string(header.substr(scheme.size() + 1));
}


// A seed record without this time is stamped with the moment of loading. A malformed time comes
// back in the Result, while errors of the field itself stay in the reader, so callers check r.ok()
// first and the Result after it.
Result<Time> SeedTime(FieldReader& r, std::string_view key) {
  std::string text = r.Text(key);
  if (text.empty()) return NowUtc();
  return Time::ParseRFC3339(text);
}

}  // namespace

// ---------------------------------------------------------------- answers

Reply Reply::Json(int status, const ojson& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::Empty(int status) {
  Reply r;
  r.status = status;
  // The default content type is JSON, which would be untrue for an answer without a body.
  r.content_type.clear();
  return r;
}

Reply Reply::Fail(int status, std::string_view message) {
  ojson body;
  body["code"] = status;
  body["message"] = std::string(message);
  return Json(status, body);
}

std::string Base64Encode(std::string_view bytes) {
  // libsodium's length counts the terminating NUL that it writes: 3 input bytes give 5 here, of
  // which 4 characters remain after the resize below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Room for the longest possible result: each full group of four characters yields three bytes,
  // and the extra 3 cover an incomplete last group. Four characters get a buffer of 6 bytes; an
  // empty text still gets 3, and decodes to an empty string rather than nullopt.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // When it is given an end pointer, libsodium stops at the first character outside the alphabet
  // and still reports success. The comparison of `end` with the end of the text is what rejects
  // trailing garbage such as "QUJD!".
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

ojson ToCryptoKey(const json& key) {
  FieldReader r(key);
  ojson out;
  // The zero time stands for "not set" in a `Key` record, as UserRecord shows for publicKey, so
  // its text is turned into an empty one before it is passed on.
  auto time_text = [&](std::string_view name) {
    std::string t = r.Text(name);
    return t == Time().RFC3339Nano() ? std::string() : t;
  };
  PutText(out, "created_at", time_text("createdAt"));
  PutText(out, "description", r.Text("description"));
  PutText(out, "encoding", r.Text("encoding"));
  PutText(out, "expires_at", time_text("expiresAt"));
  PutText(out, "fingerprint", r.Text("fingerprint"));
  PutText(out, "key", r.Text("key"));
  PutText(out, "key_id", r.Text("keyID"));
  PutText(out, "protocol", r.Text("protocol"));
  PutText(out, "subject", r.Text("subject"));
  PutText(out, "usage", r.Text("usage"));
  return out;
}

// ---------------------------------------------------------------- state

State::State(Settings settings) : settings_(std::move(settings)) {
  // sodium_init returns 1 when the library is initialised already, so only negative values are
  // failures.
  if (sodium_init() < 0) std::abort();  // the random source is unusable: nothing here can work
  // The generator starts from 64 random bits, so identifiers and tokens differ from one run to the
  // next. After construction rng_ is used only with mu_ held, since drawing a number changes its
  // state.
  uint64_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  rng_.seed(seed);
}

// Takes mu_ itself, and the mutex is not recursive: calling this with the lock held would
// deadlock. Operations that need an identifier fetch it before they lock, as RegisterUser and
// LoadSeed do. The prefix is not counted in the 20 digits, so "uid:" gives 24 characters.
std::string State::NewId(std::string_view prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  Lock lock(mu_);
  std::string out(prefix);
  for (int i = 0; i < 20; ++i) out += kHex[rng_() % 16];
  return out;
}

// Reads clock_shift_ without locking, so the caller must hold mu_. Record time stamps come from
// NowUtc and do not follow the shift.
int64_t State::ClockSeconds() const {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + clock_shift_;
}

int64_t State::AdvanceClock(int64_t seconds) {
  Lock lock(mu_);
  // Shifts add up, and a negative value moves the clock back: two calls with 3600 leave a shift of
  // 7200. A token issued with a lifetime of 3600 is expired as soon as the clock has moved 3600
  // seconds, because Authenticate refuses it from the very second of expiry.
  clock_shift_ += seconds;
  return clock_shift_;
}

void State::SetTokenLifetime(int64_t seconds) {
  Lock lock(mu_);
  // Applies to tokens issued from now on; IssueToken has already fixed the expiry time of the
  // existing ones.
  settings_.token_lifetime = seconds;
}

void State::SetMaxUploadSize(int64_t bytes) {
  Lock lock(mu_);
  // UserRecord reads this value each time it builds a record, so existing accounts report the new
  // limit too.
  settings_.max_upload_size = bytes;
}

void State::SetPermissionTokenLifetime(int64_t seconds) {
  Lock lock(mu_);
  settings_.permission_token_lifetime = seconds;
}

// The caller must hold mu_ for as long as it uses the pointer, which leads straight into the map;
// another thread could otherwise replace or change the account under it. TeamById has the same
// rule.
Account* State::AccountById(const std::string& user_id) {
  auto it = accounts_.find(user_id);
  return it == accounts_.end() ? nullptr : &it->second;
}

Team* State::TeamById(const std::string& team_id) {
  auto it = teams_.find(team_id);
  return it == teams_.end() ? nullptr : &it->second;
}

// The pointer leads into the team's member vector, so adding or removing members can invalidate
// it, in addition to the need to hold mu_.
Member* State::MemberOf(Team& team, const std::string& user_id) {
  for (Member& m : team.members) {
    if (m.user_id == user_id) return &m;
  }
  return nullptr;
}

// Returns nullopt when the caller may go on, else the answer to send. An unknown team is told
// apart (404) from a known one the caller does not belong to (403), and an invited or archived
// member counts as not belonging. The caller holds mu_, so the finding stays true while it
// continues.
std::optional<Reply> State::RequireMember(const std::string& team_id, const std::string& caller) {
  Team* team = TeamById(team_id);
  if (team == nullptr) return Reply::Fail(404, "team not found");
  Member* m = MemberOf(*team, caller);
  if (m == nullptr || m->status != "active") return Reply::Fail(403, "not a member of this team");
  return std::nullopt;
}

std::optional<Reply> State::RequireAdmin(const std::string& team_id, const std::string& caller) {
  if (auto fail = RequireMember(team_id, caller)) return fail;
  // Both lookups can be dereferenced unchecked: RequireMember has just found the team and the
  // member, and the lock is held in between.
  if (MemberOf(*TeamById(team_id), caller)->role != "team:admin") {
    return Reply::Fail(403, "not an administrator of this team");
  }
  return std::nullopt;
}

std::optional<Account> State::FindAccount(const std::string& user_id) {
  Lock lock(mu_);
  Account* a = AccountById(user_id);
  return a ? std::optional<Account>(*a) : std::nullopt;
}

std::optional<Account> State::FindAccountByName(const std::string& username) {
  Lock lock(mu_);
  // Stored user names are in lower case, because PutAccount, LoadSeed and registration convert
  // them; only the wanted name needs converting here. The map is keyed by user id, so finding a
  // name takes a walk over the accounts.
  std::string want = LowerAscii(username);
  for (auto& [id, a] : accounts_) {
    if (a.username == want) return a;
  }
  return std::nullopt;
}

std::optional<Team> State::FindTeam(const std::string& team_id) {
  Lock lock(mu_);
  Team* t = TeamById(team_id);
  return t ? std::optional<Team>(*t) : std::nullopt;
}

std::optional<Group> State::FindGroup(const std::string& group_id) {
  Lock lock(mu_);
  auto it = groups_.find(group_id);
  return it == groups_.end() ? std::nullopt : std::optional<Group>(it->second);
}

void State::PutAccount(Account account) {
  Lock lock(mu_);
  // Logins and lookups compare against lower-case names, so an account stored with capitals in its
  // user name could not be found.
  account.username = LowerAscii(account.username);
  std::string id = account.user_id;
  accounts_[id] = std::move(account);
}

void State::PutTeam(Team team) {
  Lock lock(mu_);
  std::string id = team.team_id;
  teams_[id] = std::move(team);
}

void State::PutGroup(Group group) {
  // The stream lines are made before the lock is taken, so the JSON work for a large group does
  // not hold up other operations. A group of 250000 messages still gets its lines here; one of
  // 250001 does not, which keeps its text from being held twice.
  if (group.messages.size() <= kCachedStreamLines) {
    for (const ArchiveMessage& m : group.messages) MakeStreamLine(m, group.group_id);
  }
  Lock lock(mu_);
  std::string id = group.group_id;
  groups_[id] = std::move(group);
}

void State::PutShare(Share share) {
  Lock lock(mu_);
  std::string id = share.share_id;
  shares_[id] = std::move(share);
}

// `change` runs with mu_ held, so it must be short and must not call a State method that locks, or
// it deadlocks. It must leave user_id alone, since that is the key the account is filed under, and
// keep the user name in lower case. modified_at is not touched unless `change` sets it.
Status State::UpdateAccount(const std::string& user_id, const std::function<void(Account&)>& change) {
  Lock lock(mu_);
  Account* a = AccountById(user_id);
  if (a == nullptr) return std::unexpected(Error("account " + user_id + " not found"));
  change(*a);
  return {};
}

Status State::UpdateTeam(const std::string& team_id, const std::function<void(Team&)>& change) {
  Lock lock(mu_);
  Team* t = TeamById(team_id);
  if (t == nullptr) return std::unexpected(Error("team " + team_id + " not found"));
  change(*t);
  return {};
}

// ---------------------------------------------------------------- OAuth

bool State::CheckClient(std::string_view authorization) {
  // Decoding needs no shared state, so the lock is taken only for the comparison with settings_.
  // Because it is taken here, callers must run this check before they lock mu_ themselves.
  std::optional<std::string> value = AuthValue(authorization, "Basic");
  if (!value) return false;
  std::optional<std::string> decoded = Base64Decode(*value);
  if (!decoded) return false;
  // The split is at the first colon, so the secret may contain colons while the client id may not:
  // "id:a:b" gives the secret "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  Lock lock(mu_);
  // Both comparisons run before the results are combined, so a wrong id does not cut the check
  // short.
  bool id_ok = SameSecret(decoded->substr(0, colon), settings_.client_id);
  bool secret_ok = SameSecret(decoded->substr(colon + 1), settings_.client_secret);
  return id_ok && secret_ok;
}

// The caller holds mu_: the token maps, rng_, the settings and the clock are all used directly.
// Digits are drawn here and not through NewId, which would try to lock mu_ a second time. A
// non-empty `refresh` must already be in refresh_tokens_, as it is handed back without being
// stored again.
Reply State::IssueToken(const std::string& user_id, std::string refresh) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto token = [&](std::string_view prefix) {
    std::string out(prefix);
    for (int i = 0; i < 40; ++i) out += kHex[rng_() % 16];
    return out;
  };
  if (refresh.empty()) {
    refresh = token("rt-");
    refresh_tokens_[refresh] = user_id;
  }
  std::string access = token("at-");
  // The grant remembers its refresh token so that AuthRevoke can find the access tokens that hang
  // on it. The expiry is an absolute second: issued at 1000 with a lifetime of 3600, the token
  // works through 4599 and fails from 4600.
  access_tokens_[access] = AccessGrant{user_id, refresh, ClockSeconds() + settings_.token_lifetime};
  ojson body;
  body["access_token"] = access;
  body["expires_in"] = settings_.token_lifetime;
  body["refresh_token"] = refresh;
  body["token_type"] = "bearer";
  return Reply::Json(200, body);
}

Reply State::AuthToken(const Call& call) {
  // This precedes the lock because CheckClient takes mu_ on its own.
  if (!CheckClient(call.header("Authorization"))) return Reply::Fail(401, "invalid client credentials");
  std::string grant = Param(call, "grant_type");
  Lock lock(mu_);
  if (grant == "password") {
    std::string username = LowerAscii(Param(call, "username"));
    std::string password = Param(call, "password");
    for (auto& [id, a] : accounts_) {
      // Accounts without a user name are passed over, so a request that omits the name cannot
      // match one of them.
      if (a.username.empty() || a.username != username) continue;
      // Leaving the loop leads to the same 401 as an unknown name, so the answer does not tell
      // which part was wrong. An empty stored password marks an account that cannot log in yet,
      // and must not match an empty password in the request.
      if (a.status != "active" || a.password.empty() || !SameSecret(a.password, password)) break;
      return IssueToken(id, "");
    }
    return Reply::Fail(401, "invalid user name or password");
  }
  if (grant == "refresh_token") {
    auto it = refresh_tokens_.find(Param(call, "refresh_token"));
    if (it == refresh_tokens_.end()) return Reply::Fail(401, "invalid refresh token");
    // The account is looked up again at each refresh, so one that was archived after login gets no
    // further access tokens.
    Account* a = AccountById(it->second);
    if (a == nullptr || a->status != "active") return Reply::Fail(401, "invalid refresh token");
    // The refresh token stays valid until it is revoked, so two refreshes
    // racing with the same token both succeed.
    return IssueToken(it->second, it->first);
  }
  return Reply::Fail(400, "unsupported grant type");
}

Reply State::AuthRevoke(const Call& call) {
  std::string token = Param(call, "token");
  Lock lock(mu_);
  // Revoking a refresh token also ends every access token issued from it. An access token passed
  // here matches nothing in refresh_tokens_, and such a call, like one with an unknown token,
  // changes nothing and is still answered with 200.
  if (refresh_tokens_.erase(token) > 0) {
    std::erase_if(access_tokens_, [&](const auto& entry) { return entry.second.refresh_token == token; });
  }
  return Reply::Json(200, ojson::object());
}

Result<std::string> State::Authenticate(std::string_view authorization) {
  std::optional<std::string> token = AuthValue(authorization, "Bearer");
  if (!token) return std::unexpected(Error("missing bearer token"));
  Lock lock(mu_);
  auto it = access_tokens_.find(*token);
  if (it == access_tokens_.end()) return std::unexpected(Error("unknown access token"));
  if (ClockSeconds() >= it->second.expires_at) return std::unexpected(Error("access token expired"));
  // The status is checked on each request and not only at login, so an account that stops being
  // active loses access at once, even with an unexpired token.
  Account* a = AccountById(it->second.user_id);
  if (a == nullptr || a->status != "active") return std::unexpected(Error("account is not active"));
  return it->second.user_id;
}

// ---------------------------------------------------------------- accounts

ojson State::UserRecord(const Account& a) const {
  const std::string zero = Time().RFC3339Nano();
  ojson u;
  u["address"] = ojson::object();
  u["createdAt"] = a.created_at.RFC3339Nano();
  PutText(u, "email", a.email);
  // Simulated addresses count as verified from the moment the account was created; an account
  // without an e-mail address gets no "emails" at all.
  if (!a.email.empty()) {
    ojson details;
    details["lastVerified"] = a.created_at.RFC3339Nano();
    details["verified"] = true;
    u["emails"] = ojson::array({ojson{{"address", a.email}, {"details", details}}});
  }
  PutText(u, "firstName", a.firstname);
  ojson ring = ojson::object();
  // Without published keys the key ring is an empty object, not an object with an empty list.
  if (!a.keys.empty()) ring["keys"] = a.keys;
  u["keyRing"] = ring;
  PutText(u, "lastName", a.lastname);
  PutText(u, "locale", a.locale);
  u["modifiedAt"] = a.modified_at.RFC3339Nano();
  u["paidTill"] = zero;
  u["publicKey"] = ojson{{"createdAt", zero}, {"expiresAt", zero}};
  u["quotaInfo"] = ojson{{"maxUploadSize", settings_.max_upload_size}, {"spaceAmount", 5368709120}};
  PutText(u, "status", a.status);
  u["tocAgreed"] = true;
  u["tocAgreedAt"] = a.created_at.RFC3339Nano();
  u["userID"] = a.user_id;
  return u;
}

Reply State::MeGetDetails(const Call& call) {
  Lock lock(mu_);
  Account* a = AccountById(call.user_id);
  if (a == nullptr) return Reply::Fail(404, "user not found");
  return Reply::Json(200, UserRecord(*a));
}

Reply State::MeAddKeys(const Call& call) {
  FieldReader r(call.body);
  json keys = r.Array("keys");
  if (!r.ok()) return Reply::Fail(400, r.error());
  if (keys.empty()) return Reply::Fail(400, "no keys given");
  // Every key is checked before the first is stored, so a request with one bad entry publishes
  // nothing.
  for (const json& k : keys) {
    if (!k.is_object()) return Reply::Fail(400, "a key must be an object");
  }
  Lock lock(mu_);
  Account* a = AccountById(call.user_id);
  if (a == nullptr) return Reply::Fail(404, "user not found");
  // Keys can be published once per account; a second call is refused and leaves the first keys in
  // place.
  if (!a->keys.empty()) return Reply::Fail(403, "key already exists");
  a->keys = keys;
  a->modified_at = NowUtc();
  return Reply::Empty(204);
}

// ---------------------------------------------------------------- registration

Reply State::RegisterUser(const Call& call) {
  if (!CheckClient(call.header("Authorization"))) return Reply::Fail(401, "invalid client credentials");
  FieldReader r(call.body);
  std::string email = LowerAscii(r.Text("email"));
  std::string password = r.Text("password");
  // The values are not used here. Reading them before r.ok() lets a field of the wrong type fail
  // the registration now, while RegisterSendPin later takes the names and locale from the saved
  // request.
  r.Text("firstname"), r.Text("lastname"), r.Text("locale"), r.Bool("newsletter");
  if (!r.ok()) return Reply::Fail(400, r.error());
  if (email.empty() || password.empty()) return Reply::Fail(400, "email and password are required");
  // Both identifiers are fetched before the lock, since NewId locks mu_ itself. If the address
  // turns out to be taken, they are simply dropped.
  std::string rrid = NewId("rr-");
  std::string user_id = NewId("uid:");
  Lock lock(mu_);
  for (auto& [id, a] : accounts_) {
    // The e-mail address becomes the user name, so it is compared with the user names. Only
    // existing accounts are considered, not other pending registrations.
    if (a.username == email) return Reply::Fail(409, "user already exists");
  }
  // No account exists yet: the user id is promised in the answer, and RegisterSendPin creates the
  // account under it from the saved request.
  registrations_[rrid] = Registration{user_id, call.body, false};
  ojson body;
  body["registerRequestID"] = rrid;
  body["userID"] = user_id;
  return Reply::Json(200, body);
}

Reply State::RegisterSendPin(const Call& call) {
  if (!CheckClient(call.header("Authorization"))) return Reply::Fail(401, "invalid client credentials");
  FieldReader r(call.body);
  std::string rrid = r.Text("registerRequestID");
  r.Bool("sendEmailPIN"), r.Bool("sendPhonePIN"), r.Bool("complete_registration");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  auto it = registrations_.find(rrid);
  if (it == registrations_.end()) return Reply::Fail(404, "registration request not found");
  Registration& reg = it->second;
  // The flag makes repeated calls harmless: a second request for a PIN is answered with 200
  // without building the account anew, which would discard keys and metadata stored since.
  if (!reg.pin_sent) {
    // The simulated user confirms the PIN at once: the account exists from here on.
    reg.pin_sent = true;
    FieldReader req(reg.request);
    Account a;
    a.user_id = reg.user_id;
    a.email = LowerAscii(req.Text("email"));
    a.username = a.email;
    a.password = req.Text("password");
    a.firstname = req.Text("firstname");
    a.lastname = req.Text("lastname");
    a.locale = req.Text("locale");
    a.created_at = a.modified_at = NowUtc();
    accounts_[a.user_id] = std::move(a);
  }
  return Reply::Json(200, ojson::object());
}

// pin_sent is the whole progress of a registration: false reads as "pending", true as "complete",
// by which time the account is in accounts_.
Reply State::RegisterStatus(const Call& call) {
  if (!CheckClient(call.header("Authorization"))) return Reply::Fail(401, "invalid client credentials");
  Lock lock(mu_);
  auto it = registrations_.find(call.path_value);
  if (it == registrations_.end()) return Reply::Fail(404, "registration request not found");
  ojson body;
  PutBool(body, "emailConfirmed", it->second.pin_sent);
  body["status"] = it->second.pin_sent ? "complete" : "pending";
  body["userID"] = it->second.user_id;
  return Reply::Json(200, body);
}

// ---------------------------------------------------------------- metadata

Reply State::MetadataGet(const Call& call) {
  Lock lock(mu_);
  Account* a = AccountById(call.user_id);
  if (a == nullptr) return Reply::Fail(404, "user not found");
  auto it = a->metadata.find(call.path_value);
  if (it == a->metadata.end()) return Reply::Fail(404, "metadata not found");
  ojson body;
  body["key"] = it->first;
  body["modifiedAt"] = it->second.modified_at.RFC3339Nano();
  // Values are held as raw bytes and encoded again on the way out, the reverse of what MetadataSet
  // does.
  PutText(body, "value", Base64Encode(it->second.value));
  return Reply::Json(200, body);
}

Reply State::MetadataSet(const Call& call) {
  FieldReader r(call.body);
  std::string key = r.Text("key");
  std::string value64 = r.Text("value");
  if (!r.ok()) return Reply::Fail(400, r.error());
  if (key.empty()) return Reply::Fail(400, "key is empty");
  // Decoding comes before the lookup and the write, so invalid text leaves an earlier value of the
  // key as it was. An empty text is valid and stores an empty value.
  std::optional<std::string> value = Base64Decode(value64);
  if (!value) return Reply::Fail(400, "value is not base64");
  Lock lock(mu_);
  Account* a = AccountById(call.user_id);
  if (a == nullptr) return Reply::Fail(404, "user not found");
  // Creates the entry or takes the existing one, so setting a key twice replaces both its value
  // and its time.
  Metadata& m = a->metadata[key];
  m.value = std::move(*value);
  m.modified_at = NowUtc();
  ojson body;
  body["key"] = key;
  body["modifiedAt"] = m.modified_at.RFC3339Nano();
  return Reply::Json(200, body);
}

// ---------------------------------------------------------------- seed and dump

namespace {

Result<Member> SeedMember(const json& j) {
  FieldReader r(j);
  Member m;
  m.user_id = r.Text("user_id");
  m.role = r.Text("role");
  m.status = r.Text("status");
  // Read without a fixed type because both a JSON number and a decimal text are accepted below; a
  // value of any other type leaves archived_at unset.
  json archived = r.Raw("archived_at");
  m.pending_requests = r.TextList("pending_requests");
  json props = r.Array("properties");
  Result<Time> created = SeedTime(r, "created_at");
  if (!r.ok()) return std::unexpected(Error(r.error()));
  if (!created) return std::unexpected(created.error());
  m.created_at = m.modified_at = *created;
  if (m.role.empty()) m.role = "team:member";
  if (m.status.empty()) m.status = "active";
  if (archived.is_number_integer()) m.archived_at = archived.get<int64_t>();
  if (archived.is_string()) {
    // std::stoll throws both for text that does not start with a number and for one beyond 64
    // bits; either becomes an ordinary seed error instead of escaping from LoadSeed.
    try {
      m.archived_at = std::stoll(archived.get<std::string>());
    } catch (const std::exception&) {
      return std::unexpected(Error("archived_at is not a number"));
    }
  }
  for (const json& p : props) {
    FieldReader pr(p);
    m.properties.emplace_back(pr.Text("name"), pr.Text("value"));
  }
  return m;
}

ojson DumpMember(const Member& m) {
  ojson j;
  j["user_id"] = m.user_id;
  j["role"] = m.role;
  j["status"] = m.status;
  j["created_at"] = m.created_at.RFC3339Nano();
  if (m.archived_at) j["archived_at"] = *m.archived_at;
  if (!m.pending_requests.empty()) j["pending_requests"] = m.pending_requests;
  // The "properties" array comes into being with the first push_back, so a member without
  // properties has no such field in the dump.
  for (const auto& [name, value] : m.properties) j["properties"].push_back(ojson{{"name", name}, {"value", value}});
  return j;
}

}  // namespace

Status State::LoadSeed(const json& seed) {
  if (!seed.is_object()) return std::unexpected(Error("seed must be a JSON object"));
  FieldReader root(seed);
  json settings = root.Object("settings");
  json accounts = root.Array("accounts");
  json teams = root.Array("teams");
  json groups = root.Array("groups");
  json shares = root.Array("shares");
  if (!root.ok()) return std::unexpected(Error(root.error()));

  // Everything is parsed before anything is stored, so a bad seed changes nothing.
  std::vector<Account> new_accounts;
  for (const json& j : accounts) {
    FieldReader r(j);
    Account a;
    a.user_id = r.Text("user_id");
    a.username = LowerAscii(r.Text("username"));
    a.password = r.Text("password");
    a.email = r.Text("email");
    a.firstname = r.Text("firstname");
    a.lastname = r.Text("lastname");
    std::string locale = r.Text("locale");
    std::string status = r.Text("status");
    a.keys = r.Array("keys");
    a.private_keys = r.Array("private_keys");
    json metadata = r.Object("metadata");
    Result<Time> created = SeedTime(r, "created_at");
    if (!r.ok()) return std::unexpected(Error(r.error()).Wrap("account"));
    if (!created) return std::unexpected(created.error().Wrap("account created_at"));
    if (a.user_id.empty()) return std::unexpected(Error("account without user_id"));
    if (a.username.empty()) a.username = LowerAscii(a.email);
    if (a.email.empty()) a.email = a.username;
    // Assigned only when given, so that the defaults of Account ("en", "active") survive an absent
    // field.
    if (!locale.empty()) a.locale = locale;
    if (!status.empty()) a.status = status;
    a.created_at = a.modified_at = *created;
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
      if (!it->is_string()) return std::unexpected(Error("metadata values must be base64 text"));
      std::optional<std::string> value = Base64Decode(it->get<std::string>());
      if (!value) return std::unexpected(Error("metadata value of " + it.key() + " is not base64"));
      a.metadata[it.key()] = Metadata{*value, a.created_at};
    }
    new_accounts.push_back(std::move(a));
  }

  std::vector<Team> new_teams;
  for (const json& j : teams) {
    FieldReader r(j);
    Team t;
    t.team_id = r.Text("team_id");
    t.name = r.Text("name");
    t.customer_id = r.Text("customer_id");
    t.public_keys = r.Array("public_keys");
    t.protected_keys = r.Array("protected_keys");
    json members = r.Array("members");
    int64_t seats = r.Int("total_seats");
    t.subscription = r.Object("subscription");
    json restorations = r.Array("restorations");
    json audit = r.Array("audit");
    Result<Time> created = SeedTime(r, "created_at");
    if (!r.ok()) return std::unexpected(Error(r.error()).Wrap("team"));
    if (!created) return std::unexpected(created.error().Wrap("team created_at"));
    if (t.team_id.empty()) return std::unexpected(Error("team without team_id"));
    t.created_at = t.modified_at = *created;
    // Zero or a negative number keeps the default of 10 seats.
    if (seats > 0) t.total_seats = static_cast<int>(seats);
    for (const json& mj : members) {
      Result<Member> m = SeedMember(mj);
      if (!m) return std::unexpected(m.error().Wrap("member of " + t.team_id));
      t.members.push_back(std::move(*m));
    }
    for (const json& rj : restorations) {
      FieldReader rr(rj);
      std::string user = rr.Text("user_id");
      if (!rr.ok() || user.empty()) return std::unexpected(Error("restoration without user_id"));
      // The record is copied whole, so fields not known here are kept; team_id is overwritten with
      // that of the enclosing team. Records are filed by user, so a second one for the same user
      // replaces the first.
      json rec = rj;
      rec["team_id"] = t.team_id;
      // NewId locks mu_, which is one more reason why this parsing must be finished before
      // LoadSeed takes the lock.
      if (rr.Text("etag").empty()) rec["etag"] = NewId("etag-");
      if (rr.Text("status").empty()) rec["status"] = "pending";
      t.restorations[user] = rec;
    }
    for (const json& e : audit) t.audit.Append(e);
    new_teams.push_back(std::move(t));
  }

  std::vector<Group> new_groups;
  for (const json& j : groups) {
    FieldReader r(j);
    Group g;
    g.group_id = r.Text("group_id");
    g.group_type = r.Text("group_type");
    g.team_id = r.Text("team_id");
    g.participants = r.TextList("participants");
    json names = r.Object("names");
    json messages = r.Array("messages");
    if (!r.ok()) return std::unexpected(Error(r.error()).Wrap("group"));
    if (g.group_id.empty()) return std::unexpected(Error("group without group_id"));
    for (auto it = names.begin(); it != names.end(); ++it) {
      // Names that are not text are left out without an error, unlike metadata values, which fail
      // the whole seed.
      if (it->is_string()) g.names[it.key()] = it->get<std::string>();
    }
    for (const json& mj : messages) {
      FieldReader mr(mj);
      ArchiveMessage m;
      m.id = mr.Text("id");
      m.timestamp = mr.Int("timestamp");
      m.sender = mr.Text("sender");
      m.recipient = mr.Text("recipient");
      m.body = mr.Text("body");
      m.controls = mr.Text("controls");
      if (!mr.ok()) return std::unexpected(Error(mr.error()).Wrap("message of " + g.group_id));
      // The message's stream_line stays empty here and is left to the first listing, whereas
      // PutGroup makes the lines in advance for groups within the limit.
      g.messages.push_back(std::move(m));
    }
    new_groups.push_back(std::move(g));
  }

  std::vector<Share> new_shares;
  for (const json& j : shares) {
    FieldReader r(j);
    Share s;
    s.share_id = r.Text("share_id");
    s.team_id = r.Text("team_id");
    s.participants = r.TextList("participants");
    json headers = r.Object("headers");
    std::string content = r.Text("content");
    if (!r.ok()) return std::unexpected(Error(r.error()).Wrap("share"));
    if (s.share_id.empty()) return std::unexpected(Error("share without share_id"));
    std::optional<std::string> bytes = Base64Decode(content);
    if (!bytes) return std::unexpected(Error("content of share " + s.share_id + " is not base64"));
    s.content = std::move(*bytes);
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (it->is_string()) s.headers.emplace_back(it.key(), it->get<std::string>());
    }
    new_shares.push_back(std::move(s));
  }

  FieldReader sr(settings);
  int64_t token_lifetime = sr.Int("token_lifetime");
  int64_t permission_lifetime = sr.Int("permission_token_lifetime");
  if (!sr.ok()) return std::unexpected(Error(sr.error()).Wrap("settings"));

  Lock lock(mu_);
  // Zero means "keep the current setting", so a lifetime of 0 cannot be set by a seed. Negative
  // values are taken over: with -1, a token has already expired when it is issued.
  if (token_lifetime != 0) settings_.token_lifetime = token_lifetime;
  if (permission_lifetime != 0) settings_.permission_token_lifetime = permission_lifetime;
  // Each record replaces a stored one with the same id as a whole, without merging, and of
  // duplicates within the seed the last one wins. Records the seed does not name stay, as do the
  // tokens already issued.
  for (Account& a : new_accounts) accounts_[a.user_id] = std::move(a);
  for (Team& t : new_teams) teams_[t.team_id] = std::move(t);
  for (Group& g : new_groups) groups_[g.group_id] = std::move(g);
  for (Share& s : new_shares) shares_[s.share_id] = std::move(s);
  return {};
}

ojson State::Dump() {
  // Held for the whole dump, so that accounts, teams, groups and shares belong to the same moment;
  // other operations wait meanwhile.
  Lock lock(mu_);
  ojson out;
  out["settings"] = ojson{{"token_lifetime", settings_.token_lifetime},
                          {"permission_token_lifetime", settings_.permission_token_lifetime},
                          {"clock_shift", clock_shift_}};
  out["accounts"] = ojson::array();
  for (const auto& [id, a] : accounts_) {
    ojson j;
    // The password is left out, so an account loaded back from a dump cannot log in until it is
    // given one.
    j["user_id"] = a.user_id;
    j["username"] = a.username;
    j["email"] = a.email;
    j["firstname"] = a.firstname;
    j["lastname"] = a.lastname;
    j["locale"] = a.locale;
    j["status"] = a.status;
    j["created_at"] = a.created_at.RFC3339Nano();
    j["keys"] = a.keys;
    j["private_keys"] = a.private_keys;
    j["metadata"] = ojson::object();
    for (const auto& [key, m] : a.metadata) j["metadata"][key] = Base64Encode(m.value);
    out["accounts"].push_back(std::move(j));
  }
  out["teams"] = ojson::array();
  for (const auto& [id, t] : teams_) {
    ojson j;
    j["team_id"] = t.team_id;
    j["name"] = t.name;
    j["customer_id"] = t.customer_id;
    // Computed from the team at the time of the dump; LoadSeed does not read it back.
    j["status"] = TeamStatus(t);
    j["created_at"] = t.created_at.RFC3339Nano();
    j["public_keys"] = t.public_keys;
    j["protected_keys"] = t.protected_keys;
    j["members"] = ojson::array();
    for (const Member& m : t.members) j["members"].push_back(DumpMember(m));
    j["total_seats"] = t.total_seats;
    j["subscription"] = t.subscription;
    j["restorations"] = ojson::array();
    for (const auto& [user, rec] : t.restorations) j["restorations"].push_back(Ordered(rec));
    j["audit"] = t.audit.elements();
    out["teams"].push_back(std::move(j));
  }
  out["groups"] = ojson::array();
  for (const auto& [id, g] : groups_) {
    ojson j;
    j["group_id"] = g.group_id;
    j["group_type"] = g.group_type;
    j["team_id"] = g.team_id;
    j["participants"] = g.participants;
    j["names"] = g.names;
    j["messages"] = ojson::array();
    auto put = [&j](const ArchiveMessage& m) {
      j["messages"].push_back(ojson{{"id", m.id},
                                    {"timestamp", m.timestamp},
                                    {"sender", m.sender},
                                    {"recipient", m.recipient},
                                    {"body", m.body},
                                    {"controls", m.controls}});
    };
    // Generated messages are written out one by one ahead of the stored ones, in the order they
    // are sent, so a dump of a very large conversation is equally large. Loading it back gives
    // ordinary stored messages. Without a generator the condition fails at once and nothing is
    // dereferenced.
    for (int64_t i = 0; g.generated && i < g.generated->count(); ++i) put(g.generated->At(i));
    for (const ArchiveMessage& m : g.messages) put(m);
    out["groups"].push_back(std::move(j));
  }
  out["shares"] = ojson::array();
  for (const auto& [id, s] : shares_) {
    ojson j;
    j["share_id"] = s.share_id;
    j["team_id"] = s.team_id;
    j["participants"] = s.participants;
    j["headers"] = ojson::object();
    // The headers become an object, so if a name occurs twice only its last value is dumped.
    for (const auto& [name, value] : s.headers) j["headers"][name] = value;
    // Produced content is described by its generator and size instead of being generated and
    // encoded, which keeps large simulated attachments out of the dump.
    if (s.generated) {
      j["generator"] = s.generator;
      j["size"] = s.generated_size;
    } else {
      j["content"] = Base64Encode(s.content);
    }
    out["shares"].push_back(std::move(j));
  }
  return out;
}

}  // namespace quork::sim
