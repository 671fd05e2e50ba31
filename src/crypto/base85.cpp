/*
 * Converts between bytes and base85 text through a 32-bit value per group, using one alphabet for
 * encoding and a reverse table built from it at compile time for decoding.
 */
#include "crypto/base85.h"

#include <array>
#include <cstdint>

namespace quork::crypto {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%,()*+-;[=]?@^_`{|}~";
static_assert(kAlphabet.size() == 85);

constexpr std::array<uint8_t, 256> MakeDigits() {
  std::array<uint8_t, 256> digits{};  // characters outside the alphabet count as 0
  for (size_t i = 0; i < kAlphabet.size(); ++i) digits[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return digits;
}
constexpr std::array<uint8_t, 256> kDigits = MakeDigits();

}  // namespace

std::string Base85Encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 3) / 4 * 5);
  for (size_t pos = 0; pos < bytes.size(); pos += 4) {
    const size_t n = std::min<size_t>(4, bytes.size() - pos);
    uint32_t value = 0;
    // Missing bytes count as zero: "a" becomes 0x61000000, whose first two digits, 31 and 14, give
    // "VE".
    for (size_t i = 0; i < 4; ++i) value = value << 8 | (i < n ? bytes[pos + i] : 0);
    char group[5];
    for (int i = 4; i >= 0; --i) {
      group[i] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(group, n + 1);
  }
  return out;
}

Bytes Base85Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 5 * 4 + 4);
  uint32_t value = 0;
  size_t count = 0;
  for (char c : text) {
    value = value * 85 + kDigits[static_cast<uint8_t>(c)];  // wraps modulo 2^32 by design
    if (++count == 5) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
      value = 0;
      count = 0;
    }
  }
  if (count > 0) {
    // The encoder cut off low digits, which rounds the value down; filling with 84 makes up for
    // it. "VE" gives 1627431249, top byte 0x61, whereas zeros would give 0x60.
    for (size_t i = count; i < 5; ++i) value = value * 85 + 84;
    for (size_t i = 0; i + 1 < count; ++i) out.push_back(static_cast<uint8_t>(value >> (24 - 8 * i)));
  }
  return out;
}

}  // namespace quork::crypto
