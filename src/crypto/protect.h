// Protecting key records for recipients (Saltpack in base85 armour) and
// opening them (Saltpack or AES-GCM), plus the armour helpers that message
// bodies and attachment keys use.
//
// Armour = base85 of a binary Saltpack encryption message, nothing else (no
// header, footer or line breaks). Written as version 1 with a named sender and
// visible recipients; read in major versions 1 and 2.
//
// Stateless and thread-safe (a SharedSecretCache passed in is thread-safe).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/keys.h"
#include "crypto/saltpack.h"

namespace quork::crypto {

// A private "Saltpack" key text as a key pair. Fails with "unknown encoding"
// unless `encoding` is "base64", and with "Error during decoding private key"
// when the text is no Base64. The private key is the first 32 decoded bytes,
// zero-filled when fewer; the public key is derived from it.
Result<RawSecretKey> SaltpackSecretKeyRaw(std::string_view key_text, std::string_view encoding);

// The box public key of a public "Saltpack" Key record: the first 32 bytes of
// its Base64-decoded `key` (zero-filled when shorter; `encoding` is not
// consulted). Base64 errors are returned as they are.
Result<saltpack::PublicKey> SaltpackPublicKey(const Key& public_key);

// Seals `plaintext` as a version 1 Saltpack message from `sender` to
// `recipients` (in order) and returns its base85 armour.
Result<std::string> EncryptArmor85(ByteView plaintext, const RawSecretKey& sender,
                                   std::span<const saltpack::PublicKey> recipients);

// Base85-decodes `armor` (never fails) and opens it with `keyring`. The
// Saltpack decryptor's errors are returned with its own texts. `cache` is
// optional and not owned.
Result<saltpack::Opened> DecryptArmor85(std::string_view armor, const saltpack::Keyring& keyring,
                                        saltpack::SharedSecretCache* cache = nullptr);

// DecryptArmor85 with the keyring of one private "Saltpack" key (a member's
// messaging key when opening message bodies and attachment keys).
Result<saltpack::Opened> DecryptSaltpackArmor85(std::string_view armor, const Key& private_key,
                                                saltpack::SharedSecretCache* cache = nullptr);

// Encrypts the JSON of `key_to_protect` from `sender_key` (a private
// "Saltpack" key) to `recipient_keys` (public keys). The result copies the
// descriptive fields of `key_to_protect`, has Description "Protected" +
// its description, EncryptionProtocol the sender key's protocol,
// EncryptionEncoding "base85" and EncryptionKeyID the recipients' KeyIDs
// joined with ",". Fails with "no recipients" for an empty list.
Result<ProtectedKey> ProtectKeySaltpack(const Key& sender_key, std::span<const Key> recipient_keys,
                                        const Key& key_to_protect);

// Opens a protected key with `encryption_key`, chosen by that key's protocol:
// "Saltpack" (armour), "TavernixAESGCM" (Base64 of nonce || ciphertext ||
// tag), anything else fails with "Unsupported protocol". The plaintext must
// be the JSON of a Key record. Errors of every step are returned unchanged.
Result<Key> DecryptProtectedKey(const ProtectedKey& protected_key, const Key& encryption_key,
                                saltpack::SharedSecretCache* cache = nullptr);

// AES-GCM (16-, 24- or 32-byte key), data = 12-byte nonce || ciphertext ||
// 16-byte tag, no additional data. Fails with "cannot create cipher: ...",
// "data is smaller than nonce", "unable to open data: ...".
Result<Secret> AesGCMDecrypt(ByteView data, ByteView key);

}  // namespace quork::crypto
