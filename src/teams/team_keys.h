// Team keys: creating a team together with its two identity key pairs, and
// giving a team that the backend reports as "nokeys" its keys afterwards.
//
// A team owns an identity signing pair and an identity encryption pair. The
// public halves are published at the backend; the private halves are stored
// there only protected (Saltpack) for the administrator's identity
// encryption key. The administrator's messaging key is stored protected for
// the team's identity encryption key, so that whoever holds the team key can
// read what the administrator can read.
//
// Everything here is stateless and thread-safe; the backend clients and the
// key service passed in must be usable from the calling thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backoff.h"
#include "backend/client.h"
#include "backend/customer_service_api.h"
#include "backend/records.h"
#include "backend/teams_service_api.h"
#include "crypto/keys.h"
#include "frame/context.h"
#include "frame/env.h"
#include "frame/error.h"
#include "keys/key_service.h"

namespace quork::teams {

// The team's two private identity keys, each protected for the
// administrator's identity encryption key, with the team id as subject.
struct TeamProtectedKeyCollection {
  crypto::ProtectedKey identity_signing_key;
  crypto::ProtectedKey identity_encryption_key;
};

// A freshly generated team key set; all four keys have an empty subject.
struct TeamKeyCollection {
  crypto::Key identity_signing_private_key;
  crypto::Key identity_signing_public_key;
  crypto::Key identity_encryption_private_key;
  crypto::Key identity_encryption_public_key;

  // Protects both private keys for `admin_key` (the administrator's private
  // identity encryption key, which is also the sender). Fails with the
  // error of deriving the administrator's public key unchanged, or with
  // "cannot encrypt identity signing key: <cause>" / "cannot encrypt
  // identity encryption key: <cause>".
  Result<TeamProtectedKeyCollection> GenerateProtectedKeys(std::string_view team_id,
                                                           const crypto::Key& admin_key) const;

  // Protects `key_to_protect` from `sender_key` for the team's identity
  // encryption public key. The subject stays that of `key_to_protect`;
  // errors are returned unchanged.
  Result<crypto::ProtectedKey> GenerateProtectedUserKey(const crypto::Key& sender_key,
                                                        const crypto::Key& key_to_protect) const;
};

// Generates the identity signing pair and then the identity encryption pair,
// each stamped with `env`'s clock. Fails with "cannot create identity signing
// key: <cause>" or "cannot create identity encryption key: <cause>".
Result<TeamKeyCollection> NewTeamKeyCollection(const Env& env);

// The backend's form of a key record: the eight descriptive members and the
// key text; created_at and expires_at stay empty (and are left out).
backend::CryptoKey ToCryptoKey(const crypto::Key& key);
// The same plus the encryption members, status and protected key id.
backend::CryptoProtectedKey ToCryptoProtectedKey(const crypto::ProtectedKey& key);
// A backend public key as a Key record: key id, key, description, subject,
// fingerprint, protocol, encoding and usage; its times stay unset.
crypto::Key KeyFromCryptoKey(const backend::CryptoKey& key);

// The key uploads: POST /teams/addTeamPublicKeys or /teams/addProtectedKeys
// with `keys` and `team_id`, under Backoff (three attempts by default, an
// error containing "forbidden" is not retried; `retry` adds options, such as
// a sleeper). One attempt: a transport error is its error, 403 gives
// ErrForbidden(), 200 succeeds, any other status gives coded error 2003
// "public key upload failed" / "protected key upload failed". The result is
// the last attempt's.
Status AddPublicTeamKeys(const backend::TeamsServiceApi& teams, const backend::HeaderMap& headers,
                         std::string_view team_id, std::vector<backend::CryptoKey> keys,
                         const std::vector<backend::BackoffOption>& retry = {});
Status AddProtectedTeamKeys(const backend::TeamsServiceApi& teams, const backend::HeaderMap& headers,
                            std::string_view team_id, std::vector<backend::CryptoProtectedKey> keys,
                            const std::vector<backend::BackoffOption>& retry = {});

// What team creation and repair call. All references must outlive the call.
struct TeamKeyBackend {
  const Env& env;  // the clock of the new team keys
  const backend::TeamsServiceApi& teams;
  const backend::CustomerServiceApi& customers;
  keys::AdminKeyring& key_service;
  std::vector<backend::BackoffOption> upload_retry = {};  // added to the uploads' Backoff
};

// Creates a customer and its team named `team_name` with fresh team keys,
// stores the protected team keys and the administrator's protected messaging
// key, and returns the team as the backend reads it back. Steps and failures
// in order: the keyring ("cannot get keyring: <cause>"), the team keys
// ("cannot create keys: <cause>"), POST /customer/create (transport error
// unchanged; "Received an unexpected status code while calling
// customer/create: <status>"), the administrator's identity encryption key
// ("cannot get key from keyring: <cause>"), the protected team keys ("cannot
// generate team protected key collection: <cause>"), the administrator's
// messaging key ("cannot get key from keyring: <cause>") protected for the
// team ("cannot protect admin's key: <cause>"), the upload (its error
// unchanged), POST /teams/get ("cannot get team: <cause>"; "Received an
// unexpected status code while calling teams/get: <status>"), and a team
// still in status "nokeys" (code 2003 "Team has no keys"). Nothing is undone
// on failure: a team created before the failure stays and is completed by
// GenerateKeys.
Result<backend::TeamsTeam> CreateTeam(const TeamKeyBackend& backend, const Context* ctx,
                                      const backend::HeaderMap& headers, std::string_view team_name,
                                      std::string_view passphrase);

// Gives team `team_id` its keys when the backend reports it as "nokeys"; any
// other status needs nothing and makes no further call. Steps and failures
// in order: the keyring ("cannot get keyring: <cause>"), POST /teams/get (as
// in CreateTeam), the administrator's identity encryption and messaging keys
// ("cannot get key from keyring: <cause>"), the team keys ("cannot create
// keys: <cause>"), the protected team keys ("cannot generate team protected
// key collection: <cause>"), the administrator's protected messaging key
// ("cannot generate team protected admin key: <cause>"), the public key
// upload and the protected key upload (their errors unchanged).
Status GenerateKeys(const TeamKeyBackend& backend, const Context* ctx, const backend::HeaderMap& headers,
                    std::string_view team_id, std::string_view passphrase);

}  // namespace quork::teams
