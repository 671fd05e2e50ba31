// The identity package: the passphrase-protected keyring backup.
//
// Package text = Base64 of the JSON {"ipv","s","kr","uid"} (that order, each
// member left out when empty): ipv "1.0"; s = Base64 of the 64-byte salt;
// kr = Base64 of the sealed buffer of the keyring's JSON; uid = Base64 of the
// sealed buffer of the user id. Sealing key = PBKDF2-HMAC-SHA-512(passphrase,
// salt, 50,000 iterations, 64 bytes). Shared with the messenger's other
// clients, so every byte binds.
//
// Values; thread-safe for concurrent const use.
#pragma once

#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/keys.h"

namespace quork::crypto {

inline constexpr std::string_view kIdentityPackageVersion = "1.0";
inline constexpr int kIdentityPackageIterations = 50000;
inline constexpr size_t kIdentityPackageSaltSize = 64;
inline constexpr size_t kIdentityPackageKeySize = 64;

// The sealing key for `passphrase` and `salt` (one PBKDF2 run, ~35 ms).
Bytes IdentityPackageKey(std::string_view passphrase, ByteView salt);

struct IdentityPackage {
  std::string ipv;
  std::string s;
  std::string kr;
  std::string uid;

  // Sets kr from the keyring's JSON; errors of the sealed buffer are returned unchanged.
  Status SetKeyring(const KeyRing& keyring, ByteView sealing_key);
  // Sets uid from the user id's bytes.
  Status SetUserID(std::string_view user_id, ByteView sealing_key);
  // The package text.
  Result<std::string> Encode() const;
};

// A package with ipv "1.0" and s = Base64 of `salt`.
IdentityPackage IdentityPackageCreate(ByteView salt);

// Draws a 64-byte salt, derives the key and builds the whole package text.
Result<std::string> IdentityPackageSeal(const KeyRing& keyring, std::string_view user_id,
                                        std::string_view passphrase);

struct UnpackedIdentity {
  KeyRing keyring;
  std::string user_id;
};

// Reads a package: Base64 and JSON errors are returned unchanged; ipv other
// than "1.0" fails with "incorrect version"; a wrong passphrase fails with
// "authentication failed" (from the sealed buffer).
Result<UnpackedIdentity> IdentityPackageUnpack(std::string_view package_text, std::string_view passphrase);

namespace testing_only {
// IdentityPackageUnpack with another PBKDF2 iteration count, so that the
// fuzz target can try many packages a second. Packages of the format always
// use kIdentityPackageIterations; nothing but tests calls this.
Result<UnpackedIdentity> IdentityPackageUnpack(std::string_view package_text, std::string_view passphrase,
                                               int iterations);
// The sealing key with that iteration count.
Bytes IdentityPackageKey(std::string_view passphrase, ByteView salt, int iterations);
}  // namespace testing_only

}  // namespace quork::crypto
