/*
 * Creates the key pairs of a team, encrypts the private halves and uploads them. The keys form a
 * chain: the administrator's identity key opens the team's private keys, and the team's encryption
 * key opens the administrator's messaging key. CreateTeam registers a new team together with its
 * public keys and then uploads the protected ones. GenerateKeys does the same for an existing team
 * that has none, so it has to upload the public keys as well. Uploads run through a retry helper,
 * and errors travel back as Result or Status values.
 */
#include "teams/team_keys.h"

#include <fmt/format.h>

#include <utility>

#include "crypto/bytes.h"
#include "crypto/protect.h"

namespace quork::teams {
namespace {

// Links the two entry points: CreateTeam fails if the team still has this status at the end, and
// GenerateKeys acts on a team only while it has it.
constexpr std::string_view kTeamStatusNoKeys = "nokeys";

Error UnexpectedStatus(std::string_view operation, int status) {
  return Error(fmt::format("Received an unexpected status code while calling {}: {}", operation, status));
}

// One upload attempt's outcome from its answer.
template <typename T>
Status UploadOutcome(const backend::ApiResult<T>& reply, std::string_view failure) {
  // A 403 gets its own error because UploadRetry names "forbidden" as a reason to stop trying.
  // Another status, say 500, becomes service error 2003 with the given text, and the number itself
  // is not kept.
  if (!reply.ok()) return std::unexpected(*reply.error);
  if (reply.response.status_code == 403) return std::unexpected(ErrForbidden());
  if (reply.response.status_code != 200) return std::unexpected(NewSimpleServiceError(2003, std::string(failure)));
  return {};
}

// The rule about "forbidden" is put first and the caller's options follow it, so callers can add
// to the retry behaviour without having to repeat that rule.
std::vector<backend::BackoffOption> UploadRetry(const std::vector<backend::BackoffOption>& extra) {
  std::vector<backend::BackoffOption> options{backend::NoRetryOnErrorContains("forbidden")};
  options.insert(options.end(), extra.begin(), extra.end());
  return options;
}

Result<backend::TeamsTeam> GetTeam(const backend::TeamsServiceApi& teams, const backend::HeaderMap& headers,
                                   std::string_view team_id) {
  // An error of the call itself is wrapped with context, while a status other than 200 becomes a
  // new error with the number in its text. The result is handed out for a 200 alone.
  auto reply = teams.Get(headers, backend::TeamsId{.team_id = std::string(team_id)});
  if (!reply.ok()) return std::unexpected(reply.error->Wrap("cannot get team"));
  if (reply.response.status_code != 200)
    return std::unexpected(UnexpectedStatus("teams/get", reply.response.status_code));
  return std::move(reply.result);
}

// The administrator's private key of `usage` from the keyring (subject = the owner).
Result<crypto::Key> AdminKey(const crypto::KeyRing& keyring, std::string_view usage, std::string_view owner) {
  Result<crypto::Key> key = keyring.GetKey(usage, owner);
  if (!key) return std::unexpected(key.error().Wrap("cannot get key from keyring"));
  return key;
}

// The three protected keys in the order the backend stores them: team
// signing, team encryption, administrator messaging.
std::vector<backend::CryptoProtectedKey> ProtectedUpload(const TeamProtectedKeyCollection& team,
                                                         const crypto::ProtectedKey& admin_messaging) {
  // The position in the list carries the meaning, so a reordering compiles without complaint but
  // breaks the upload order.
  return {ToCryptoProtectedKey(team.identity_signing_key), ToCryptoProtectedKey(team.identity_encryption_key),
          ToCryptoProtectedKey(admin_messaging)};
}

}  // namespace

// Makes both pairs in memory without contacting the backend. The team identifier is not a
// parameter, because CreateTeam needs the public halves for the very request that yields it;
// GenerateProtectedKeys adds it to the protected keys later. The time comes from env, so a test
// environment can supply its own clock.
Result<TeamKeyCollection> NewTeamKeyCollection(const Env& env) {
  Result<crypto::KeyPair> signing = crypto::CreateIdentitySigningKey("", env.Now());
  if (!signing) return std::unexpected(signing.error().Wrap("cannot create identity signing key"));
  Result<crypto::KeyPair> encryption = crypto::CreateIdentityEncryptionKey("", env.Now());
  if (!encryption) return std::unexpected(encryption.error().Wrap("cannot create identity encryption key"));
  return TeamKeyCollection{.identity_signing_private_key = std::move(signing->private_key),
                           .identity_signing_public_key = std::move(signing->public_key),
                           .identity_encryption_private_key = std::move(encryption->private_key),
                           .identity_encryption_public_key = std::move(encryption->public_key)};
}

// Encrypts both private team keys from the administrator to the administrator: the same key pair
// is sender and sole recipient. The keyring supplies a private key, so the matching public key is
// first derived from it.
Result<TeamProtectedKeyCollection> TeamKeyCollection::GenerateProtectedKeys(std::string_view team_id,
                                                                            const crypto::Key& admin_key) const {
  Result<crypto::RawSecretKey> raw = crypto::SaltpackSecretKeyRaw(admin_key.key, admin_key.encoding);
  if (!raw) return std::unexpected(raw.error());
  // The administrator's public half, described like the private key it
  // belongs to.
  crypto::Key recipient;
  recipient.key_id = admin_key.key_id;
  // Set to base64 instead of being copied from admin_key, because the public half is encoded anew
  // below, whatever encoding the private key came in.
  recipient.encoding = crypto::kEncodingBase64;
  recipient.description = admin_key.description;
  recipient.subject = admin_key.subject;
  recipient.protocol = crypto::kProtocolSaltpack;
  recipient.usage = admin_key.usage;
  recipient.created_at = admin_key.created_at;
  recipient.key = crypto::Base64Encode(raw->public_key);
  const crypto::Key recipients[] = {recipient};

  Result<crypto::ProtectedKey> signing =
      crypto::ProtectKeySaltpack(admin_key, recipients, identity_signing_private_key);
  if (!signing) return std::unexpected(signing.error().Wrap("cannot encrypt identity signing key"));
  Result<crypto::ProtectedKey> encryption =
      crypto::ProtectKeySaltpack(admin_key, recipients, identity_encryption_private_key);
  if (!encryption) return std::unexpected(encryption.error().Wrap("cannot encrypt identity encryption key"));
  // The protected keys belong to the team, so the subject is replaced by the team identifier after
  // encryption.
  signing->subject = std::string(team_id);
  encryption->subject = std::string(team_id);
  return TeamProtectedKeyCollection{.identity_signing_key = std::move(*signing),
                                    .identity_encryption_key = std::move(*encryption)};
}

// The recipient is the team's encryption key and not the user. Whoever can open the team's private
// encryption key can therefore open the user's key too, which is the basis for restoring it later.
Result<crypto::ProtectedKey> TeamKeyCollection::GenerateProtectedUserKey(const crypto::Key& sender_key,
                                                                         const crypto::Key& key_to_protect) const {
  const crypto::Key recipients[] = {identity_encryption_public_key};
  return crypto::ProtectKeySaltpack(sender_key, recipients, key_to_protect);
}

// The key material leaves Secret and becomes a plain string here. The calls in CreateTeam and
// GenerateKeys pass public keys; a private key would end up readable in the request. The creation
// time is not carried over.
backend::CryptoKey ToCryptoKey(const crypto::Key& key) {
  return backend::CryptoKey{.description = key.description,
                            .encoding = key.encoding,
                            .fingerprint = key.fingerprint,
                            .key = std::string(key.key.view()),
                            .key_id = key.key_id,
                            .protocol = key.protocol,
                            .subject = key.subject,
                            .usage = key.usage};
}

// The key text can be a plain string on both sides, because it is already encrypted.
backend::CryptoProtectedKey ToCryptoProtectedKey(const crypto::ProtectedKey& key) {
  return backend::CryptoProtectedKey{.description = key.description,
                                     .encoding = key.encoding,
                                     .encryption_encoding = key.encryption_encoding,
                                     .encryption_key_id = key.encryption_key_id,
                                     .encryption_protocol = key.encryption_protocol,
                                     .fingerprint = key.fingerprint,
                                     .key = key.key,
                                     .key_id = key.key_id,
                                     .protected_key_id = key.protected_key_id,
                                     .protocol = key.protocol,
                                     .status = key.status,
                                     .subject = key.subject,
                                     .usage = key.usage};
}

// The way back from the backend's form, used for the recipient of a restoration. The text is
// copied into a Secret of its own, so the result does not depend on the lifetime of the argument.
// created_at is not set from the input and keeps its default.
crypto::Key KeyFromCryptoKey(const backend::CryptoKey& key) {
  crypto::Key out;
  out.key_id = key.key_id;
  out.encoding = key.encoding;
  out.description = key.description;
  out.subject = key.subject;
  out.fingerprint = key.fingerprint;
  out.protocol = key.protocol;
  out.usage = key.usage;
  out.key = Secret::CopyOf(key.key);
  return out;
}

Status AddPublicTeamKeys(const backend::TeamsServiceApi& teams, const backend::HeaderMap& headers,
                         std::string_view team_id, std::vector<backend::CryptoKey> keys,
                         const std::vector<backend::BackoffOption>& retry) {
  // Built once outside the lambda, so that each attempt sends the same keys. The lambda holds
  // references to it and to the parameters, which works because Backoff returns the final Status
  // before this function ends.
  const backend::TeamsAddTeamPublicKeysRequest request{.keys = std::move(keys), .team_id = std::string(team_id)};
  return backend::Backoff(
      [&]() -> Status { return UploadOutcome(teams.AddTeamPublicKeys(headers, request), "public key upload failed"); },
      UploadRetry(retry));
}

Status AddProtectedTeamKeys(const backend::TeamsServiceApi& teams, const backend::HeaderMap& headers,
                            std::string_view team_id, std::vector<backend::CryptoProtectedKey> keys,
                            const std::vector<backend::BackoffOption>& retry) {
  // Follows the pattern of AddPublicTeamKeys, with its own failure text so that the two uploads
  // can be told apart in an error.
  const backend::TeamsAddProtectedKeysRequest request{.keys = std::move(keys), .team_id = std::string(team_id)};
  return backend::Backoff(
      [&]() -> Status {
        return UploadOutcome(teams.AddProtectedKeys(headers, request), "protected key upload failed");
      },
      UploadRetry(retry));
}

Result<backend::TeamsTeam> CreateTeam(const TeamKeyBackend& backend, const Context* ctx,
                                      const backend::HeaderMap& headers, std::string_view team_name,
                                      std::string_view passphrase) {
  // The keyring is opened and the pairs are made before the first backend write, so a failure of
  // either one leaves no half-finished team behind.
  Result<crypto::KeyRing> keyring = backend.key_service.GetKeyring(ctx, headers, passphrase);
  if (!keyring) return std::unexpected(keyring.error().Wrap("cannot get keyring"));
  Result<TeamKeyCollection> team_keys = NewTeamKeyCollection(backend.env);
  if (!team_keys) return std::unexpected(team_keys.error().Wrap("cannot create keys"));

  // The public keys, encryption first and then signing, travel with the creation itself. That is
  // why this function, unlike GenerateKeys, has no separate public upload.
  auto customer = backend.customers.Create(
      headers,
      backend::CustomerCreateCustomerRequest{.company_name = std::string(team_name),
                                             .planned_seats = "0",
                                             .public_keys = {ToCryptoKey(team_keys->identity_encryption_public_key),
                                                             ToCryptoKey(team_keys->identity_signing_public_key)}});
  if (!customer.ok()) return std::unexpected(*customer.error);
  if (customer.response.status_code != 200) {
    return std::unexpected(UnexpectedStatus("customer/create", customer.response.status_code));
  }
  // From here on the team exists at the backend; a failure leaves it in
  // status "nokeys" for GenerateKeys to complete.
  const std::string team_id = customer.result.team_id;
  // The keyring files the administrator's keys under usage and owner, so both lookups below need
  // this name as the subject.
  const std::string owner = backend.key_service.Owner();

  Result<crypto::Key> admin_identity = AdminKey(*keyring, crypto::kUsageIdentityEncryption, owner);
  if (!admin_identity) return std::unexpected(admin_identity.error());
  // The team identifier exists only now, after the customer was created, which is why the
  // protection step cannot move up next to the key generation.
  Result<TeamProtectedKeyCollection> protected_team = team_keys->GenerateProtectedKeys(team_id, *admin_identity);
  if (!protected_team)
    return std::unexpected(protected_team.error().Wrap("cannot generate team protected key collection"));
  Result<crypto::Key> admin_messaging = AdminKey(*keyring, crypto::kUsageMessagingEncryption, owner);
  if (!admin_messaging) return std::unexpected(admin_messaging.error());
  // The sender is the administrator's identity key and the protected content is the messaging key.
  // Both arguments have the same type, so swapping them would compile and protect the wrong key.
  Result<crypto::ProtectedKey> protected_admin = team_keys->GenerateProtectedUserKey(*admin_identity, *admin_messaging);
  if (!protected_admin) return std::unexpected(protected_admin.error().Wrap("cannot protect admin's key"));

  if (Status uploaded = AddProtectedTeamKeys(backend.teams, headers, team_id,
                                             ProtectedUpload(*protected_team, *protected_admin), backend.upload_retry);
      !uploaded) {
    return std::unexpected(uploaded.error());
  }

  // The team is read again instead of relying on the upload's 200, so that the caller receives the
  // current record. If the status is still "nokeys", the creation counts as failed with 2003 and
  // GenerateKeys can be tried afterwards.
  Result<backend::TeamsTeam> team = GetTeam(backend.teams, headers, team_id);
  if (!team) return team;
  if (team->status == kTeamStatusNoKeys) return std::unexpected(NewSimpleServiceError(2003, "Team has no keys"));
  return team;
}

Status GenerateKeys(const TeamKeyBackend& backend, const Context* ctx, const backend::HeaderMap& headers,
                    std::string_view team_id, std::string_view passphrase) {
  // Opened before the team is looked up, so a failing passphrase is reported even when the team
  // turns out to need no keys.
  Result<crypto::KeyRing> keyring = backend.key_service.GetKeyring(ctx, headers, passphrase);
  if (!keyring) return std::unexpected(keyring.error().Wrap("cannot get keyring"));
  Result<backend::TeamsTeam> team = GetTeam(backend.teams, headers, team_id);
  if (!team) return std::unexpected(team.error());
  // Another status means there is nothing to repair, and success is returned without a write. This
  // keeps a repeated call from replacing the keys of a working team.
  if (team->status != kTeamStatusNoKeys) return {};

  const std::string owner = backend.key_service.Owner();
  // Both administrator keys are fetched before anything is generated or sent, so a keyring that
  // lacks one of them leaves the team as it was.
  Result<crypto::Key> admin_identity = AdminKey(*keyring, crypto::kUsageIdentityEncryption, owner);
  if (!admin_identity) return std::unexpected(admin_identity.error());
  Result<crypto::Key> admin_messaging = AdminKey(*keyring, crypto::kUsageMessagingEncryption, owner);
  if (!admin_messaging) return std::unexpected(admin_messaging.error());

  // New pairs are needed although the backend may hold public keys from CreateTeam: the private
  // halves made there lived in a local variable and are gone if their upload failed.
  Result<TeamKeyCollection> team_keys = NewTeamKeyCollection(backend.env);
  if (!team_keys) return std::unexpected(team_keys.error().Wrap("cannot create keys"));
  Result<TeamProtectedKeyCollection> protected_team = team_keys->GenerateProtectedKeys(team_id, *admin_identity);
  if (!protected_team)
    return std::unexpected(protected_team.error().Wrap("cannot generate team protected key collection"));
  Result<crypto::ProtectedKey> protected_admin = team_keys->GenerateProtectedUserKey(*admin_identity, *admin_messaging);
  if (!protected_admin)
    return std::unexpected(protected_admin.error().Wrap("cannot generate team protected admin key"));

  // The new public keys go first because they must match the private keys sent next. If this
  // upload fails, the function returns before the protected keys are sent.
  if (Status uploaded = AddPublicTeamKeys(
          backend.teams, headers, team_id,
          {ToCryptoKey(team_keys->identity_encryption_public_key), ToCryptoKey(team_keys->identity_signing_public_key)},
          backend.upload_retry);
      !uploaded) {
    return uploaded;
  }
  // The outcome of this upload is the final result. The team is not read again, so unlike
  // CreateTeam this function does not confirm the new status.
  return AddProtectedTeamKeys(backend.teams, headers, team_id, ProtectedUpload(*protected_team, *protected_admin),
                              backend.upload_retry);
}

}  // namespace quork::teams
