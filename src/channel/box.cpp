#include "channel/box.h"

#include <sodium.h>

#include <algorithm>

#include "frame/secret.h"

namespace quork::channel {
namespace {

static_assert(crypto_box_PUBLICKEYBYTES == kKeySize && crypto_box_SECRETKEYBYTES == kKeySize);
static_assert(crypto_box_NONCEBYTES == kNonceSize && crypto_box_MACBYTES == kBoxOverhead);
static_assert(crypto_box_BEFORENMBYTES == 32);

Status InitSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) return std::unexpected(Error("cannot initialise libsodium"));
  return {};
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

const Error& ErrCannotDecrypt() {
  static const Error err("cannot decrypt message");
  return err;
}

// Lays out nonce || box and lets `seal` fill the box part.
template <typename SealFn>
Result<std::string> SealWithFreshNonce(std::string_view plaintext, SealFn seal) {
  if (auto ok = InitSodium(); !ok) return std::unexpected(ok.error().Wrap("cannot create random nonce"));
  std::string out(kNonceSize + kBoxOverhead + plaintext.size(), '\0');
  randombytes_buf(out.data(), kNonceSize);
  if (seal(Bytes(out) + kNonceSize, Bytes(plaintext), plaintext.size(), Bytes(out)) != 0) {
    return std::unexpected(Error("cannot encrypt message"));
  }
  return out;
}

template <typename OpenFn>
Result<std::string> OpenNonceAndBox(std::string_view ciphertext, OpenFn open) {
  if (auto ok = InitSodium(); !ok) return std::unexpected(ok.error());
  if (ciphertext.size() < kNonceSize + kBoxOverhead) return std::unexpected(ErrCannotDecrypt());
  const uint8_t* nonce = Bytes(ciphertext);
  std::string_view box = ciphertext.substr(kNonceSize);
  std::string plain(box.size() - kBoxOverhead, '\0');
  if (open(Bytes(plain), Bytes(box), box.size(), nonce) != 0) return std::unexpected(ErrCannotDecrypt());
  return plain;
}

}  // namespace

BoxKey::~BoxKey() { ScrubMemory(sk.data(), sk.size()); }

SharedKey::~SharedKey() { ScrubMemory(key_.data(), key_.size()); }

Result<SharedKey> SharedKey::Derive(const KeyBytes& their_public, const KeyBytes& my_secret) {
  if (auto ok = InitSodium(); !ok) return std::unexpected(ok.error());
  SharedKey k;
  if (crypto_box_beforenm(k.key_.data(), their_public.data(), my_secret.data()) != 0) {
    return std::unexpected(Error("public key of low order"));
  }
  return k;
}

Result<BoxKey> CreateKey() {
  if (auto ok = InitSodium(); !ok) return std::unexpected(ok.error());
  BoxKey key;
  if (crypto_box_keypair(key.pk.data(), key.sk.data()) != 0) return std::unexpected(Error("cannot make key pair"));
  return key;
}

std::string GetPublicKeyString(const BoxKey& key) { return HexEncode(key.pk); }

Result<RecipientKey> NewRecipientKeyFromSecret(std::string_view secret) {
  auto raw = HexDecode(secret);
  if (!raw) return std::unexpected(raw.error().Wrap("cannot decode secret"));
  // A key of another length is no key of this UI: padding or cutting it would
  // register a key nobody holds and answer success for it.
  if (raw->size() != kKeySize) {
    return std::unexpected(
        Error(fmt::format("public key has {} bytes, want {}", raw->size(), kKeySize)).Wrap("cannot decode secret"));
  }
  RecipientKey key;
  std::copy(raw->begin(), raw->end(), key.pk.begin());
  return key;
}

Result<std::string> Encrypt(std::string_view plaintext, const KeyBytes& recipient_public,
                            const KeyBytes& sender_secret) {
  return SealWithFreshNonce(plaintext, [&](uint8_t* c, const uint8_t* m, size_t n, const uint8_t* nonce) {
    return crypto_box_easy(c, m, n, nonce, recipient_public.data(), sender_secret.data());
  });
}

Result<std::string> Decrypt(std::string_view ciphertext, const KeyBytes& sender_public,
                            const KeyBytes& recipient_secret) {
  return OpenNonceAndBox(ciphertext, [&](uint8_t* m, const uint8_t* c, size_t n, const uint8_t* nonce) {
    return crypto_box_open_easy(m, c, n, nonce, sender_public.data(), recipient_secret.data());
  });
}

Result<std::string> Encrypt(std::string_view plaintext, const SharedKey& shared) {
  return SealWithFreshNonce(plaintext, [&](uint8_t* c, const uint8_t* m, size_t n, const uint8_t* nonce) {
    return crypto_box_easy_afternm(c, m, n, nonce, shared.data());
  });
}

Result<std::string> Decrypt(std::string_view ciphertext, const SharedKey& shared) {
  return OpenNonceAndBox(ciphertext, [&](uint8_t* m, const uint8_t* c, size_t n, const uint8_t* nonce) {
    return crypto_box_open_easy_afternm(m, c, n, nonce, shared.data());
  });
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

std::string HexEncode(const KeyBytes& bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const size_t bad = hi < 0 ? i : i + 1;
      return Errorf("invalid hexadecimal byte {:#04x} at offset {}", static_cast<unsigned char>(text[bad]), bad);
    }
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) return Errorf("odd length hexadecimal text");
  return out;
}

}  // namespace quork::channel
