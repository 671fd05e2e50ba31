// Test doubles of the key service's consumer interfaces (key_service.h).
// Header-only; tests only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "keys/key_service.h"

namespace quork::keys::testing {

// The owner alone; the key backup is not used.
class FakeSessionKeys final : public SessionKeys {
 public:
  void SetOwner(std::string user_id) override { owner = std::move(user_id); }
  std::string Owner() const override { return owner; }
  void EndSession(const Context*) override { owner.clear(); }
  Result<AdminKeys> CreateAdminKeys() override { return std::unexpected(Error("unused")); }
  Status BackupKeyring(const Context*, const backend::HeaderMap&, const crypto::KeyRing&, std::string_view) override {
    return std::unexpected(Error("unused"));
  }
  std::string owner;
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
