/*
 * Creates an administrator's keys, keeps them as a passphrase-sealed backup in the backend's
 * metadata, and opens a team member's messaging key from them. CreateAdminKeys makes the keyrings
 * and BackupKeyring seals and stores the private one; reads go through ReadBackup, whose bytes
 * GetKeyring unseals. OpenMemberKeys then takes the admin's identity encryption key, which opens
 * the team's key, which in turn opens the member's. The owner is sealed into new backups and is
 * the subject for key lookups, so SetOwner has to come before those calls. One mutex guards the
 * owner and the clients, held just long enough to copy or replace them.
 */
#include "keys/admin_key_service.h"

#include <utility>

#include "crypto/identity_package.h"
#include "crypto/protect.h"

namespace quork::keys {
namespace {

constexpr int kKeyBackupNotFoundCode = 3000;
constexpr int kKeyNotFoundCode = 3001;

backend::Bytes ToBackendBytes(std::string_view text) { return backend::Bytes(text.begin(), text.end()); }

}  // namespace

Error KeyBackupNotFoundError() { return NewSimpleServiceError(kKeyBackupNotFoundCode, "key backup not found"); }
Error KeyNotFoundError() { return NewSimpleServiceError(kKeyNotFoundCode, "key not found"); }

Result<crypto::ProtectedKey> SelectProtectedKey(const std::vector<backend::CryptoProtectedKey>& keys,
                                                std::string_view usage) {
  // The loop runs on past a match so that a later one replaces it: with usages A, B, A the third
  // entry is picked for A. The pointer refers into the caller's list, and the fields are copied
  // out before returning.
  const backend::CryptoProtectedKey* pick = nullptr;
  for (const backend::CryptoProtectedKey& key : keys) {
    if (key.usage == usage) pick = &key;
  }
  if (pick == nullptr) return std::unexpected(KeyNotFoundError());
  crypto::ProtectedKey out;
  out.key = pick->key;
  out.key_id = pick->key_id;
  out.encoding = pick->encoding;
  out.description = pick->description;
  out.subject = pick->subject;
  out.fingerprint = pick->fingerprint;
  out.protocol = pick->protocol;
  out.usage = pick->usage;
  out.encryption_encoding = pick->encryption_encoding;
  out.encryption_protocol = pick->encryption_protocol;
  out.encryption_key_id = pick->encryption_key_id;
  return out;
}

// metadata_ gets a copy of config and teams_ takes the original by move. Members are initialised
// in the order the class declares them, so metadata_ must stay declared before teams_, or it would
// be built from a moved-from config.
KeyService::KeyService(const Env& env, backend::Configuration config)
    : env_(env),
      metadata_(std::make_shared<const backend::MetadataApi>(config)),
      teams_(std::make_shared<const backend::TeamsServiceApi>(std::move(config))) {}

void KeyService::SetStorage(std::shared_ptr<const backend::MetadataApi> metadata) {
  std::lock_guard lock(mu_);
  metadata_ = std::move(metadata);
}

void KeyService::SetKeyClient(std::shared_ptr<const backend::TeamsServiceApi> teams) {
  std::lock_guard lock(mu_);
  teams_ = std::move(teams);
}

// Hands out a copy of the pointer, so a request runs without holding the lock and its client stays
// alive even if SetStorage replaces it meanwhile. Teams works the same way.
std::shared_ptr<const backend::MetadataApi> KeyService::Metadata() const {
  std::lock_guard lock(mu_);
  return metadata_;
}

std::shared_ptr<const backend::TeamsServiceApi> KeyService::Teams() const {
  std::lock_guard lock(mu_);
  return teams_;
}

void KeyService::SetOwner(std::string user_id) {
  std::lock_guard lock(mu_);
  owner_ = std::move(user_id);
}

std::string KeyService::Owner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

// Clears the owner and nothing else: the clients and the stored backup stay as they are.
void KeyService::EndSession(const Context*) { SetOwner(""); }

// Makes the three pairs in memory; storing them is left to BackupKeyring. The first failure ends
// the call, so the caller gets all three pairs or an error.
Result<AdminKeys> KeyService::CreateAdminKeys() {
  const std::string owner = Owner();
  Result<crypto::KeyPair> signing = crypto::CreateIdentitySigningKey(owner, env_.Now());
  if (!signing) return std::unexpected(signing.error());
  Result<crypto::KeyPair> identity = crypto::CreateIdentityEncryptionKey(owner, env_.Now());
  if (!identity) return std::unexpected(identity.error());
  Result<crypto::KeyPair> messaging = crypto::CreateMessagingEncryptionKey(owner, env_.Now());
  if (!messaging) return std::unexpected(messaging.error());
  AdminKeys keys;
  // Signing, identity encryption, messaging encryption, in the same order in both rings.
  // OpenMemberKeys looks for the signing key at the front, so this order has to hold.
  keys.private_keyring.keys = {signing->private_key, identity->private_key, messaging->private_key};
  keys.public_keyring.keys = {signing->public_key, identity->public_key, messaging->public_key};
  return keys;
}

Status KeyService::SetMetadata(const backend::HeaderMap& headers, std::string_view key, std::string_view value,
                               bool no_encryption) const {
  backend::SetMetadataRequest request;
  request.key = std::string(key);
  request.value = ToBackendBytes(value);
  backend::ApiResult<backend::SetMetadataResponse> answer =
      Metadata()->MetadataSetPost(headers, request, no_encryption ? "true" : "false");
  // No answer at all is told apart from a refused one: the client's error is passed on, or "no
  // response" if it gave none.
  if (!answer.response.received) return std::unexpected(answer.error.value_or(Error("no response")));
  if (answer.response.status_code != 200) {
    return Errorf("Unexpected status code while calling /metadata/set: {}", answer.response.status_code);
  }
  // A 200 whose body does not decode still stored the value; nothing here
  // reads the answer.
  return {};
}

Status KeyService::BackupKeyring(const Context*, const backend::HeaderMap& headers, const crypto::KeyRing& keyring,
                                 std::string_view passphrase) {
  // Checks the number of keys, not their usages or subjects. It runs first, so a ring of another
  // size causes no request.
  if (keyring.keys.size() != 3) return std::unexpected(Error("keyring is invalid"));
  Result<std::string> package = crypto::IdentityPackageSeal(keyring, Owner(), passphrase);
  if (!package) return std::unexpected(package.error());
  // The backup goes first and the flag follows on success, so this call does not set the flag for
  // a backup that was refused. If the flag write fails, the new backup stays stored and the caller
  // still gets the error. The package, already sealed with the passphrase, is sent with
  // no_encryption true, the flag with false.
  if (Status s = SetMetadata(headers, kBackupMetadataKey, *package, /*no_encryption=*/true); !s) return s;
  return SetMetadata(headers, kKeypairGeneratedMetadataKey, "true", /*no_encryption=*/false);
}

Result<std::optional<std::string>> KeyService::ReadBackup(const backend::HeaderMap& headers) const {
  backend::ApiResult<backend::GetMetadataResponse> answer =
      Metadata()->MetadataGetKeyGet(headers, std::string(kBackupMetadataKey));
  if (answer.error) return std::unexpected(*answer.error);  // transport, or a 2xx body that does not decode
  const int status = answer.response.status_code;
  // A missing entry is a successful result holding nullopt. SnapshotBackup passes that on as it
  // is, while GetKeyring turns it into code 3000.
  if (status == 404) return std::optional<std::string>();
  if (status != 200) return Errorf("Unexpected status code while calling /metadata/get: {}", status);
  return std::optional<std::string>(std::string(answer.result.value.begin(), answer.result.value.end()));
}

Result<std::optional<std::string>> KeyService::SnapshotBackup(const Context*, const backend::HeaderMap& headers) {
  return ReadBackup(headers);
}

Status KeyService::RestoreBackup(const Context*, const backend::HeaderMap& headers,
                                 const std::optional<std::string>& saved) {
  // SnapshotBackup gives nullopt when no backup existed. That returns success without a request,
  // so whatever has been stored since is left in place.
  if (!saved) return {};
  // The saved bytes are still sealed, so they go back unchanged and no passphrase is needed. The
  // keypair flag is not touched.
  return SetMetadata(headers, kBackupMetadataKey, *saved, /*no_encryption=*/true);
}

Result<crypto::KeyRing> KeyService::GetKeyring(const Context*, const backend::HeaderMap& headers,
                                               std::string_view passphrase) {
  Result<std::optional<std::string>> package = ReadBackup(headers);
  if (!package) return std::unexpected(package.error());
  // *package is the optional inside the result; **package below is the sealed text itself.
  if (!*package) return std::unexpected(KeyBackupNotFoundError());
  // The package's user id is not compared with the owner: the keys are
  // looked up by subject where it matters.
  Result<crypto::UnpackedIdentity> opened = crypto::IdentityPackageUnpack(**package, passphrase);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->keyring);
}

Result<crypto::Key> KeyService::GetKey(const Context* ctx, const backend::HeaderMap& headers, std::string_view usage,
                                       std::string_view passphrase) {
  Result<crypto::KeyRing> keyring = GetKeyring(ctx, headers, passphrase);
  if (!keyring) return std::unexpected(keyring.error());
  Result<crypto::Key> key = keyring->GetKey(usage, Owner());
  // A ring that opens but holds no such key for the current owner is reported like a missing
  // backup, with code 3000. Other errors pass through unchanged.
  if (!key && IsNotFoundError(key.error())) return std::unexpected(KeyBackupNotFoundError());
  return key;
}

Result<crypto::Key> KeyService::GetAdminIdentityEncryptionKey(const Context* ctx, const backend::HeaderMap& headers,
                                                              std::string_view passphrase) {
  return GetKey(ctx, headers, crypto::kUsageIdentityEncryption, passphrase);
}

Result<backend::TeamsGetProtectedKeysResponse> KeyService::ProtectedKeys(const backend::HeaderMap& headers,
                                                                         std::string_view subject_id,
                                                                         std::string_view team_id,
                                                                         std::string_view transport_phrase) const {
  backend::TeamsGetProtectedKeysRequest request;
  request.subject_id = std::string(subject_id);
  request.team_id = std::string(team_id);
  backend::ApiResult<backend::TeamsGetProtectedKeysResponse> answer = Teams()->GetProtectedKeys(headers, request);
  // The client's error is looked at before the status and gets the caller's phrase in front, for
  // instance "cannot get protected keys of team: dial tcp: i/o timeout". A refused status is
  // reported without the phrase.
  if (answer.error) return std::unexpected(answer.error->Wrap(transport_phrase));
  if (answer.response.status_code != 200) {
    return Errorf("Unexpected status code while calling /teams/getProtectedKeys: {}", answer.response.status_code);
  }
  return std::move(answer.result);
}

// Walks two links: the admin's key opens the team's identity encryption key, and that one opens
// the user's messaging key. Each link fetches the protected keys of one subject, picks by usage
// and decrypts. A failed pick or decryption ends the walk with a phrase naming the step, and a
// missing key keeps code 3001 through the wrapping.
Result<crypto::Key> KeyService::DecryptUserMessagingKey(const Context*, const backend::HeaderMap& headers,
                                                        std::string_view team_id, std::string_view user_id,
                                                        const crypto::Key& admin_id_enc_key) {
  Result<backend::TeamsGetProtectedKeysResponse> team_keys =
      ProtectedKeys(headers, team_id, team_id, "cannot get protected keys of team");
  if (!team_keys) return std::unexpected(team_keys.error());
  Result<crypto::ProtectedKey> team_protected =
      SelectProtectedKey(team_keys->protected_keys, crypto::kUsageIdentityEncryption);
  if (!team_protected) return std::unexpected(team_protected.error().Wrap("could not get team identity encryption key"));
  Result<crypto::Key> team_key = crypto::DecryptProtectedKey(*team_protected, admin_id_enc_key);
  if (!team_key) return std::unexpected(team_key.error().Wrap("could not decrypt team identity encryption key"));

  Result<backend::TeamsGetProtectedKeysResponse> member_keys =
      ProtectedKeys(headers, user_id, team_id, "cannot get protected keys of user");
  if (!member_keys) return std::unexpected(member_keys.error());
  Result<crypto::ProtectedKey> member_protected =
      SelectProtectedKey(member_keys->protected_keys, crypto::kUsageMessagingEncryption);
  if (!member_protected) {
    return std::unexpected(member_protected.error().Wrap("could not get team member messaging encryption key"));
  }
  // Opened with the team's key from the first link, not with the admin's.
  Result<crypto::Key> member_key = crypto::DecryptProtectedKey(*member_protected, *team_key);
  if (!member_key) return std::unexpected(member_key.error().Wrap("cannot decrypt protected key"));
  return member_key;
}

Result<MemberKeys> KeyService::OpenMemberKeys(const Context* ctx, const backend::HeaderMap& headers,
                                              std::string_view team_id, std::string_view user_id,
                                              std::string_view passphrase) {
  Result<crypto::KeyRing> keyring = GetKeyring(ctx, headers, passphrase);
  if (!keyring) return std::unexpected(keyring.error());
  // One copy serves both the key lookup and the admin field of the result, so the two agree even
  // if the owner changes during the requests below.
  const std::string owner = Owner();
  std::optional<crypto::Key> signing;
  // The signing key is optional: an empty ring, or one that starts with another usage, leaves it
  // unset and the call goes on.
  if (!keyring->keys.empty() && keyring->keys.front().usage == crypto::kUsageIdentitySigning) {
    signing = keyring->keys.front();
  }
  Result<crypto::Key> admin_key = keyring->GetKey(crypto::kUsageIdentityEncryption, owner);
  // The same translation as in GetKey, done on the ring already open, so that the backup is
  // fetched and unsealed once.
  if (!admin_key && IsNotFoundError(admin_key.error())) admin_key = std::unexpected(KeyBackupNotFoundError());
  if (!admin_key) return std::unexpected(admin_key.error());
  Result<crypto::Key> member_key = DecryptUserMessagingKey(ctx, headers, team_id, user_id, *admin_key);
  if (!member_key) return std::unexpected(member_key.error());
  return MemberKeys{.messaging = std::move(*member_key), .signing = std::move(signing), .admin = owner};
}

}  // namespace quork::keys
