/*
 * Builds attachment downloads that look like an uploaded file: IV, ciphertext, tag.
 * SealedGenerator returns a factory whose streams encrypt and authenticate generated plaintext
 * piece by piece as the reader calls Next. PreparedContent drains one such stream into a shared
 * string, and its factory hands out readers over that string. Both kinds of stream keep their own
 * read position, and a return of 0 from Next marks the end.
 */
#include "content.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/digest.h"

namespace quork::sim {

namespace {

constexpr size_t kPiece = 64 * 1024;  // plaintext per step, a multiple of the ChaCha20 block

// Refill replaces pending_ and Next hands it out, with taken_ marking how far the reader has got.
// The first 32 bytes of the key drive AES and the next 32 the HMAC, so a key shorter than 64 bytes
// would be read past its end.
class SealedStream : public ContentStream {
 public:
  SealedStream(const crypto::Bytes& key, const crypto::Bytes& iv, std::string seed, uint64_t size)
      : seed_(std::move(seed)), size_(size) {
    cipher_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(cipher_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    mac_impl_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = EVP_MAC_CTX_new(mac_impl_);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    EVP_MAC_init(mac_, key.data() + 32, 32, params);
    // The tag covers the IV, so it enters the MAC before any ciphertext; pending_ starts with it
    // so that it is also the first output.
    EVP_MAC_update(mac_, iv.data(), iv.size());
    pending_.assign(iv.begin(), iv.end());
    plain_.resize(kPiece);
  }
  ~SealedStream() override {
    EVP_CIPHER_CTX_free(cipher_);
    EVP_MAC_CTX_free(mac_);
    EVP_MAC_free(mac_impl_);
  }

  size_t Next(char* out, size_t max) override {
    while (pending_.size() == taken_ && !done_) Refill();
    size_t n = std::min(max, pending_.size() - taken_);
    std::memcpy(out, pending_.data() + taken_, n);
    taken_ += n;
    return n;
  }

 private:
  // A full piece is a multiple of 16, so only the last one can leave bytes inside the cipher. If
  // that piece is under 16 bytes, the update yields nothing and pending_ stays empty, which is why
  // Next loops instead of refilling once.
  void Refill() {
    pending_.clear();
    taken_ = 0;
    if (made_ < size_) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - made_));
      GeneratedPlaintext(seed_, made_, plain_.data(), n);
      made_ += n;
      pending_.resize(n + 16);
      int len = 0;
      EVP_EncryptUpdate(cipher_, pending_.data(), &len, plain_.data(), static_cast<int>(n));
      pending_.resize(static_cast<size_t>(len));
      EVP_MAC_update(mac_, pending_.data(), pending_.size());
      return;
    }
    pending_.resize(16 + 32);
    int len = 0;
    EVP_EncryptFinal_ex(cipher_, pending_.data(), &len);  // the padding block
    // The padding block must enter the MAC before the tag is taken.
    EVP_MAC_update(mac_, pending_.data(), static_cast<size_t>(len));
    size_t tag_len = 0;
    EVP_MAC_final(mac_, pending_.data() + len, &tag_len, 32);
    pending_.resize(static_cast<size_t>(len) + tag_len);
    done_ = true;
  }

  std::string seed_;
  uint64_t size_;
  uint64_t made_ = 0;
  bool done_ = false;
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC* mac_impl_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  crypto::Bytes plain_;
  crypto::Bytes pending_;
  size_t taken_ = 0;
};

// Serves bytes kept in memory, shared by every download of the share.
class MemoryStream : public ContentStream {
 public:
  explicit MemoryStream(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  size_t Next(char* out, size_t max) override {
    std::string_view next = Take(max);
    std::memcpy(out, next.data(), next.size());
    return next.size();
  }
  std::optional<std::string_view> NextInPlace(size_t max) override { return Take(max); }

 private:
  // pos_ advances by what was really returned, so it stops at the end and further calls give an
  // empty view. Views point into bytes_ and need its string alive.
  std::string_view Take(size_t max) {
    std::string_view next = std::string_view(*bytes_).substr(pos_, max);
    pos_ += next.size();
    return next;
  }
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
};

}  // namespace

void GeneratedPlaintext(std::string_view seed, uint64_t offset, uint8_t* out, size_t n) {
  std::string material = "quork-sim-content:" + std::string(seed);
  std::array<uint8_t, 32> key = crypto::Sha256(crypto::AsBytes(material));
  uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  uint64_t block = offset / 64;
  size_t skip = static_cast<size_t>(offset % 64);
  // XOR over zeros leaves the bare key stream.
  std::memset(out, 0, n);
  if (skip == 0) {
    crypto_stream_chacha20_ietf_xor_ic(out, out, n, nonce, static_cast<uint32_t>(block), key.data());
    return;
  }
  // The cipher can only start on a 64-byte block, so the leading bytes are made and dropped:
  // offset 100 gives block 1 and skip 36.
  std::vector<uint8_t> tmp(n + skip, 0);
  crypto_stream_chacha20_ietf_xor_ic(tmp.data(), tmp.data(), tmp.size(), nonce, static_cast<uint32_t>(block),
                                     key.data());
  std::memcpy(out, tmp.data() + skip, n);
}

// Padding always adds 1 to 16 bytes: 100 and 96 plaintext bytes both give 16 + 112 + 32 = 160, and
// 0 gives 64.
uint64_t SealedSize(uint64_t plaintext_size) { return 16 + (plaintext_size / 16 + 1) * 16 + 32; }

ContentFactory SealedGenerator(crypto::Bytes key, crypto::Bytes iv, std::string seed, uint64_t plaintext_size) {
  return [key = std::move(key), iv = std::move(iv), seed = std::move(seed), plaintext_size] {
    return std::make_unique<SealedStream>(key, iv, seed, plaintext_size);
  };
}

ContentFactory PreparedContent(const ContentFactory& generator) {
  auto bytes = std::make_shared<std::string>();
  std::unique_ptr<ContentStream> source = generator();
  std::vector<char> piece(1 << 20);
  while (size_t n = source->Next(piece.data(), piece.size())) bytes->append(piece.data(), n);
  std::shared_ptr<const std::string> kept = std::move(bytes);
  return [kept] { return std::make_unique<MemoryStream>(kept); };
}

}  // namespace quork::sim
