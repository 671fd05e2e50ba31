// NaCl box (Curve25519, XSalsa20, Poly1305) as the UI channel uses it, and
// the hexadecimal text that carries keys and bodies.
//
// A sealed message is nonce (24 random bytes, fresh for every message)
// followed by the box output (16-byte authenticator, then ciphertext as long
// as the plaintext). Both directions use one key pair: the service's secret
// key with the UI's public key, and the UI's secret key with the service's
// public key.
//
// All functions are thread-safe. Byte strings are carried in std::string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork::channel {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kBoxOverhead = 16;

using KeyBytes = std::array<uint8_t, kKeySize>;

// A Curve25519 key pair. The secret half is wiped when the value goes away;
// it never leaves the process.
struct BoxKey {
  KeyBytes pk{};
  KeyBytes sk{};
  BoxKey() = default;
  BoxKey(const BoxKey&) = default;
  BoxKey& operator=(const BoxKey&) = default;
  ~BoxKey();
};

// The public key of the other end.
struct RecipientKey {
  KeyBytes pk{};
  friend bool operator==(const RecipientKey&, const RecipientKey&) = default;
};

// The precomputed shared key of one (public key, secret key) pair
// (crypto_box_beforenm): sealing and opening with it skips the X25519
// multiplication. Wiped when the value goes away.
class SharedKey {
 public:
  // Fails for a public key of low order (the shared secret would be known to anyone).
  static Result<SharedKey> Derive(const KeyBytes& their_public, const KeyBytes& my_secret);
  SharedKey(const SharedKey&) = default;
  SharedKey& operator=(const SharedKey&) = default;
  ~SharedKey();
  const uint8_t* data() const { return key_.data(); }

 private:
  SharedKey() = default;
  std::array<uint8_t, 32> key_{};
};

// A new key pair from the system's secure random source.
// Failure: the crypto library cannot be initialised.
Result<BoxKey> CreateKey();
// The lower-case hexadecimal text of the public key (64 characters).
std::string GetPublicKeyString(const BoxKey& key);
// Decodes the UI's public key from 64 hexadecimal digits (either case).
// Failure "cannot decode secret: ..." for text that is not hexadecimal or not
// exactly 32 bytes long.
Result<RecipientKey> NewRecipientKeyFromSecret(std::string_view secret);

// nonce || box of `plaintext`, sealed for `recipient_public` by `sender_secret`.
Result<std::string> Encrypt(std::string_view plaintext, const KeyBytes& recipient_public, const KeyBytes& sender_secret);
// Opens nonce || box. Failure "cannot decrypt message" (too short, or the box
// does not open with these keys).
Result<std::string> Decrypt(std::string_view ciphertext, const KeyBytes& sender_public,
                            const KeyBytes& recipient_secret);
// The same two with a precomputed shared key; identical output format.
Result<std::string> Encrypt(std::string_view plaintext, const SharedKey& shared);
Result<std::string> Decrypt(std::string_view ciphertext, const SharedKey& shared);

// Lower-case hexadecimal text of `bytes`.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(const KeyBytes& bytes);
// Decodes hexadecimal text (either case). Failure for an odd length or a
// character that is no hexadecimal digit.
Result<std::string> HexDecode(std::string_view text);

}  // namespace quork::channel
