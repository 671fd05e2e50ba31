#include "crypto/bytes.h"

#include <array>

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

namespace {

// The value of each Base64 character, 0xFF for every other byte.
constexpr std::array<uint8_t, 256> kBase64Values = [] {
  std::array<uint8_t, 256> values{};
  values.fill(0xFF);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return values;
}();

}  // namespace

Result<Bytes> Base64DecodePublic(std::string_view text) {
  // The usual text: whole groups of four characters, at most two "=" at the
  // very end, no bits left over in the last group. Anything else (line
  // breaks, a fault) goes to Base64Decode, which settles it the same way as
  // for every other text.
  const size_t size = text.size();
  if (size % 4 != 0) return Base64Decode(text);
  if (size == 0) return Bytes{};
  const size_t padding = text[size - 1] != '=' ? 0 : text[size - 2] != '=' ? 1 : 2;
  Bytes out(size / 4 * 3 - padding);
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* o = out.data();
  uint32_t seen = 0;  // every value or-ed together: 0xFF marks a byte outside the alphabet
  const size_t whole = size / 4 - (padding != 0 ? 1 : 0);
  for (size_t g = 0; g < whole; ++g, in += 4, o += 3) {
    const uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]],
                   d = kBase64Values[in[3]];
    seen |= a | b | c | d;
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (padding != 0) {
    const uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]];
    const uint32_t c = padding == 1 ? kBase64Values[in[2]] : 0;
    seen |= a | b | c;
    const uint32_t v = a << 18 | b << 12 | c << 6;
    // Bits below the last whole byte must be zero.
    if ((v & (padding == 1 ? 0xFFu : 0xFFFFu)) != 0) return Base64Decode(text);
    o[0] = static_cast<uint8_t>(v >> 16);
    if (padding == 1) o[1] = static_cast<uint8_t>(v >> 8);
  }
  if ((seen & 0xC0) != 0) return Base64Decode(text);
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

}  // namespace quork::crypto
