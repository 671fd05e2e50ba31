// The administrator key service as its callers see it, one interface per
// consumer: SessionKeys for the login, logout and key backup endpoints,
// AdminKeyring for team creation and key repair, member archiving and
// data-key restoration, MemberKeyOpener for the archive export.
//
// The service keeps no key in memory. Its only state is the owner, the user
// id of the administrator who is logged in. Every operation that needs a
// private key fetches the passphrase-protected backup from the backend and
// opens it again with the passphrase the caller passes in.
//
// Failures the error answers recognise: code 3000 "key backup not found" (no
// backup stored, or no key of the usage for the owner), code 3001 "key not
// found" (a protected key missing from the team's or member's list), and a
// root cause "authentication failed" (wrong passphrase).
//
// `headers` is the session's header map (session::Session::Header()), sent
// with every backend call. `ctx` carries the request's log fields and may be
// nullptr. Implementations are shared by all request threads; reads and
// writes of the owner are synchronised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/client.h"
#include "crypto/keys.h"
#include "frame/context.h"
#include "frame/error.h"

namespace quork::keys {

// The administrator's three key pairs, each ring in the order identity
// signing, identity encryption, messaging encryption.
struct AdminKeys {
  crypto::KeyRing private_keyring;
  crypto::KeyRing public_keyring;
};

// The keys an export opens. The member's messaging key opens the member's
// messages and attachments; the administrator's identity signing key (the
// first key of the keyring the passphrase opens) signs the finished export.
// None of the administrator's other keys is in here.
struct MemberKeys {
  crypto::Key messaging;
  std::optional<crypto::Key> signing;  // nullopt when the keyring's first key is not an identity signing key
  std::string admin;                   // the owner: the user id the signing key belongs to
};

// The owner of the keys, read by every consumer.
class KeyOwner {
 public:
  virtual ~KeyOwner() = default;
  virtual std::string Owner() const = 0;
};

// What the session's endpoints need: the owner set at login and emptied at
// logout, and the key backup.
class SessionKeys : public virtual KeyOwner {
 public:
  // Sets the user id whose keys the service handles (at login).
  virtual void SetOwner(std::string user_id) = 0;
  // Empties the owner.
  virtual void EndSession(const Context* ctx) = 0;

  // Generates the three key pairs with the owner as their subject. Key
  // generation errors are returned unchanged.
  virtual Result<AdminKeys> CreateAdminKeys() = 0;

  // Protects `keyring` (exactly three keys, else "keyring is invalid" with no
  // backend call) with `passphrase` into an identity package whose user id is
  // the owner, and stores it at the backend, then marks the account's key
  // pair as generated. The first failure ends the operation.
  virtual Status BackupKeyring(const Context* ctx, const backend::HeaderMap& headers,
                               const crypto::KeyRing& keyring, std::string_view passphrase) = 0;

  // The stored backup text as it stands, nullopt when there is none, so that
  // a key backup whose attempts all fail can put it back with RestoreBackup.
  // A failed read (other than "none stored") is an error. Implementations
  // that cannot take a snapshot keep these defaults, which save and restore
  // nothing.
  virtual Result<std::optional<std::string>> SnapshotBackup(const Context* ctx, const backend::HeaderMap& headers) {
    (void)ctx, (void)headers;
    return std::optional<std::string>();
  }
  // Writes `saved` back as the stored backup; nullopt writes nothing.
  virtual Status RestoreBackup(const Context* ctx, const backend::HeaderMap& headers,
                               const std::optional<std::string>& saved) {
    (void)ctx, (void)headers, (void)saved;
    return {};
  }
};

// What the export needs: one call that walks the whole key chain, so that
// the administrator's keys stay inside the key service.
class MemberKeyOpener {
 public:
  virtual ~MemberKeyOpener() = default;
  // Opens the administrator's keyring with `passphrase` once (code 3000
  // without a backup or an identity encryption key of the owner,
  // "authentication failed" for a wrong passphrase), then the team's
  // protected identity encryption key with it, then the member's protected
  // messaging key with the team's. Errors as DecryptUserMessagingKey's. The
  // keyring's first key comes along as the signing key when it is the
  // owner's identity signing key.
  virtual Result<MemberKeys> OpenMemberKeys(const Context* ctx, const backend::HeaderMap& headers,
                                            std::string_view team_id, std::string_view user_id,
                                            std::string_view passphrase) = 0;
};

// What the teams service needs: the administrator's keyring and keys (team
// creation, key repair, data-key restoration protect new keys with them).
class AdminKeyring : public virtual KeyOwner {
 public:
  // The owner's private keyring from the stored backup. Fails with code 3000
  // when there is no backup and with "authentication failed" for a wrong
  // passphrase.
  virtual Result<crypto::KeyRing> GetKeyring(const Context* ctx, const backend::HeaderMap& headers,
                                             std::string_view passphrase) = 0;

  // The owner's private key of `usage` from the backup; code 3000 when the
  // backup holds none for the owner (so always after logout).
  virtual Result<crypto::Key> GetKey(const Context* ctx, const backend::HeaderMap& headers, std::string_view usage,
                                     std::string_view passphrase) = 0;

  // GetKey for "IdentityEncryption".
  virtual Result<crypto::Key> GetAdminIdentityEncryptionKey(const Context* ctx, const backend::HeaderMap& headers,
                                                            std::string_view passphrase) = 0;

  // Walks the key chain: the team's protected identity encryption key opened
  // with `admin_id_enc_key`, then the member's protected messaging key opened
  // with the team's key. Of several protected keys of one usage the last in
  // the backend's list is taken.
  virtual Result<crypto::Key> DecryptUserMessagingKey(const Context* ctx, const backend::HeaderMap& headers,
                                                      std::string_view team_id, std::string_view user_id,
                                                      const crypto::Key& admin_id_enc_key) = 0;
};

// The whole key service, as start-up builds it and hands its parts out.
class KeyServiceProvider : public SessionKeys, public AdminKeyring, public MemberKeyOpener {};

}  // namespace quork::keys
