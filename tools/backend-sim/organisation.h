// Ready-made organisations: an administrator with key backup, a team with its
// keys (stored as the service's team creation stores them) and members who
// joined with keys of their own, optionally with conversations. The demo
// organisation of --demo is one of them with fixed names and credentials.
#pragma once

#include <string>
#include <vector>

#include "clients.h"
#include "frame/error.h"
#include "json_fields.h"
#include "state.h"

namespace quork::sim {

struct OrganisationSeed {
  std::string admin_id;  // generated when empty
  std::string username;  // generated when empty
  std::string password;  // generated when empty
  std::string passphrase;  // generated when empty
  std::string firstname = "Ada";
  std::string lastname = "Admin";
  std::string team_id;  // generated when empty
  std::string team_name = "Simulated Team";
  struct Person {
    std::string user_id;  // generated when empty
    std::string firstname;
    std::string lastname;
  };
  std::vector<Person> members;
  bool conversations = false;  // one-to-one and group conversations with attachments
};

struct Organisation {
  std::string admin_id;
  std::string username;
  std::string password;
  std::string passphrase;
  crypto::KeyRing admin_private_keys;
  std::string team_id;
  std::vector<MemberCredentials> members;
  std::vector<std::string> group_ids;
};

Result<Organisation> BuildOrganisation(State& state, const OrganisationSeed& seed);

// The seed of POST /__sim/organisation and the answer's JSON.
Result<OrganisationSeed> ParseOrganisationSeed(const json& body);
ojson ToJson(const Organisation& org);

// The demo organisation's fixed values (demo data, not secrets).
inline constexpr const char* kDemoUsername = "admin@quork-demo.example";
inline constexpr const char* kDemoPassword = "QuorkDemo-2024";
inline constexpr const char* kDemoPassphrase = "demo key backup passphrase";
inline constexpr const char* kDemoTeamId = "tid:quork-demo-team";

Result<Organisation> BuildDemo(State& state);

}  // namespace quork::sim
