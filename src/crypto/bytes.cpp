#include "crypto/bytes.h"

#include <sodium.h>

namespace quork::crypto {

std::string Base64Encode(ByteView bytes) {
  if (bytes.empty()) return {};
  const size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating zero
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  size_t size = 0;
  const char* end = nullptr;
  // Line breaks are skipped like the other clients' decoders do; everything else must be exact.
  const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &size, &end,
                                   sodium_base64_VARIANT_ORIGINAL);
  const size_t consumed = end != nullptr ? static_cast<size_t>(end - text.data()) : 0;
  if (rc != 0 || consumed != text.size()) {
    return Errorf("illegal base64 data at input byte {}", consumed);
  }
  out.resize(size);
  return out;
}

std::string HexEncode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Errorf("encoding/hex: odd length hex string");
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = value(text[2 * i]);
    const int lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return Errorf("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(text[hi < 0 ? 2 * i : 2 * i + 1]));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void Wipe(Bytes& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void Wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

}  // namespace quork::crypto
