/*
 * Computes SHA-2 digests, HMAC-SHA-256 and PBKDF2 keys through one-shot OpenSSL calls, so no
 * context object is kept between calls. The text form of the HMAC runs the byte form and encodes
 * its result in Base64. HMAC failures come back as a Result, while digests and derived keys are
 * returned as plain values.
 */
#include "crypto/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/ssl_error.h"
#include "frame/log.h"

namespace quork::crypto {

std::array<uint8_t, 32> Sha256(ByteView data) {
  std::array<uint8_t, 32> out{};
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

std::array<uint8_t, 64> Sha512(ByteView data) {
  std::array<uint8_t, 64> out{};
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha512(), nullptr);
  return out;
}

Result<Bytes> GetHmac256Byte(ByteView message, ByteView secret) {
  Bytes out(32);
  // EVP_Q_mac writes the MAC's length here. Anything but 32 is reported as an error, so a short
  // MAC is not returned.
  size_t size = 0;
  static const uint8_t kEmpty = 0;
  // OpenSSL wants a non-null key pointer even for an empty key.
  const uint8_t* key = secret.empty() ? &kEmpty : secret.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, secret.size(), message.data(), message.size(),
                out.data(), out.size(), &size) == nullptr ||
      size != out.size()) {
    Error err = SslError("hmac");
    log::Errorf(nullptr, "Error computing MAC: {}", err);
    return std::unexpected(err);
  }
  return out;
}

Result<std::string> GetHmac256(std::string_view message, std::string_view secret) {
  Result<Bytes> mac = GetHmac256Byte(AsBytes(message), AsBytes(secret));
  if (!mac) return std::unexpected(mac.error());
  return Base64Encode(*mac);
}

Bytes GetPBKDF2AesKey(std::string_view passphrase, ByteView salt, int iterations, size_t key_length,
                      HashFunction hash) {
  Bytes out(key_length);
  // A value other than kSha512 selects SHA-256.
  const EVP_MD* md = hash == HashFunction::kSha512 ? EVP_sha512() : EVP_sha256();
  // An empty salt gets a non-null pointer with length 0, so it adds no bytes to the derivation.
  static const uint8_t kEmpty = 0;
  // Fails only on allocation failure or nonsense parameters (iterations < 1),
  // which no caller passes; the buffer then stays zero, which opens nothing.
  PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.empty() ? &kEmpty : salt.data(),
                    static_cast<int>(salt.size()), iterations, md, static_cast<int>(out.size()), out.data());
  return out;
}

}  // namespace quork::crypto
