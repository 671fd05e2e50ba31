/*
 * Builds a complete organisation inside a State: the administrator's account with keys and backup,
 * the team with its protected keys, the members and, if asked, some conversations.
 * ParseOrganisationSeed turns a request body into a seed, BuildDemo fills one with fixed values,
 * and BuildOrganisation works from either. It stores the administrator and the team first, since
 * members and conversations refer to their ids, and then lets Clients join each member and add
 * each conversation. The Organisation it returns holds the credentials in clear, and ToJson turns
 * it into an answer.
 */
#include "organisation.h"

#include <cctype>

#include "crypto/identity_package.h"
#include "crypto/protect.h"
#include "json_fields.h"

namespace quork::sim {

namespace {

std::unexpected<Error> Refuse(std::string text) { return std::unexpected(Error(std::move(text))); }

// json and ojson are different types with different member containers, so the value passes through
// text; the result has its keys sorted.
json Plain(const ojson& j) { return json::parse(j.dump()); }

}  // namespace

Result<Organisation> BuildOrganisation(State& state, const OrganisationSeed& seed) {
  Organisation org;
  org.admin_id = seed.admin_id.empty() ? state.NewId("uid:") : seed.admin_id;
  // Given and generated names are both put in lower case, so the duplicate check and the stored
  // account use the same form.
  org.username = LowerAscii(seed.username.empty() ? state.NewId("admin-") + "@quork-sim.example" : seed.username);
  org.password = seed.password.empty() ? state.NewId("pw-") : seed.password;
  org.passphrase = seed.passphrase.empty() ? state.NewId("pp-") : seed.passphrase;
  org.team_id = seed.team_id.empty() ? state.NewId("tid:") : seed.team_id;
  // Checked before anything is stored, so a refused duplicate leaves the accounts and teams as
  // they were. This is also what refuses a second demo in the same state.
  if (state.FindAccount(org.admin_id) || state.FindAccountByName(org.username)) {
    return Refuse("the administrator " + org.username + " exists already");
  }
  if (state.FindTeam(org.team_id)) return Refuse("the team " + org.team_id + " exists already");

  // The administrator's keys and key backup, as the service's key backup makes them.
  Result<crypto::KeyPair> signing = crypto::CreateIdentitySigningKey(org.admin_id);
  Result<crypto::KeyPair> identity = crypto::CreateIdentityEncryptionKey(org.admin_id);
  Result<crypto::KeyPair> messaging = crypto::CreateMessagingEncryptionKey(org.admin_id);
  if (!signing || !identity || !messaging) return Refuse("cannot create the administrator's keys");
  // The ring holds all three private keys. It is sealed under the passphrase as the backup, stored
  // on the account and returned in the Organisation.
  org.admin_private_keys.keys = {signing->private_key, identity->private_key, messaging->private_key};
  Result<std::string> backup = crypto::IdentityPackageSeal(org.admin_private_keys, org.admin_id, org.passphrase);
  if (!backup) return std::unexpected(backup.error().Wrap("cannot write the key backup"));

  Time now = Time::Now().UTC();
  Account admin;
  admin.user_id = org.admin_id;
  admin.username = admin.email = org.username;
  admin.password = org.password;
  admin.firstname = seed.firstname;
  admin.lastname = seed.lastname;
  admin.created_at = admin.modified_at = now;
  admin.keys = json::array({Plain(MeKeyJson(signing->public_key)), Plain(MeKeyJson(identity->public_key)),
                            Plain(MeKeyJson(messaging->public_key))});
  // value() falls back to an empty list when the ring's JSON has no Keys member.
  admin.private_keys = Plain(crypto::ToJson(org.admin_private_keys).value("Keys", ojson::array()));
  admin.metadata["user:private_key_backup"] = Metadata{*backup, now};
  admin.metadata["user:keypair_generated"] = Metadata{"true", now};
  state.PutAccount(std::move(admin));

  // The team and its keys, as the service's team creation stores them.
  Result<crypto::KeyPair> team_signing = crypto::CreateIdentitySigningKey("");
  Result<crypto::KeyPair> team_identity = crypto::CreateIdentityEncryptionKey("");
  if (!team_signing || !team_identity) return Refuse("cannot create the team's keys");
  // The private keys form a chain: the administrator's identity key opens the team's signing and
  // identity keys, and the team's identity key opens the administrator's messaging key. Swapping
  // the two recipient lists would break that chain.
  std::vector<crypto::Key> to_admin{identity->public_key};
  std::vector<crypto::Key> to_team{team_identity->public_key};
  Result<crypto::ProtectedKey> p_signing =
      crypto::ProtectKeySaltpack(identity->private_key, to_admin, team_signing->private_key);
  Result<crypto::ProtectedKey> p_identity =
      crypto::ProtectKeySaltpack(identity->private_key, to_admin, team_identity->private_key);
  Result<crypto::ProtectedKey> p_messaging =
      crypto::ProtectKeySaltpack(identity->private_key, to_team, messaging->private_key);
  if (!p_signing || !p_identity || !p_messaging) return Refuse("cannot protect the team's keys");
  // The team's key pairs were created with an empty subject, so the team id is filled in here. The
  // third protected key holds the administrator's messaging key and keeps the subject it came
  // with.
  p_signing->subject = org.team_id;
  p_identity->subject = org.team_id;

  Team team;
  team.team_id = org.team_id;
  team.name = seed.team_name;
  team.customer_id = state.NewId("cid:");
  team.created_at = team.modified_at = now;
  team.public_keys = json::array({Plain(CryptoKeyJson(team_identity->public_key)),
                                  Plain(CryptoKeyJson(team_signing->public_key))});
  // Pointers let one loop treat the three results without copying them. Each gets the extra fields
  // of a stored record and an id of its own.
  for (const crypto::ProtectedKey* k : {&*p_signing, &*p_identity, &*p_messaging}) {
    json j = Plain(CryptoProtectedKeyJson(*k));
    j["created_at"] = now.RFC3339Nano();
    j["status"] = "active";
    j["protected_key_id"] = state.NewId("pk-");
    team.protected_keys.push_back(std::move(j));
  }
  team.members.push_back(Member{org.admin_id, "team:admin", "active", now, now, std::nullopt, {}, {}});
  state.PutTeam(std::move(team));
  state.RecordAudit(org.team_id, "event.teams.TeamCreated", org.admin_id, org.team_id, {{"TEAM_NAME", seed.team_name}});

  Clients clients(state);
  for (const OrganisationSeed::Person& person : seed.members) {
    // The domain is what follows the '@' in the administrator's user name: in the demo, Ann Lee
    // gets ann.lee before the '@' and quork-demo.example after it. Without an '@', find gives
    // npos, npos + 1 is 0 and the whole name serves as the domain.
    std::string email = LowerAscii(person.firstname + "." + person.lastname + "@" +
                              org.username.substr(org.username.find('@') + 1));
    Account a;
    a.user_id = person.user_id.empty() ? state.NewId("uid:") : person.user_id;
    a.username = a.email = email;
    a.firstname = person.firstname;
    a.lastname = person.lastname;
    a.status = "invited";
    a.created_at = a.modified_at = now;
    // Copied before the account is moved away; the join request and the audit record need it.
    std::string user_id = a.user_id;
    state.PutAccount(std::move(a));
    json join = {{"team_id", org.team_id},
                 {"user_id", user_id},
                 {"email", email},
                 {"firstname", person.firstname},
                 {"lastname", person.lastname}};
    state.RecordAudit(org.team_id, "event.teams.TeamMemberInvitedEvent", org.admin_id, user_id,
                      {{"USER_EMAIL", email}, {"USER_FIRSTNAME", person.firstname}, {"USER_LASTNAME", person.lastname}});
    Result<MemberCredentials> member = clients.Join(join);
    if (!member) return std::unexpected(member.error().Wrap("member " + person.firstname));
    org.members.push_back(std::move(*member));
  }

  // The number of members decides the set: one gives only the chat with the administrator, two add
  // the chat between the first two, and three or more make all four.
  if (seed.conversations && !org.members.empty()) {
    // The references into org.members stay valid because the list no longer grows.
    const std::string& ann = org.members[0].user_id;
    std::vector<json> specs;
    if (org.members.size() > 1) {
      specs.push_back({{"team_id", org.team_id}, {"participants", {ann, org.members[1].user_id}}});
    }
    if (org.members.size() > 2) {
      const std::string& ben = org.members[1].user_id;
      const std::string& cleo = org.members[2].user_id;
      specs.push_back({{"team_id", org.team_id},
                       {"participants", {ann, cleo}},
                       {"start", "2024-03-04T10:15:00Z"},
                       {"messages",
                        {{{"type", "chat"}, {"from", cleo}, {"text", "Could you send me the holiday photo?"}},
                         {{"type", "share"},
                          {"from", ann},
                          {"file_name", "holiday photo.jpg"},
                          {"size", 250000},
                          {"seed", "holiday photo"}},
                         {{"type", "chat"}, {"from", cleo}, {"text", "Lovely, thanks!"}}}}});
      // The order of these messages matters: `cleo` is added before she writes, and `ben` leaves
      // only after the messages that involve him. json::array is spelled out for a single user,
      // since a braced list of one string may be read as the string itself.
      specs.push_back(
          {{"team_id", org.team_id},
           {"group_type", "Group"},
           {"name", "Project Falcon"},
           {"participants", {ann, ben}},
           {"start", "2024-03-05T08:30:00Z"},
           {"messages",
            {{{"type", "chat"}, {"from", ann}, {"text", "Kick-off tomorrow at nine."}},
             {{"type", "chat"}, {"from", ben}, {"text", "I will bring the plan."}},
             {{"type", "share"}, {"from", ben}, {"file_name", "falcon-plan.pdf"}, {"size", 40000}, {"seed", "plan"}},
             {{"type", "group_name"}, {"by", ann}, {"name", "Project Falcon (phase 2)"}},
             {{"type", "users_added"}, {"by", ann}, {"users", json::array({cleo})}},
             {{"type", "chat"}, {"from", cleo}, {"text", "Thanks for adding me!"}},
             {{"type", "avatar"}, {"by", ann}},
             {{"type", "contact_request"}, {"from", cleo}, {"to", ben}},
             {{"type", "left"}, {"by", ben}},
             {{"type", "users_removed"}, {"by", ann}, {"users", json::array({cleo})}},
             {{"type", "chat"}, {"from", ann}, {"text", "Phase 2 is closed, thank you all."}}}}});
    }
    specs.push_back({{"team_id", org.team_id},
                     {"participants", {org.admin_id, ann}},
                     {"start", "2024-03-06T16:00:00Z"},
                     {"messages",
                      {{{"type", "chat"}, {"from", org.admin_id}, {"text", "Welcome to the team!"}},
                       {{"type", "chat"}, {"from", ann}, {"text", "Thank you, glad to be here."}}}}});
    // group_ids follows the order of `specs`; the first conversation that fails ends the build
    // with its error.
    for (const json& s : specs) {
      Result<ojson> made = clients.AddConversation(s);
      if (!made) return std::unexpected(made.error().Wrap("conversation"));
      org.group_ids.push_back((*made)["group_id"].get<std::string>());
    }
  }
  return org;
}

Result<OrganisationSeed> ParseOrganisationSeed(const json& body) {
  FieldReader r(body);
  OrganisationSeed seed;
  seed.admin_id = r.Text("user_id");
  seed.username = r.Text("username");
  seed.password = r.Text("password");
  seed.passphrase = r.Text("passphrase");
  std::string first = r.Text("firstname"), last = r.Text("lastname");
  seed.team_id = r.Text("team_id");
  std::string team_name = r.Text("team_name");
  json members = r.Array("members");
  seed.conversations = r.Bool("conversations");
  if (!r.ok()) return Refuse(r.error());
  // Only texts that were given replace the defaults of OrganisationSeed, so a missing or empty
  // team name keeps "Simulated Team".
  if (!first.empty()) seed.firstname = first;
  if (!last.empty()) seed.lastname = last;
  if (!team_name.empty()) seed.team_name = team_name;
  for (const json& m : members) {
    FieldReader mr(m);
    OrganisationSeed::Person p{mr.Text("user_id"), mr.Text("firstname"), mr.Text("lastname")};
    if (!mr.ok()) return Refuse(mr.error());
    // The number is the place in the list: an unnamed third member, with two already stored,
    // becomes Member3 Sim.
    if (p.firstname.empty()) p.firstname = "Member" + std::to_string(seed.members.size() + 1);
    if (p.lastname.empty()) p.lastname = "Sim";
    seed.members.push_back(std::move(p));
  }
  return seed;
}

// The password, passphrase and private keys are part of the answer, so the caller can act as the
// administrator without another lookup.
ojson ToJson(const Organisation& org) {
  ojson j;
  j["user_id"] = org.admin_id;
  j["username"] = org.username;
  j["password"] = org.password;
  j["passphrase"] = org.passphrase;
  j["private_keys"] = crypto::ToJson(org.admin_private_keys).value("Keys", ojson::array());
  j["team_id"] = org.team_id;
  // Set to an array first, so an organisation without members gives [] and not null.
  j["members"] = ojson::array();
  for (const MemberCredentials& m : org.members) j["members"].push_back(ToJson(m));
  j["groups"] = org.group_ids;
  return j;
}

// With three members and conversations switched on, the demo gets all four conversations.
Result<Organisation> BuildDemo(State& state) {
  OrganisationSeed seed;
  seed.admin_id = "uid:quork-demo-admin";
  seed.username = kDemoUsername;
  seed.password = kDemoPassword;
  seed.passphrase = kDemoPassphrase;
  seed.firstname = "Dana";
  seed.lastname = "Admin";
  seed.team_id = kDemoTeamId;
  seed.team_name = "Quork Demo Team";
  seed.members = {{"uid:quork-demo-ann", "Ann", "Lee"},
                  {"uid:quork-demo-ben", "Ben", "Okafor"},
                  {"uid:quork-demo-cleo", "Cleo", "Park"}};
  seed.conversations = true;
  return BuildOrganisation(state, seed);
}

}  // namespace quork::sim
