// Byte buffers and the text encodings of binary data used across the key
// formats: standard Base64 (padded) and lower-case hexadecimal.
//
// All functions are stateless and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace quork::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Views and copies between text and bytes (no transformation).
inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string ToString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Standard alphabet, with padding.
std::string Base64Encode(ByteView bytes);
// Decodes standard padded Base64. Line breaks (CR, LF) are skipped; anything
// else that is not Base64, or a missing or wrong padding, fails with
// "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);
// The same result and the same errors as Base64Decode, several times faster,
// but through table look-ups whose timing depends on the text: only for texts
// that are not secret (ciphertext armour, message control blocks).
Result<Bytes> Base64DecodePublic(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(ByteView bytes);
// Accepts either letter case; fails on an odd length or a non-hex character.
Result<Bytes> HexDecode(std::string_view text);

}  // namespace quork::crypto
