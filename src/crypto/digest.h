// Hashes, HMAC and PBKDF2 (OpenSSL EVP). Stateless and thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace quork::crypto {

enum class HashFunction { kSha256, kSha512 };

std::array<uint8_t, 32> Sha256(ByteView data);
std::array<uint8_t, 64> Sha512(ByteView data);

// HMAC-SHA-256 of `message` keyed with `secret` (32 bytes). On an internal
// failure logs "Error computing MAC: <err>" at error level and returns it.
Result<Bytes> GetHmac256Byte(ByteView message, ByteView secret);
// The same on texts; returns the Base64 text of the HMAC.
Result<std::string> GetHmac256(std::string_view message, std::string_view secret);

// PBKDF2 (RFC 8018) with HMAC over `hash`, the passphrase's bytes and `salt`.
Bytes GetPBKDF2AesKey(std::string_view passphrase, ByteView salt, int iterations, size_t key_length,
                      HashFunction hash);

}  // namespace quork::crypto
