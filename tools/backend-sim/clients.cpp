/*
 * Plays the part of the client apps in the simulated backend: it creates members with their keys,
 * requests key restorations, and fills conversations and large archives with messages and files
 * sealed for their readers. MountClientControls connects these jobs to POST calls, where a JSON
 * seed comes in and a JSON answer or a 400 goes out. The methods look up copies of teams and
 * accounts in the shared State, build keys and messages from them, and write back through its
 * Update and Put calls. Order matters: a team needs its identity encryption key before members can
 * join, and a conversation needs a participant with a messaging key.
 */
#include "clients.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <set>

#include "content.h"
#include "json_fields.h"
#include "crypto/aes_cbc.h"
#include "crypto/protect.h"
#include "crypto/random.h"
#include "server.h"

namespace quork::sim {

namespace {

namespace saltpack = crypto::saltpack;

// The namespace of the messenger's control blocks (a setting of the
// messenger; readers do not test it).
constexpr const char* kControlNamespace = "urn:xmpp:tavernix:quork";
constexpr const char* kDefaultStart = "2024-03-01T09:00:00Z";

std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// Escapes for XML text and for attributes in double quotes. The single quote passes unchanged, so
// an attribute built with this must not be wrapped in single quotes.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Base64 of a control block holding `inner`.
std::string Controls(std::string_view type, std::string_view inner) {
  // `type` and `inner` are pasted in unescaped. `inner` must therefore be finished XML, such as
  // the output of Element; plain text with a "<" in it would break the block.
  std::string xml = std::string("<quork xmlns=\"") + kControlNamespace + "\" type=\"" + std::string(type) +
                    "\" version=\"1\">" + std::string(inner) + "</quork>";
  return Base64Encode(xml);
}

// Escapes the text but not the name, so the name has to be a valid tag: Element("share", "a&b")
// gives <share>a&amp;b</share>.
std::string Element(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + Escape(text) + "</" + std::string(name) + ">";
}

// One participant as the generators see them.
struct Party {
  std::string user_id;
  std::string firstname;
  // Empty when the account publishes no readable messaging key; such a party is left out of the
  // recipients and cannot open what is sealed.
  std::optional<saltpack::PublicKey> messaging_public;
  // Empty when the simulator does not hold the private half; SenderKey then makes a substitute.
  std::optional<crypto::RawSecretKey> messaging_secret;
};

// Returns the first readable key with this usage. Entries that do not parse are skipped and not
// reported, so one bad key does not hide the others.
std::optional<crypto::Key> FindPrivate(const Account& a, std::string_view usage) {
  for (const json& k : a.private_keys) {
    Result<crypto::Key> key = crypto::KeyFromJson(k);
    if (key && key->usage == usage) return *key;
  }
  return std::nullopt;
}

// Fails only if the user does not exist. Missing or unreadable keys leave the two key fields
// empty, and the callers decide whether they can go on without them.
Result<Party> LoadParty(State& state, const std::string& user_id) {
  std::optional<Account> a = state.FindAccount(user_id);
  if (!a) return Fail("user " + user_id + " not found");
  Party p;
  p.user_id = user_id;
  p.firstname = a->firstname;
  // There is no break, so if several messaging keys are published, the last readable one is used.
  for (const json& k : a->keys) {
    Result<crypto::Key> key = KeyFromMeKey(k);
    if (!key || key->usage != crypto::kUsageMessagingEncryption) continue;
    Result<saltpack::PublicKey> pub = crypto::SaltpackPublicKey(*key);
    if (pub) p.messaging_public = *pub;
  }
  if (std::optional<crypto::Key> priv = FindPrivate(*a, crypto::kUsageMessagingEncryption)) {
    Result<crypto::RawSecretKey> raw = crypto::SaltpackSecretKeyRaw(priv->key, priv->encoding);
    if (raw) p.messaging_secret = *raw;
  }
  return p;
}

// A throw-away sender key for users whose private keys the simulator does not hold.
Result<crypto::RawSecretKey> SenderKey(const Party& p) {
  // A substitute is drawn anew on each call and not kept, so two messages from such a user carry
  // different sender keys.
  if (p.messaging_secret) return *p.messaging_secret;
  Result<crypto::KeyPair> pair = crypto::CreateMessagingEncryptionKey("");
  if (!pair) return std::unexpected(pair.error());
  return crypto::SaltpackSecretKeyRaw(pair->private_key.key, pair->private_key.encoding);
}

// The result is armored text that any one of the recipients can open with their own secret key.
Result<std::string> Seal(std::string_view plaintext, const crypto::RawSecretKey& sender,
                         const std::vector<saltpack::PublicKey>& recipients) {
  return crypto::EncryptArmor85(crypto::AsBytes(plaintext), sender, recipients);
}

// The prefix is part of the result, so a password made with it starts with "pw-".
std::string RandomHex(State& state, std::string_view prefix) { return state.NewId(prefix); }

// Builds a share but does not store it; that is left to the caller. One random file key encrypts
// the name, the type and the content, and is itself sealed for the recipients and carried in a
// header. Given content is encrypted at once, while absent content is replaced by a generator that
// makes it from `seed` and `size`. `prepared` matters only in the second case.
Result<Share> MakeShare(State& state, const std::string& team_id, const std::vector<std::string>& participants,
                        const crypto::RawSecretKey& sender, const std::vector<saltpack::PublicKey>& recipients,
                        const std::string& file_name, const std::optional<std::string>& content,
                        const std::string& seed, uint64_t size, bool prepared = false) {
  Result<crypto::Bytes> file_key = crypto::GetRandomBytes(static_cast<int>(crypto::kAesCBCKeySize));
  // Used for generated content only: the cipher's own Encrypt calls are not given this vector. 16
  // bytes is the AES block size.
  Result<crypto::Bytes> iv = crypto::GetRandomBytes(16);
  if (!file_key || !iv) return Fail("cannot draw a file key");
  crypto::AesCBCEncryption cipher{Secret::CopyOf(*file_key)};
  // The key is sealed for the same recipients as the messages, so whoever can read the message can
  // open the file.
  Result<std::string> key_armor = crypto::EncryptArmor85(*file_key, sender, recipients);
  Result<crypto::Bytes> sealed_name = cipher.Encrypt(crypto::AsBytes(file_name));
  Result<crypto::Bytes> sealed_type = cipher.Encrypt(crypto::AsBytes("application/octet-stream"));
  if (!key_armor) return std::unexpected(key_armor.error());
  if (!sealed_name || !sealed_type) return Fail("cannot seal the file name");
  Share s;
  s.share_id = state.NewId("shr-");
  s.team_id = team_id;
  s.participants = participants;
  s.headers = {{"X-Tavernix-Encrypted-Content-Type", crypto::Base64Encode(*sealed_type)},
               {"X-Tavernix-Encryption-Key", *key_armor},
               {"X-Tavernix-Encryption-Key-Algo", "AES256CBC-HMACSHA256"},
               {"X-Tavernix-Encrypted-Filename", crypto::Base64Encode(*sealed_name)}};
  // Tests presence and not length: an empty string is stored as an empty file and does not switch
  // to the generator.
  if (content) {
    Result<crypto::Bytes> sealed = cipher.Encrypt(crypto::AsBytes(*content));
    if (!sealed) return std::unexpected(sealed.error());
    s.content = crypto::ToString(*sealed);
  } else {
    s.generated = SealedGenerator(*file_key, *iv, seed, size);
    if (prepared) s.generated = PreparedContent(s.generated);
    // The size after encryption, which differs from the plain `size`; the plain one is kept in the
    // generator record below.
    s.generated_size = SealedSize(size);
    s.generator = json{{"seed", seed}, {"plaintext_size", size}, {"prepared", prepared}};
  }
  return s;
}

// Returns the first readable public key with this usage, or nullopt if the team has none yet,
// which callers must check.
std::optional<crypto::Key> TeamPublicKey(const Team& team, std::string_view usage) {
  for (const json& k : team.public_keys) {
    Result<crypto::Key> key = KeyFromCryptoKey(k);
    if (key && key->usage == usage) return *key;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- conversions

ojson MeKeyJson(const crypto::Key& k) {
  ojson j;
  j["createdAt"] = k.created_at.UTC().RFC3339Nano();
  PutText(j, "description", k.description);
  PutText(j, "encoding", k.encoding);
  j["expiresAt"] = k.expires_at.RFC3339Nano();
  PutText(j, "fingerprint", k.fingerprint);
  PutText(j, "key", std::string(k.key.view()));
  PutText(j, "keyID", k.key_id);
  PutText(j, "protocol", k.protocol);
  PutText(j, "subject", k.subject);
  PutText(j, "usage", k.usage);
  return j;
}

// The same key with names like "key_id" and without times; RequestKeyRestoration adds "created_at"
// itself. KeyFromCryptoKey is the reader of this form.
ojson CryptoKeyJson(const crypto::Key& k) {
  ojson j;
  PutText(j, "description", k.description);
  PutText(j, "encoding", k.encoding);
  PutText(j, "fingerprint", k.fingerprint);
  PutText(j, "key", std::string(k.key.view()));
  PutText(j, "key_id", k.key_id);
  PutText(j, "protocol", k.protocol);
  PutText(j, "subject", k.subject);
  PutText(j, "usage", k.usage);
  return j;
}

// Carries no creation time. Join adds one and overwrites the status and the protected key's ID
// before it stores the record.
ojson CryptoProtectedKeyJson(const crypto::ProtectedKey& k) {
  ojson j;
  PutText(j, "description", k.description);
  PutText(j, "encoding", k.encoding);
  PutText(j, "encryption_encoding", k.encryption_encoding);
  PutText(j, "encryption_key_id", k.encryption_key_id);
  PutText(j, "encryption_protocol", k.encryption_protocol);
  PutText(j, "fingerprint", k.fingerprint);
  PutText(j, "key", k.key);
  PutText(j, "key_id", k.key_id);
  PutText(j, "protected_key_id", k.protected_key_id);
  PutText(j, "protocol", k.protocol);
  PutText(j, "status", k.status);
  PutText(j, "subject", k.subject);
  PutText(j, "usage", k.usage);
  return j;
}

// The reader gathers errors across the calls, so one test after the last field covers them all; a
// key must not be used before that test.
Result<crypto::Key> KeyFromCryptoKey(const json& j) {
  FieldReader r(j);
  crypto::Key k;
  k.key = r.Text("key");
  k.key_id = r.Text("key_id");
  k.encoding = r.Text("encoding");
  k.description = r.Text("description");
  k.subject = r.Text("subject");
  k.fingerprint = r.Text("fingerprint");
  k.protocol = r.Text("protocol");
  k.usage = r.Text("usage");
  if (!r.ok()) return Fail(r.error());
  return k;
}

// Reads the names that CryptoProtectedKeyJson writes, so a new field has to be added to both.
Result<crypto::ProtectedKey> ProtectedKeyFromCryptoJson(const json& j) {
  FieldReader r(j);
  crypto::ProtectedKey k;
  k.key = r.Text("key");
  k.key_id = r.Text("key_id");
  k.encoding = r.Text("encoding");
  k.description = r.Text("description");
  k.subject = r.Text("subject");
  k.fingerprint = r.Text("fingerprint");
  k.protocol = r.Text("protocol");
  k.usage = r.Text("usage");
  k.encryption_encoding = r.Text("encryption_encoding");
  k.encryption_protocol = r.Text("encryption_protocol");
  k.encryption_key_id = r.Text("encryption_key_id");
  k.status = r.Text("status");
  k.protected_key_id = r.Text("protected_key_id");
  if (!r.ok()) return Fail(r.error());
  return k;
}

Result<crypto::Key> KeyFromMeKey(const json& j) {
  FieldReader r(j);
  crypto::Key k;
  k.key = r.Text("key");
  k.key_id = r.Text("keyID");
  k.encoding = r.Text("encoding");
  k.description = r.Text("description");
  k.subject = r.Text("subject");
  k.fingerprint = r.Text("fingerprint");
  k.protocol = r.Text("protocol");
  k.usage = r.Text("usage");
  std::string created = r.Text("createdAt");
  if (!r.ok()) return Fail(r.error());
  // A key without a creation time is accepted and keeps the default of crypto::Key; a time that is
  // present but malformed is an error.
  if (!created.empty()) {
    Result<Time> t = Time::ParseRFC3339(created);
    if (!t) return std::unexpected(t.error());
    k.created_at = *t;
  }
  return k;
}

// The answer holds the password and the private keys in the clear, because the caller goes on to
// act as this member.
ojson ToJson(const MemberCredentials& m) {
  ojson j;
  j["user_id"] = m.user_id;
  j["username"] = m.username;
  j["password"] = m.password;
  // Takes the list out of the key ring's JSON, with an empty array if the ring has no "Keys"
  // entry.
  j["private_keys"] = crypto::ToJson(m.private_keys).value("Keys", ojson::array());
  return j;
}

// ---------------------------------------------------------------- members

Result<MemberCredentials> Clients::Join(const json& seed) {
  // Joins in stages: it checks the team, finds or creates the account, makes sure there is an
  // invitation, creates the keys, and then activates the account and the membership. An invited
  // user and a complete stranger take the same path from the invitation on.
  FieldReader r(seed);
  std::string team_id = r.Text("team_id");
  std::string user_id = r.Text("user_id");
  std::string email = LowerAscii(r.Text("email"));
  std::string first = r.Text("firstname");
  std::string last = r.Text("lastname");
  std::string role = r.Text("role");
  std::string password = r.Text("password");
  if (!r.ok()) return Fail(r.error());
  std::optional<Team> team = state_.FindTeam(team_id);
  if (!team) return Fail("team " + team_id + " not found");
  // Looked up before anything is written, since the member's messaging key has to be protected for
  // it further down.
  std::optional<crypto::Key> team_key = TeamPublicKey(*team, crypto::kUsageIdentityEncryption);
  if (!team_key) return Fail("team " + team_id + " has no identity encryption key yet");
  if (role.empty()) role = "team:member";
  if (password.empty()) password = RandomHex(state_, "pw-");

  Time now = Time::Now().UTC();
  // A given user_id wins and must exist. Without one the e-mail decides: a known address reuses
  // its account, and an unknown one gets a new account. With neither, an address is made up.
  if (user_id.empty()) {
    if (email.empty()) email = RandomHex(state_, "member-") + "@quork-sim.example";
    if (std::optional<Account> existing = state_.FindAccountByName(email)) {
      user_id = existing->user_id;
    } else {
      Account a;
      a.user_id = state_.NewId("uid:");
      a.username = a.email = email;
      a.firstname = first;
      a.lastname = last;
      a.status = "invited";
      a.created_at = a.modified_at = now;
      user_id = a.user_id;
      state_.PutAccount(std::move(a));
    }
  }
  // Read again, because the account may have been created just above, and its username is needed
  // for the result.
  std::optional<Account> account = state_.FindAccount(user_id);
  if (!account) return Fail("user " + user_id + " not found");
  bool is_member = false;
  for (const Member& m : team->members) {
    if (m.user_id != user_id) continue;
    is_member = true;
    // Joining works only from "invited". A second call for an active member fails here instead of
    // replacing the keys that earlier messages were sealed for.
    if (m.status != "invited") return Fail("user " + user_id + " is " + m.status + ", not invited");
  }
  // The role from the seed is used only for someone who was not yet in the team; an invited member
  // keeps the role of the invitation.
  if (!is_member) {
    Status added = state_.UpdateTeam(team_id, [&](Team& t) {
      t.members.push_back(Member{user_id, role, "invited", now, now, std::nullopt, {}, {}});
    });
    if (!added) return std::unexpected(added.error());
  }

  // The member's app: three key pairs, public halves published, the messaging
  // key protected for the team's identity encryption key.
  Result<crypto::KeyPair> signing = crypto::CreateIdentitySigningKey(user_id);
  Result<crypto::KeyPair> identity = crypto::CreateIdentityEncryptionKey(user_id);
  Result<crypto::KeyPair> messaging = crypto::CreateMessagingEncryptionKey(user_id);
  if (!signing || !identity || !messaging) return Fail("cannot create the member's keys");
  // The team's key is the sole recipient: the messaging private key is sealed for it by the
  // member's identity key, so a holder of the team's private key can recover it.
  std::vector<crypto::Key> recipients{*team_key};
  Result<crypto::ProtectedKey> protected_key =
      crypto::ProtectKeySaltpack(identity->private_key, recipients, messaging->private_key);
  if (!protected_key) return std::unexpected(protected_key.error().Wrap("cannot protect the messaging key"));

  MemberCredentials out;
  out.user_id = user_id;
  out.username = account->username;
  out.password = password;
  out.private_keys.keys = {signing->private_key, identity->private_key, messaging->private_key};
  ojson private_list = crypto::ToJson(out.private_keys).value("Keys", ojson::array());
  // The key lists are replaced, not extended, so the account holds exactly the three pairs created
  // here. Names change only when the seed gives them.
  Status stored = state_.UpdateAccount(user_id, [&](Account& a) {
    a.password = password;
    a.status = "active";
    if (!first.empty()) a.firstname = first;
    if (!last.empty()) a.lastname = last;
    // Dumping and parsing turns the ordered JSON type into the plain one that Account stores.
    a.keys = json::array({json::parse(MeKeyJson(signing->public_key).dump()),
                          json::parse(MeKeyJson(identity->public_key).dump()),
                          json::parse(MeKeyJson(messaging->public_key).dump())});
    a.private_keys = json::parse(private_list.dump());
    a.modified_at = Time::Now().UTC();
  });
  if (!stored) return std::unexpected(stored.error());
  json protected_json = json::parse(CryptoProtectedKeyJson(*protected_key).dump());
  // These fields are set after the conversion because CryptoProtectedKeyJson gives no time and the
  // record needs an ID of its own.
  protected_json["created_at"] = now.RFC3339Nano();
  protected_json["status"] = "active";
  protected_json["protected_key_id"] = state_.NewId("pk-");
  // Members are searched by ID inside the update, since `team` is a copy from the start of the
  // call and does not contain a member added since.
  stored = state_.UpdateTeam(team_id, [&](Team& t) {
    for (Member& m : t.members) {
      if (m.user_id == user_id) {
        m.status = "active";
        m.modified_at = Time::Now().UTC();
      }
    }
    t.protected_keys.push_back(protected_json);
  });
  if (!stored) return std::unexpected(stored.error());
  // Recorded last, so that the audit log names only joins whose updates succeeded.
  state_.RecordAudit(team_id, "event.teams.TeamMemberActivationEvent", user_id, user_id, {});
  return out;
}

Result<ojson> Clients::RequestKeyRestoration(const std::string& team_id, const std::string& user_id) {
  // Makes a fresh identity key pair for a member who has lost their keys. The public half goes
  // into the team's restoration record, and the private half goes to the caller and onto the
  // account.
  std::optional<Team> team = state_.FindTeam(team_id);
  if (!team) return Fail("team " + team_id + " not found");
  bool found = std::any_of(team->members.begin(), team->members.end(),
                           [&](const Member& m) { return m.user_id == user_id; });
  if (!found) return Fail("user " + user_id + " is no member of " + team_id);
  Result<crypto::KeyPair> identity = crypto::CreateIdentityEncryptionKey(user_id);
  if (!identity) return std::unexpected(identity.error());
  std::string etag = state_.NewId("etag-");
  std::string now = Time::Now().UTC().RFC3339Nano();
  json pub = json::parse(CryptoKeyJson(identity->public_key).dump());
  pub["created_at"] = now;
  json record = {{"created_at", now},       {"etag", etag},          {"modified_at", now},
                 {"pub_keys", json::array({pub})},       {"status", "pending"},   {"team_id", team_id},
                 {"user_id", user_id}};
  Status stored = state_.UpdateTeam(team_id, [&](Team& t) {
    // Stored by user ID, so a new request replaces the user's earlier one, with a new etag and a
    // new key.
    t.restorations[user_id] = record;
    for (Member& m : t.members) {
      // The marker is added once, however often the member asks.
      if (m.user_id == user_id && std::find(m.pending_requests.begin(), m.pending_requests.end(),
                                            "key_restoration") == m.pending_requests.end()) {
        m.pending_requests.push_back("key_restoration");
      }
    }
  });
  if (!stored) return std::unexpected(stored.error());
  // Appended to the account's list, so the keys already there stay available.
  json private_json = json::parse(crypto::ToJson(identity->private_key).dump());
  (void)state_.UpdateAccount(user_id, [&](Account& a) { a.private_keys.push_back(private_json); });
  state_.RecordAudit(team_id, "event.teams.TeamMemberKeyRestorationRequestEvent", user_id, user_id, {});
  ojson out;
  // Identifies this request: the same value stands in the team's record.
  out["etag"] = etag;
  out["private_key"] = crypto::ToJson(identity->private_key);
  return out;
}

// ---------------------------------------------------------------- conversations

namespace {

// The messages a conversation gets when its seed lists none: every kind the
// archive knows, in a plausible order.
json DefaultScript(const std::vector<Party>& parties, bool group) {
  // Needs at least one party, which AddConversation ensures. With a single party, `b` is the same
  // person as `a`, who then answers themselves.
  const Party& a = parties[0];
  const Party& b = parties.size() > 1 ? parties[1] : parties[0];
  json script = json::array();
  script.push_back({{"type", "chat"}, {"from", a.user_id}, {"text", "Hello " + b.firstname + "!"}});
  script.push_back({{"type", "chat"}, {"from", b.user_id}, {"text", "Hi " + a.firstname + ", how are you?"}});
  script.push_back({{"type", "share"},
                    {"from", a.user_id},
                    {"file_name", "notes.txt"},
                    {"content", "Meeting notes\r\n- budget approved\r\n- next review on Friday\r\n"}});
  // Entries that make sense only in a group. A one-to-one script has four messages, a group of two
  // has nine, and a group of three or more has eleven.
  if (group) {
    script.push_back({{"type", "group_name"}, {"by", a.user_id}, {"name", "Renamed project"}});
    // Adding and removing both concern the third party, so smaller groups skip the two entries.
    if (parties.size() > 2) {
      script.push_back({{"type", "users_added"}, {"by", a.user_id}, {"users", json::array({parties[2].user_id})}});
    }
    script.push_back({{"type", "avatar"}, {"by", a.user_id}});
    // Gives a size and a seed but no content, so this file is generated, unlike notes.txt above.
    script.push_back({{"type", "share"},
                      {"from", b.user_id},
                      {"file_name", "plan.bin"},
                      {"size", 3000},
                      {"seed", "plan"}});
    if (parties.size() > 2) {
      script.push_back({{"type", "users_removed"}, {"by", a.user_id}, {"users", json::array({parties[2].user_id})}});
    }
    script.push_back({{"type", "left"}, {"by", b.user_id}});
    script.push_back({{"type", "contact_request"}, {"from", a.user_id}, {"to", b.user_id}});
  }
  script.push_back({{"type", "chat"}, {"from", a.user_id}, {"text", "See you soon."}});
  return script;
}

}  // namespace

Result<ojson> Clients::AddConversation(const json& seed) {
  // Works in two passes: the first gathers all readers, so that the recipients are known before
  // anything is sealed, and the second turns the script's entries into messages. State receives
  // the shares and the group only at the end.
  FieldReader r(seed);
  std::string team_id = r.Text("team_id");
  std::string group_id = r.Text("group_id");
  std::string group_type = r.Text("group_type");
  std::vector<std::string> participants = r.TextList("participants");
  std::string name = r.Text("name");
  std::string start_text = r.Text("start");
  int64_t step = r.Int("step_seconds");
  json script = r.Array("messages");
  if (!r.ok()) return Fail(r.error());
  if (participants.empty()) return Fail("a conversation needs participants");
  std::optional<Team> team = state_.FindTeam(team_id);
  if (!team) return Fail("team " + team_id + " not found");
  // Counts the participants named in the seed, before users from "users_added" join: two make a
  // one-to-one conversation, any other number a group.
  if (group_type.empty()) group_type = participants.size() == 2 ? "OneToOneGeneral" : "Group";
  if (group_id.empty()) group_id = state_.NewId("gid:");
  // Zero, a missing step or a negative one becomes a minute, so timestamps keep rising.
  if (step <= 0) step = 60;
  Result<Time> start = Time::ParseRFC3339(start_text.empty() ? kDefaultStart : start_text);
  if (!start) return std::unexpected(start.error().Wrap("start"));

  std::vector<Party> parties;
  for (const std::string& id : participants) {
    Result<Party> p = LoadParty(state_, id);
    if (!p) return std::unexpected(p.error());
    parties.push_back(std::move(*p));
  }
  bool group = group_type != "OneToOneGeneral";
  // Tests whether the field is there and not whether it is empty: "messages": [] asks for a
  // conversation without messages and gets no default script.
  if (FindMember(seed, "messages") == nullptr) script = DefaultScript(parties, group);

  // Users added later read the whole conversation too.
  for (const json& entry : script) {
    for (const std::string& u : FieldReader(entry).TextList("users")) {
      // Skips users already known, so that someone added and later removed is listed and loaded
      // once.
      if (std::find(participants.begin(), participants.end(), u) != participants.end()) continue;
      Result<Party> p = LoadParty(state_, u);
      if (!p) return std::unexpected(p.error());
      participants.push_back(u);
      parties.push_back(std::move(*p));
    }
  }
  // One list serves the whole conversation. Parties without a messaging key are left out, and it
  // is enough that one reader remains.
  std::vector<saltpack::PublicKey> recipients;
  for (const Party& p : parties) {
    if (p.messaging_public) recipients.push_back(*p.messaging_public);
  }
  if (recipients.empty()) return Fail("no participant has a messaging key");
  // The pointer leads into `parties`, and a later push_back there may invalidate it, so the loop
  // below looks the sender up again for each entry.
  auto party = [&](const std::string& id) -> const Party* {
    for (const Party& p : parties) {
      if (p.user_id == id) return &p;
    }
    return nullptr;
  };
  // The first participant seals the name given in the seed; a later change of name is sealed by
  // the one who made it.
  Result<crypto::RawSecretKey> group_sender = SenderKey(parties[0]);
  if (!group_sender) return std::unexpected(group_sender.error());

  Group g;
  g.group_id = group_id;
  g.group_type = group_type;
  g.team_id = team_id;
  g.participants = participants;
  // The name is sealed once and the same text stored for each participant, because any recipient
  // can open it.
  auto set_name = [&](const std::string& text) -> Status {
    Result<std::string> armor = Seal(text, *group_sender, recipients);
    if (!armor) return std::unexpected(armor.error());
    for (const std::string& id : participants) g.names[id] = *armor;
    return {};
  };
  // A name given for a one-to-one conversation is ignored.
  if (group && !name.empty()) {
    if (Status s = set_name(name); !s) return std::unexpected(s.error());
  }

  // Held back until the whole script has been processed, so that a bad entry leaves neither shares
  // nor a group behind in State.
  std::vector<Share> shares;
  ojson listed = ojson::array();
  int64_t ts = start->UnixNanos();
  for (const json& entry : script) {
    FieldReader er(entry);
    std::string type = er.Text("type");
    std::string from = er.Text("from");
    // Chats name the sender "from" and group events name the actor "by". If both are missing, the
    // first participant is taken.
    if (from.empty()) from = er.Text("by");
    if (from.empty()) from = participants[0];
    const Party* sender = party(from);
    // A sender from outside the conversation can still write, but is not added to the participants
    // or recipients, which are settled by now.
    if (sender == nullptr) {
      Result<Party> outsider = LoadParty(state_, from);
      if (!outsider) return std::unexpected(outsider.error());
      parties.push_back(std::move(*outsider));
      // Taken after the push_back, which may have moved the elements.
      sender = &parties.back();
    }
    Result<crypto::RawSecretKey> key = SenderKey(*sender);
    if (!key) return std::unexpected(key.error());
    ArchiveMessage m;
    m.id = state_.NewId("mid:");
    m.timestamp = ts;
    // Nanoseconds: with the default step of 60 seconds and a start at 09:00:00, the third message
    // is sent at 09:02:00.
    ts += step * 1000000000LL;
    m.sender = from;
    m.recipient = group_id;
    // In a one-to-one conversation the message is addressed to the other person; in a group it
    // keeps the group's ID.
    if (!group) {
      for (const std::string& id : participants) {
        if (id != from) m.recipient = id;
      }
    }
    // The part that the built-in message types share. The time goes in as milliseconds, so a
    // message at 2024-03-01T09:00:00Z has senttime 1709283600000.
    std::string basics = Element("convid", group_id) + Element("msgid", m.id) +
                         Element("senttime", std::to_string(m.timestamp / 1000000));
    ojson item{{"id", m.id}, {"type", type}};
    if (type == "chat") {
      Result<std::string> armor = Seal(er.Text("text"), *key, recipients);
      if (!armor) return std::unexpected(armor.error());
      // The sealed text is already armored; it is put into Base64 once more to form the body.
      m.body = Base64Encode(*armor);
      m.controls = Controls("chat", basics);
    } else if (type == "share") {
      std::optional<std::string> content;
      if (FindMember(entry, "content")) content = er.Text("content");
      // Comes second, so it overrides "content" if both are given. It allows bytes that JSON text
      // cannot hold.
      if (FindMember(entry, "content_base64")) {
        std::optional<std::string> bytes = Base64Decode(er.Text("content_base64"));
        if (!bytes) return Fail("content_base64 is not base64");
        content = *bytes;
      }
      int64_t size = er.Int("size");
      std::string seed = er.Text("seed");
      std::string file_name = er.Text("file_name");
      if (file_name.empty()) file_name = "attachment.bin";
      // The message ID makes the default differ between files, so two generated attachments do not
      // share a seed.
      if (seed.empty()) seed = group_id + "/" + m.id;
      // With neither content nor a positive size, the share is an empty stored file and no
      // generator is set up.
      if (!content && size <= 0) content = std::string();
      Result<Share> share = MakeShare(state_, team_id, participants, *key, recipients, file_name, content, seed,
                                      static_cast<uint64_t>(std::max<int64_t>(size, 0)));
      if (!share) return std::unexpected(share.error());
      // The message refers to the file through its sealed share ID in the control block; the body
      // stays empty.
      Result<std::string> ref = Seal(share->share_id, *key, recipients);
      if (!ref) return std::unexpected(ref.error());
      m.controls = Controls("chat", basics + Element("share", *ref));
      item["share_id"] = share->share_id;
      shares.push_back(std::move(*share));
    } else if (type == "group_name") {
      std::string new_name = er.Text("name");
      Result<std::string> armor = Seal(new_name, *key, recipients);
      if (!armor) return std::unexpected(armor.error());
      // Overwrites the earlier name, so after the loop the group bears the last one, while each
      // message still carries the name given at that point.
      for (const std::string& id : participants) g.names[id] = *armor;
      m.controls = Controls("groupchat", basics + Element("gnamec", *armor) + Element("onbehalf", from));
    } else if (type == "users_added" || type == "users_removed") {
      std::vector<std::string> users = er.TextList("users");
      std::string list;
      // Joins the IDs with commas and no blanks: two users give "uid:a,uid:b".
      for (const std::string& u : users) list += (list.empty() ? "" : ",") + u;
      m.controls = Controls("groupchat", basics + Element(type == "users_added" ? "uaddg" : "urmg", list) +
                                             Element("onbehalf", from));
    } else if (type == "left") {
      m.controls = Controls("groupchat", basics + Element("leftgroup", from) + Element("onbehalf", from));
    } else if (type == "avatar") {
      m.controls = Controls("groupchat", basics + Element("groupavatar", state_.NewId("etag-")) +
                                             Element("onbehalf", from));
    } else if (type == "contact_request") {
      std::string to = er.Text("to");
      // The IDs go into attributes here, not through Element, so they are escaped by hand.
      m.controls = Controls("chat", basics + "<contact-request action=\"request\" from=\"" + Escape(from) +
                                        "\" to=\"" + Escape(to) + "\"/>");
    } else if (type == "raw") {
      // Body and controls are used exactly as given, without sealing or encoding, so a test can
      // supply malformed messages too.
      m.body = er.Text("body");
      m.controls = er.Text("controls");
      if (std::string recipient = er.Text("recipient"); !recipient.empty()) m.recipient = recipient;
    } else {
      return Fail("unknown message type \"" + type + "\"");
    }
    // One check after the branches covers what they read from the entry, and it comes before the
    // message is added.
    if (!er.ok()) return Fail(er.error());
    g.messages.push_back(std::move(m));
    listed.push_back(std::move(item));
  }
  // Shares go in before the group, so a reader who finds the group also finds the files its
  // messages refer to.
  for (Share& s : shares) state_.PutShare(std::move(s));
  state_.PutGroup(std::move(g));
  ojson out;
  out["group_id"] = group_id;
  out["messages"] = std::move(listed);
  return out;
}

// ---------------------------------------------------------------- large archives

Result<ojson> Clients::GenerateArchive(const json& request) {
  // Builds an archive of any size at little cost: chat messages are described by a generator that
  // draws on a small pool of sealed bodies, and attachments are generated from seeds. Only the
  // attachment messages are stored one by one.
  FieldReader r(request);
  std::string team_id = r.Text("team_id");
  std::string user_id = r.Text("user_id");
  std::string peer = r.Text("peer");
  int64_t conversations = r.Int("conversations");
  int64_t messages = r.Int("messages");
  int64_t attachments = r.Int("attachments");
  int64_t attachment_size = r.Int("attachment_size");
  std::string seed = r.Text("seed");
  bool prepared = r.Bool("prepared");
  if (!r.ok()) return Fail(r.error());
  if (conversations <= 0) conversations = 1;
  // Zero is allowed: a request may ask for attachments without chats, or for chats alone.
  if (messages < 0 || attachments < 0 || attachment_size < 0) return Fail("counts must not be negative");
  if (seed.empty()) seed = "archive";
  std::optional<Team> team = state_.FindTeam(team_id);
  if (!team) return Fail("team " + team_id + " not found");
  // Without a named peer, the first other member who is active takes the part; invited members are
  // passed over.
  if (peer.empty()) {
    for (const Member& m : team->members) {
      if (m.user_id != user_id && m.status == "active") {
        peer = m.user_id;
        break;
      }
    }
  }
  if (peer.empty()) return Fail("no peer for the conversations");
  Result<Party> a = LoadParty(state_, user_id);
  Result<Party> b = LoadParty(state_, peer);
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  // The user must be able to read the archive, so a missing key is an error here, while a peer
  // without one is just left out of the recipients.
  if (!a->messaging_public) return Fail("user " + user_id + " has no messaging key");
  std::vector<saltpack::PublicKey> recipients{*a->messaging_public};
  if (b->messaging_public) recipients.push_back(*b->messaging_public);
  Result<crypto::RawSecretKey> key_a = SenderKey(*a);
  Result<crypto::RawSecretKey> key_b = SenderKey(*b);
  if (!key_a || !key_b) return Fail("cannot make sender keys");

  // A pool of sealed chat bodies, reused round robin.
  size_t pool_size = static_cast<size_t>(std::clamp<int64_t>(messages, 1, 64));
  std::vector<std::string> bodies;
  // Sealing is the costly step, so it is done at most 64 times: 1000 messages use 64 bodies, 10
  // use 10, and 0 still makes one. Even numbers are sealed by the user and odd ones by the peer,
  // the order in which the two are passed to the generator.
  for (size_t i = 0; i < pool_size; ++i) {
    Result<std::string> armor =
        Seal("Archived message " + std::to_string(i) + " of " + seed, i % 2 ? *key_b : *key_a, recipients);
    if (!armor) return std::unexpected(armor.error());
    bodies.push_back(Base64Encode(*armor));
  }
  std::vector<std::string> participants{user_id, peer};
  Result<Time> start = Time::ParseRFC3339("2024-01-01T00:00:00Z");
  // Runs on through all conversations, so that a later one starts after the messages of the one
  // before.
  int64_t ts = start->UnixNanos();
  ojson out;
  out["groups"] = ojson::array();
  out["shares"] = ojson::array();
  for (int64_t c = 0; c < conversations; ++c) {
    Group g;
    g.group_id = state_.NewId("gid:");
    g.group_type = "Group";
    g.team_id = team_id;
    g.participants = participants;
    Result<std::string> name = Seal("Archive " + std::to_string(c + 1), *key_a, recipients);
    if (!name) return std::unexpected(name.error());
    for (const std::string& id : participants) g.names[id] = *name;
    std::string convid = Element("convid", g.group_id);
    // One block serves all generated messages of the conversation, so it holds the conversation's
    // ID but no message ID or time.
    std::string chat_controls = Controls("chat", convid);
    if (messages > 0) {
      g.generated = std::make_shared<const GeneratedMessages>(messages, ts, g.group_id,
                                                              std::array<std::string, 2>{user_id, peer}, bodies,
                                                              chat_controls);
      // Sets one nanosecond aside per message. With 1000 messages and 2 attachments, the
      // attachments follow at start + 1000 and + 1001, and the next conversation begins at + 1002.
      ts += messages;
    }
    for (int64_t k = 0; k < attachments; ++k) {
      std::string file_name = "attachment-" + std::to_string(c + 1) + "-" + std::to_string(k + 1) + ".bin";
      // Seeds count from 0 and file names from 1: the first file of the default seed is
      // attachment-1-1.bin with seed "archive/0/0".
      std::string content_seed = seed + "/" + std::to_string(c) + "/" + std::to_string(k);
      Result<Share> share = MakeShare(state_, team_id, participants, *key_a, recipients, file_name, std::nullopt,
                                      content_seed, static_cast<uint64_t>(attachment_size), prepared);
      if (!share) return std::unexpected(share.error());
      Result<std::string> ref = Seal(share->share_id, *key_a, recipients);
      if (!ref) return std::unexpected(ref.error());
      ArchiveMessage m;
      // Drops the four characters of "gid:" and adds the number, which keeps the ID distinct
      // within the group.
      m.id = g.group_id.substr(4) + "-s" + std::to_string(k);
      m.timestamp = ts++;
      m.sender = user_id;
      m.recipient = g.group_id;
      m.controls = Controls("chat", convid + Element("share", *ref));
      // Has to come before the share is moved into State, as it still reads the share's ID.
      out["shares"].push_back(ojson{{"share_id", share->share_id}, {"file_name", file_name}, {"seed", content_seed}});
      state_.PutShare(std::move(*share));
      g.messages.push_back(std::move(m));
    }
    // Read before the group is moved away in the next line.
    out["groups"].push_back(g.group_id);
    state_.PutGroup(std::move(g));
  }
  return out;
}

// ---------------------------------------------------------------- control calls

void MountClientControls(Server& server, State& state) {
  // The handlers each hold a copy of this pointer, so the object lives as long as the last of
  // them.
  auto clients = std::make_shared<Clients>(state);
  // Turns a result into a reply: the JSON with 200, or the error's text with 400.
  auto answer = [](const Result<ojson>& result) {
    return result ? Reply::Json(200, *result) : Reply::Fail(400, result.error().text());
  };
  // Does not use `answer`, because Join returns credentials that first have to be turned into
  // JSON.
  server.Control("POST", "/__sim/members", [clients](const json& body, const auto&) {
    Result<MemberCredentials> member = clients->Join(body);
    return member ? Reply::Json(200, ToJson(*member)) : Reply::Fail(400, member.error().text());
  });
  server.Control("POST", "/__sim/conversations",
                 [clients, answer](const json& body, const auto&) { return answer(clients->AddConversation(body)); });
  server.Control("POST", "/__sim/keyRestoration", [clients, answer](const json& body, const auto&) {
    FieldReader r(body);
    std::string team = r.Text("team_id");
    std::string user = r.Text("user_id");
    // Checked here because RequestKeyRestoration takes plain strings and could not tell a
    // malformed field from an unknown ID.
    if (!r.ok()) return Reply::Fail(400, r.error());
    return answer(clients->RequestKeyRestoration(team, user));
  });
  server.Control("POST", "/__sim/archive",
                 [clients, answer](const json& body, const auto&) { return answer(clients->GenerateArchive(body)); });
}

}  // namespace quork::sim
