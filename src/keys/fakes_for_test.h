// Test doubles of the key service's consumer interfaces (key_service.h).
// Header-only; tests only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keys/key_service.h"

namespace quork::keys::testing {

// The owner, and a key backup in memory. Without `make_keys` the key backup
// is not used: CreateAdminKeys and BackupKeyring fail with "unused". With it,
// CreateAdminKeys gives three keys of the owner, BackupKeyring stores "keys
// of <owner>" in `stored` (or fails with `backup_error`), SnapshotBackup
// reads `stored` (or fails with `snapshot_error`) and RestoreBackup writes
// it back (or fails with `restore_error`). Not thread-safe.
class FakeSessionKeys final : public SessionKeys {
 public:
  void SetOwner(std::string user_id) override { owner = std::move(user_id); }
  std::string Owner() const override { return owner; }
  void EndSession(const Context*) override { owner.clear(); }
  Result<AdminKeys> CreateAdminKeys() override {
    if (!make_keys) return std::unexpected(Error("unused"));
    ++created;
    AdminKeys keys;
    for (const char* usage : {"identity-signing", "identity-encryption", "messaging"}) {
      crypto::Key key;
      key.key_id = std::string("id-") + usage;
      key.usage = usage;
      key.subject = owner;
      keys.public_keyring.keys.push_back(key);
      key.key = Secret::CopyOf(std::string_view("private"));
      keys.private_keyring.keys.push_back(std::move(key));
    }
    return keys;
  }
  Status BackupKeyring(const Context*, const backend::HeaderMap&, const crypto::KeyRing&, std::string_view) override {
    if (!make_keys) return std::unexpected(Error("unused"));
    ++backups;
    if (backup_error) return std::unexpected(*backup_error);
    stored = "keys of " + owner;
    return {};
  }
  Result<std::optional<std::string>> SnapshotBackup(const Context*, const backend::HeaderMap&) override {
    if (snapshot_error) return std::unexpected(*snapshot_error);
    return stored;
  }
  Status RestoreBackup(const Context*, const backend::HeaderMap&, const std::optional<std::string>& saved) override {
    if (restore_error) return std::unexpected(*restore_error);
    if (saved) stored = saved;
    return {};
  }

  std::string owner;
  bool make_keys = false;
  std::optional<std::string> stored;
  std::optional<Error> backup_error, snapshot_error, restore_error;
  int created = 0;  // CreateAdminKeys calls that made keys
  int backups = 0;  // BackupKeyring attempts
};

// The export's key chain: "right" opens it, any other passphrase fails as a
// wrong one does. Remembers the team and member it was asked for.
class FakeMemberKeys final : public MemberKeyOpener {
 public:
  Result<MemberKeys> OpenMemberKeys(const Context*, const backend::HeaderMap&, std::string_view team_id,
                                    std::string_view user_id, std::string_view passphrase) override {
    if (passphrase != "right") return std::unexpected(Error("authentication failed"));
    chain = std::string(team_id) + "|" + std::string(user_id);
    if (member_error) return std::unexpected(*member_error);
    return MemberKeys{.messaging = member_key, .signing = signing_key, .admin = admin};
  }
  crypto::Key member_key;
  // The administrator's identity signing key, made once per fake.
  std::optional<crypto::Key> signing_key = [] {
    Result<crypto::KeyPair> pair = crypto::CreateIdentitySigningKey("uid:admin");
    return pair ? std::optional<crypto::Key>(pair->private_key) : std::nullopt;
  }();
  std::string admin = "uid:admin";
  std::optional<Error> member_error;
  std::string chain;
};

}  // namespace quork::keys::testing
