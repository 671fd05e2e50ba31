// The simulated messenger clients: what team members' apps do at the backend.
// A member joins a team with key pairs of their own and stores their messaging
// key protected for the team; members write archived conversations (chat,
// group changes, attachments) encrypted as the apps encrypt them; a member asks
// for a data-key restoration. Also the large-archive generator.
//
// Every operation takes its copies of the state, does its cryptography without
// the state's lock, and stores the result. Thread-safe (State is).
#pragma once

#include <string>
#include <vector>

#include "crypto/keys.h"
#include "frame/error.h"
#include "json_fields.h"
#include "state.h"

namespace quork::sim {

class Server;

// Record conversions between the key records and the backend's forms.
ojson MeKeyJson(const crypto::Key& key);      // `Key` of /me (camelCase, time stamps)
ojson CryptoKeyJson(const crypto::Key& key);  // `CryptoKey` (snake case, no times)
ojson CryptoProtectedKeyJson(const crypto::ProtectedKey& key);
Result<crypto::Key> KeyFromCryptoKey(const json& crypto_key);
Result<crypto::Key> KeyFromMeKey(const json& me_key);
Result<crypto::ProtectedKey> ProtectedKeyFromCryptoJson(const json& crypto_protected_key);

struct MemberCredentials {
  std::string user_id;
  std::string username;
  std::string password;
  crypto::KeyRing private_keys;  // identity signing, identity encryption, messaging
};

ojson ToJson(const MemberCredentials& member);

class Clients {
 public:
  explicit Clients(State& state) : state_(state) {}

  // The member joins: a fresh account is invited when `user_id` is empty (or
  // an existing invitation is used), gets a password (generated when empty)
  // and three key pairs; the public halves are published on the account and
  // the messaging key is stored protected for the team's identity encryption
  // key. Fails when the team has no identity encryption key yet.
  // seed: {team_id, user_id?, email?, firstname?, lastname?, role?, password?}
  Result<MemberCredentials> Join(const json& seed);

  // Creates a conversation with archived messages (see server routes for the
  // seed's form); returns {group_id, messages: [{id, type, share_id?}]}.
  Result<ojson> AddConversation(const json& seed);

  // The member asks for their messaging key: a new identity encryption pair is
  // made and its public half goes into a pending restoration record.
  // Returns {etag, private_key} (the new private key, keyring JSON form).
  Result<ojson> RequestKeyRestoration(const std::string& team_id, const std::string& user_id);

  // N conversations of M chat messages and K attachments of S bytes each
  // between `user_id` and `peer`. seed: {team_id, user_id, peer, conversations,
  // messages, attachments, attachment_size, seed}. Chat bodies are sealed once
  // per distinct text (at most 64) and reused; attachment content is made on
  // each download.
  Result<ojson> GenerateArchive(const json& seed);

 private:
  State& state_;
};

// Mounts the control calls of the simulated clients on `server`.
void MountClientControls(Server& server, State& state);

}  // namespace quork::sim
