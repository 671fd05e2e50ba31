// OpenSSH signatures ("SSHSIG", as `ssh-keygen -Y sign` writes them) made and
// checked with Ed25519 keys (libsodium), and the `allowed_signers` line that
// lets `ssh-keygen -Y verify` check them without this project's programs.
//
// What Ed25519 signs is not the message but "SSHSIG", the namespace, an
// empty reserved field, "sha512" and the SHA-512 of the message, each but
// the first as an SSH string (big-endian uint32 length, then the bytes). The
// armoured signature is the Base64 of the signature blob between
// "-----BEGIN SSH SIGNATURE-----" and "-----END SSH SIGNATURE-----", in
// lines of 70 characters, each line ending in a line feed.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "frame/error.h"

namespace quork::crypto::sshsig {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSecretKeySize = 64;  // seed, then the public key
// An armoured signature longer than this is no Ed25519 signature.
inline constexpr size_t kMaxArmouredSize = 4096;

// The SSH public key blob: string "ssh-ed25519", string <32 bytes>.
Bytes PublicKeyBlob(ByteView public_key);

// "ssh-ed25519 <Base64 of the blob>".
std::string PublicKeyText(ByteView public_key);

// `principal namespaces="<ns>" ssh-ed25519 <Base64>`, a line of an
// allowed_signers file (no line feed). The principal must hold no blank,
// quote or line break (user ids do not); such a principal fails.
Result<std::string> AllowedSignersLine(std::string_view principal, std::string_view ns, ByteView public_key);

// The public key of an allowed_signers line's "ssh-ed25519 <Base64>" part
// (the principal and options before it are skipped). Fails when the line
// holds no Ed25519 key.
Result<Bytes> PublicKeyFromAllowedSigners(std::string_view line);

// The armoured signature of `message` in namespace `ns` by `secret_key`:
// 64 bytes, the 32-byte seed then the public key (libsodium's form, which is
// also how this system's Ed25519 private keys decode). Only the seed is
// used; the public key is derived from it. Fails for a key of another size
// or an empty namespace.
Result<std::string> Sign(ByteView secret_key, std::string_view ns, std::string_view message);

// Checks an armoured signature of `message` in namespace `ns` and returns
// the signer's 32-byte public key. Fails, naming why, when the armour or
// the blob is malformed, the key is not Ed25519, the namespace differs, the
// hash is neither "sha512" nor "sha256", or the signature does not verify.
Result<Bytes> Verify(std::string_view armoured, std::string_view ns, std::string_view message);

// "SHA256:<unpadded Base64 of the SHA-256 of the blob>", as ssh-keygen
// prints a key's fingerprint.
std::string Fingerprint(ByteView public_key);

}  // namespace quork::crypto::sshsig
