// Key records, their JSON form, the three key generators and the keyring.
//
// The JSON form is shared with the messenger's other clients (keyring backups
// and protected keys written here are read there, and the other way round):
// members named exactly as the fields below (KeyID, Encoding, ...), in field
// order, every member always written; times as RFC 3339 in UTC with "Z",
// trailing fraction zeros dropped; the zero time 0001-01-01T00:00:00Z.
//
// Records are plain values; every function here is thread-safe. The key
// material of a Key is a Secret: every copy of a Key holds its own and wipes
// it when it goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/bytes.h"
#include "crypto/saltpack.h"
#include "frame/error.h"
#include "frame/secret.h"
#include "frame/time.h"

namespace quork::crypto {

// Kinds: plain texts compared exactly (case-sensitive).
inline constexpr std::string_view kUsageIdentitySigning = "IdentitySigning";
inline constexpr std::string_view kUsageIdentityEncryption = "IdentityEncryption";
inline constexpr std::string_view kUsageMessagingEncryption = "MessagingEncryption";
inline constexpr std::string_view kProtocolSaltpack = "Saltpack";
inline constexpr std::string_view kProtocolEd25519 = "TavernixEd25519";
inline constexpr std::string_view kProtocolAesGcm = "TavernixAESGCM";
inline constexpr std::string_view kEncodingBase64 = "base64";
inline constexpr std::string_view kEncodingBase85 = "base85";

// A Curve25519 private scalar and its public point.
using RawSecretKey = saltpack::SecretKey;

// One key half. JSON members: KeyID, Encoding, Description, Subject,
// Fingerprint, Protocol, Usage, CreatedAt, ExpiresAt, Key.
struct Key {
  std::string key_id;       // Base64 of SHA-256 of the raw public key, 44 characters
  std::string encoding;     // of `key`: "base64" or "base85"
  std::string description;  // fixed label per kind of key half
  std::string subject;      // user id, team id, or empty
  std::string fingerprint;  // carried through unchanged
  std::string protocol;
  std::string usage;
  Time created_at;  // UTC
  Time expires_at;  // zero time when unset
  Secret key;       // key material, encoded per `encoding`

  Key() = default;
  // A copy clones the key material into a Secret of its own.
  Key(const Key& other);
  Key& operator=(const Key& other);
  Key(Key&&) = default;
  Key& operator=(Key&&) = default;
  ~Key() = default;

  // Checks, first failure wins: "key must not be empty", "key id must not be
  // empty", "cannot use [<usage>] inside [<protocol>] protocol",
  // "unsupported protocol[<protocol>]". The encoding is not checked.
  Status Validate() const;
  // Equal in Key, KeyID, Encoding, Description, Subject, Fingerprint,
  // Protocol and Usage (times are not compared).
  bool Equals(const Key& other) const;
  // The decoded bytes of `key`: Base64 errors are returned as they are; an
  // encoding other than "base64" fails with "unsupported encoding[<enc>]".
  Result<Secret> GetRawKey() const;
  // A decryption keyring holding this one private "Saltpack" key (see
  // SaltpackSecretKeyRaw for its errors).
  Result<saltpack::Keyring> SaltpackKeyring() const;
};

// A key whose `key` holds the encrypted JSON of a whole Key record. JSON
// members: the ten of Key, then EncryptionProtocol, EncryptionEncoding,
// EncryptionKeyID, Status, ProtectedKeyID.
struct ProtectedKey {
  std::string key_id;
  std::string encoding;
  std::string description;
  std::string subject;
  std::string fingerprint;
  std::string protocol;
  std::string usage;
  Time created_at;
  Time expires_at;
  std::string key;                  // armour (Saltpack) or Base64 (AES-GCM)
  std::string encryption_protocol;  // "Saltpack" or "TavernixAESGCM"
  std::string encryption_encoding;  // "base85" for Saltpack protection
  std::string encryption_key_id;    // ids of the opening keys, joined with ","
  std::string status;
  std::string protected_key_id;

  // The Key checks on the same fields, then "unsupported encryption
  // protocol[<p>]", "unsupported encryption encoding[<e>]", "encryption key
  // id must not be empty".
  Status Validate() const;
};

// "key is nil" for nullptr, else key->Validate().
Status ValidateKey(const Key* key);
Status ValidateProtectedKey(const ProtectedKey* key);
// False when either is nullptr, else a->Equals(*b).
bool KeysEqual(const Key* a, const Key* b);

// An ordered list of key copies. JSON: {"Keys":[...]}, member left out when
// the list is empty.
struct KeyRing {
  std::vector<Key> keys;

  // A copy of the first key with exactly this usage and subject (an empty
  // subject matches only an empty one), or ErrNotFound().
  Result<Key> GetKey(std::string_view usage, std::string_view subject) const;
  // True when any key has this usage.
  bool HasKey(std::string_view usage) const;
  // Appends a copy unless a key of the same usage is there: then succeeds
  // without change when it Equals the stored one, else fails with
  // records::KeyAlreadyExistsError() (1000/1024).
  Status AddKey(const Key& key);
  // Overwrites every key of the same usage with each key of `identity_keys`,
  // in order. Fails with "no keys in the new keyring" when it is empty,
  // "messaging key cannot be rotated" for a messaging key, or the key's
  // Validate error; replacements made before a failure stay. Usages this
  // keyring lacks are not added.
  Status ReplaceIdentityKeys(const KeyRing& identity_keys);
};

// A generated pair, private half first.
struct KeyPair {
  Key private_key;
  Key public_key;
};

// Both halves carry `created_at` (shown in UTC); without it, the machine's
// clock now (the service passes its environment's).
// Ed25519: private Key = 32-byte seed || 32-byte public key; public Key = 32 bytes.
Result<KeyPair> CreateIdentitySigningKey(std::string_view subject, Time created_at);
Result<KeyPair> CreateIdentitySigningKey(std::string_view subject);
// Curve25519 box pairs (32-byte private and public keys), protocol "Saltpack".
Result<KeyPair> CreateIdentityEncryptionKey(std::string_view subject, Time created_at);
Result<KeyPair> CreateIdentityEncryptionKey(std::string_view subject);
Result<KeyPair> CreateMessagingEncryptionKey(std::string_view subject, Time created_at);
Result<KeyPair> CreateMessagingEncryptionKey(std::string_view subject);

// Base64 of SHA-256 of the raw public key.
std::string KeyIDFor(ByteView raw_public_key);

// JSON form. The encoders never fail (invalid UTF-8 is replaced by U+FFFD).
// The decoders accept members by exact name, else case-insensitively; absent
// members and null keep their zero value; unknown members are ignored; a
// member of the wrong type or a bad time fails.
nlohmann::ordered_json ToJson(const Key& key);
nlohmann::ordered_json ToJson(const ProtectedKey& key);
nlohmann::ordered_json ToJson(const KeyRing& ring);
std::string EncodeJson(const Key& key);
std::string EncodeJson(const ProtectedKey& key);
std::string EncodeJson(const KeyRing& ring);
Result<Key> DecodeKeyJson(std::string_view text);
Result<ProtectedKey> DecodeProtectedKeyJson(std::string_view text);
Result<KeyRing> DecodeKeyRingJson(std::string_view text);
Result<Key> KeyFromJson(const nlohmann::json& value);
Result<ProtectedKey> ProtectedKeyFromJson(const nlohmann::json& value);
Result<KeyRing> KeyRingFromJson(const nlohmann::json& value);

}  // namespace quork::crypto
