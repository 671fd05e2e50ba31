// The Saltpack encryption format (binary form), on libsodium and msgpack-cxx.
//
// Seal writes major version 1 (minor 0) with a named sender and visible
// recipients in the caller's order; a version 2 writer exists for interop
// tests. Open reads major versions 1 and 2, named or anonymous senders,
// visible or anonymous recipients, and returns the plaintext only after the
// final packet has passed every check (nothing on any error).
//
// Text forms (this service uses base85) are a separate layer: see armor.h.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crypto/bytes.h"
#include "frame/secret.h"

namespace quork::crypto::saltpack {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kChunkSize = 1 << 20;  // plaintext bytes per payload packet

using PublicKey = std::array<uint8_t, kKeySize>;
using SecretKeyBytes = std::array<uint8_t, kKeySize>;

// A Curve25519 (X25519) box key pair: the private scalar and its public point.
struct SecretKey {
  SecretKeyBytes private_key{};
  PublicKey public_key{};

  // The pair for `private_key`: public = X25519(private, base point).
  static SecretKey FromPrivate(const SecretKeyBytes& private_key);

  // Every copy zeroes its private half when it goes.
  ~SecretKey() { ScrubMemory(private_key.data(), private_key.size()); }
};

// The private keys a decryption may use (no signing keys). Public halves are
// derived once, when a key is added. A plain value; const use is thread-safe.
class Keyring {
 public:
  Keyring() = default;
  explicit Keyring(std::vector<SecretKey> keys) : keys_(std::move(keys)) {}
  void Add(const SecretKey& key) { keys_.push_back(key); }
  const std::vector<SecretKey>& keys() const { return keys_; }
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<SecretKey> keys_;
};

// Remembers crypto_box_beforenm(sender public key, recipient private key) per
// (sender, recipient) pair, which saves one X25519 per opened message from a
// sender seen before. Meant to live as long as one batch of work (an export);
// bounded (it forgets everything when full). Thread-safe.
class SharedSecretCache {
 public:
  explicit SharedSecretCache(size_t max_entries = 4096) : max_entries_(max_entries) {}
  SharedSecretCache(const SharedSecretCache&) = delete;
  SharedSecretCache& operator=(const SharedSecretCache&) = delete;

  // Writes the precomputed box key for (sender public, recipient secret) to
  // `out`; fails only when the sender's key is a low-order point.
  Status Get(const PublicKey& sender, const SecretKey& recipient, std::array<uint8_t, 32>& out);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  size_t max_entries_;
  std::map<std::pair<PublicKey, PublicKey>, Wiped<std::array<uint8_t, 32>>> entries_;  // guarded by mu_
};

// What the decryptor learned about a message besides its plaintext.
struct MessageInfo {
  int major_version = 0;
  PublicKey sender{};             // the sender's long-term public key
  bool anonymous_sender = false;  // sender equals the ephemeral key
  PublicKey receiver{};           // public half of the keyring key that opened it
  size_t receiver_index = 0;      // index of the opening pair in the recipients list
};

struct Opened {
  MessageInfo info;
  Bytes plaintext;
};

// Test-only controls of Seal. Production callers pass nothing: every message
// then gets a fresh ephemeral key pair and payload key from the secure random
// source.
struct SealOptions {
  int major_version = 1;                         // 1, or 2 for interop tests
  std::optional<SecretKeyBytes> ephemeral_secret;  // injected ephemeral private key
  std::optional<std::array<uint8_t, 32>> payload_key;
  bool hide_recipients = false;  // nil in place of every recipient key
};

// Seals `plaintext` from `sender` to `recipients` (in this order, duplicates
// written as given). Fails with "no recipients" for an empty list,
// "unsupported version" for a major version other than 1 or 2, and
// "invalid recipient public key" for a low-order point.
Result<Bytes> Seal(ByteView plaintext, const SecretKey& sender, std::span<const PublicKey> recipients,
                   const SealOptions& options = {});

// Opens a message with the first keyring key it is addressed to. `cache`
// (optional, not owned) speeds up repeated senders. Errors carry the
// decryptor's own texts, e.g. "unsupported version", "not addressed to this
// key", "truncated: no final packet", "data after final packet",
// "authenticator mismatch".
Result<Opened> Open(ByteView message, const Keyring& keyring, SharedSecretCache* cache = nullptr);

}  // namespace quork::crypto::saltpack
