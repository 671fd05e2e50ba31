// The administrator key service over the backend: the keyring backup in the
// account's metadata entry "user:private_key_backup", the flag entry
// "user:keypair_generated", and the team's and members' protected keys.
//
// Thread-safety: shared by all request threads. The owner is read and
// written under a lock; the backend clients are immutable once set.
// SetStorage and SetKeyClient are meant for start-up (or a test's setup).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/client.h"
#include "backend/metadata_api.h"
#include "backend/records.h"
#include "backend/teams_service_api.h"
#include "frame/env.h"
#include "keys/key_service.h"

namespace quork::keys {

inline constexpr std::string_view kBackupMetadataKey = "user:private_key_backup";
inline constexpr std::string_view kKeypairGeneratedMetadataKey = "user:keypair_generated";

// Code 3000, "key backup not found".
Error KeyBackupNotFoundError();
// Code 3001, "key not found".
Error KeyNotFoundError();

// The protected key of `usage` in `keys`: the last match in list order wins.
// No match fails with KeyNotFoundError(). Carries over key, key id, encoding,
// description, subject, fingerprint, protocol, usage and the three
// encryption fields; times, status and protected key id stay empty.
Result<crypto::ProtectedKey> SelectProtectedKey(const std::vector<backend::CryptoProtectedKey>& keys,
                                                std::string_view usage);

class KeyService final : public KeyServiceProvider {
 public:
  // Builds the metadata and teams clients with `config` (its base path is
  // the API base URL). New keys carry the time of `env`'s clock; `env` must
  // outlive the service.
  KeyService(const Env& env, backend::Configuration config);

  // Replace the backend clients.
  void SetStorage(std::shared_ptr<const backend::MetadataApi> metadata);
  void SetKeyClient(std::shared_ptr<const backend::TeamsServiceApi> teams);

  void SetOwner(std::string user_id) override;
  std::string Owner() const override;
  void EndSession(const Context* ctx) override;

  Result<AdminKeys> CreateAdminKeys() override;
  Status BackupKeyring(const Context* ctx, const backend::HeaderMap& headers, const crypto::KeyRing& keyring,
                       std::string_view passphrase) override;
  Result<std::optional<std::string>> SnapshotBackup(const Context* ctx, const backend::HeaderMap& headers) override;
  Status RestoreBackup(const Context* ctx, const backend::HeaderMap& headers,
                       const std::optional<std::string>& saved) override;
  Result<crypto::KeyRing> GetKeyring(const Context* ctx, const backend::HeaderMap& headers,
                                     std::string_view passphrase) override;
  Result<crypto::Key> GetKey(const Context* ctx, const backend::HeaderMap& headers, std::string_view usage,
                             std::string_view passphrase) override;
  Result<crypto::Key> GetAdminIdentityEncryptionKey(const Context* ctx, const backend::HeaderMap& headers,
                                                    std::string_view passphrase) override;
  Result<crypto::Key> DecryptUserMessagingKey(const Context* ctx, const backend::HeaderMap& headers,
                                              std::string_view team_id, std::string_view user_id,
                                              const crypto::Key& admin_id_enc_key) override;
  Result<MemberKeys> OpenMemberKeys(const Context* ctx, const backend::HeaderMap& headers, std::string_view team_id,
                                    std::string_view user_id, std::string_view passphrase) override;

 private:
  const Env& env_;
  // The stored backup's bytes; nullopt for 404. Other statuses fail.
  Result<std::optional<std::string>> ReadBackup(const backend::HeaderMap& headers) const;
  Status SetMetadata(const backend::HeaderMap& headers, std::string_view key, std::string_view value,
                     bool no_encryption) const;
  Result<backend::TeamsGetProtectedKeysResponse> ProtectedKeys(const backend::HeaderMap& headers,
                                                               std::string_view subject_id, std::string_view team_id,
                                                               std::string_view transport_phrase) const;

  std::shared_ptr<const backend::MetadataApi> Metadata() const;
  std::shared_ptr<const backend::TeamsServiceApi> Teams() const;

  mutable std::mutex mu_;
  std::string owner_;                                     // guarded by mu_
  std::shared_ptr<const backend::MetadataApi> metadata_;  // guarded by mu_
  std::shared_ptr<const backend::TeamsServiceApi> teams_;  // guarded by mu_
};

}  // namespace quork::keys
