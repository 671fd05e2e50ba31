/*
 * Makes and checks armoured SSH signatures with Ed25519 keys, and converts public keys to and from
 * their OpenSSH text forms. Sign and Verify both build the signed bytes with SignedData from a
 * hash of the message, so a change to that layout breaks signatures already made. Verify takes the
 * public key from the signature itself and returns it: success proves that this key signed the
 * message, and the caller must still compare it with the key it expects. No state is kept between
 * calls.
 */
#include "crypto/sshsig.h"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "crypto/digest.h"
#include "frame/secret.h"

namespace quork::crypto::sshsig {
namespace {

// Written as six bare bytes without a length, both in the signed data and in the blob, which is
// why Verify reads it with Raw.
constexpr std::string_view kMagic = "SSHSIG";
constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----";
constexpr size_t kLineLength = 70;
constexpr uint32_t kVersion = 1;

// Most significant byte first: 11, the length of kKeyType, becomes 00 00 00 0b.
void PutUint32(Bytes& out, uint32_t n) {
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
}

// The length field has 32 bits, so the bytes must be shorter than 4 GiB.
void PutString(Bytes& out, ByteView bytes) {
  PutUint32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void PutString(Bytes& out, std::string_view text) { PutString(out, AsBytes(text)); }

// Reads the SSH wire form from a bounded buffer.
class Reader {
 public:
  // Holds a view only, and the pieces it hands out point into the same buffer, which must outlive
  // them.
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  bool Uint32(uint32_t& n) {
    if (bytes_.size() < 4) return false;
    // Each byte is widened before the shift; a plain uint8_t would become a signed int, and 0x80
    // << 24 does not fit in one.
    n = (uint32_t{bytes_[0]} << 24) | (uint32_t{bytes_[1]} << 16) | (uint32_t{bytes_[2]} << 8) | uint32_t{bytes_[3]};
    bytes_ = bytes_.subspan(4);
    return true;
  }
  bool String(ByteView& out) {
    uint32_t n = 0;
    // The length is compared with what is left after its own four bytes. When it is too large
    // those four bytes are already consumed, so a Reader that has returned false must not be read
    // further.
    if (!Uint32(n) || n > bytes_.size()) return false;
    out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return true;
  }
  bool Raw(size_t n, ByteView& out) {
    if (n > bytes_.size()) return false;
    out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return true;
  }
  // Checked after the last field, so that extra bytes behind a well-formed value are refused.
  bool empty() const { return bytes_.empty(); }

 private:
  ByteView bytes_;
};

bool Equal(ByteView bytes, std::string_view text) { return ToString(bytes) == text; }

// Returns a Status; functions with another result type take its error() and wrap it again.
Status Refuse(std::string_view why) { return std::unexpected(Error(fmt::format("SSH signature: {}", why))); }

// What Ed25519 signs: the magic, the namespace, the reserved field, the hash
// algorithm and the message's hash.
Bytes SignedData(std::string_view ns, std::string_view hash_name, ByteView digest) {
  // For the namespace "file" and SHA-512 this is 6 + 8 + 4 + 10 + 68 = 96 bytes. The length
  // prefixes keep a byte from moving between neighbouring fields unnoticed, and the empty reserved
  // field still adds its four length bytes.
  Bytes data(kMagic.begin(), kMagic.end());
  PutString(data, ns);
  PutString(data, std::string_view());
  PutString(data, hash_name);
  PutString(data, digest);
  return data;
}

// The public key of a key blob, or empty when it is not an Ed25519 blob.
Result<Bytes> KeyOfBlob(ByteView blob) {
  Reader r(blob);
  ByteView type, key;
  if (!r.String(type) || !r.String(key) || !r.empty()) return std::unexpected(Refuse("malformed public key").error());
  if (!Equal(type, kKeyType)) {
    return std::unexpected(Refuse(fmt::format("key type {:?} is not ssh-ed25519", ToString(type))).error());
  }
  if (key.size() != kPublicKeySize) return std::unexpected(Refuse("Ed25519 public key of a wrong size").error());
  return Bytes(key.begin(), key.end());
}

// The Base64 text between the armour lines, without line breaks.
Result<std::string> Unarmour(std::string_view text) {
  // Checked before the text is scanned or copied, which bounds the work done on oversized input.
  if (text.size() > kMaxArmouredSize) return std::unexpected(Refuse("too long").error());
  // Blank space around the armour (a line feed more or less, CR LF line
  // ends) is forgiven, as ssh-keygen forgives it.
  size_t begin = text.find(kBegin);
  size_t end = text.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return std::unexpected(Refuse("no armour").error());
  }
  for (char c : text.substr(0, begin)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return std::unexpected(Refuse("text before the armour").error());
  }
  for (char c : text.substr(end + kEnd.size())) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return std::unexpected(Refuse("text after the armour").error());
  }
  std::string body;
  // Only line breaks are dropped; a space or tab inside the armour stays in the text given to
  // Base64Decode.
  for (char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\r' && c != '\n') body.push_back(c);
  }
  return body;
}

}  // namespace

// A 32-byte key gives 4 + 11 + 4 + 32 = 51 bytes. The size is not checked here, so callers must
// pass a proper key.
Bytes PublicKeyBlob(ByteView public_key) {
  Bytes blob;
  PutString(blob, kKeyType);
  PutString(blob, public_key);
  return blob;
}

std::string PublicKeyText(ByteView public_key) {
  return fmt::format("{} {}", kKeyType, Base64Encode(PublicKeyBlob(public_key)));
}

Result<std::string> AllowedSignersLine(std::string_view principal, std::string_view ns, ByteView public_key) {
  if (public_key.size() != kPublicKeySize) return std::unexpected(Refuse("Ed25519 public key of a wrong size").error());
  // These characters have a meaning in an allowed_signers line: blanks end the principals field,
  // commas separate patterns, * and ? are wildcards and ! negates. In the namespace, a quote would
  // end the option early.
  if (principal.empty() || principal.find_first_of(" \t\r\n\",*?!") != std::string_view::npos ||
      ns.find_first_of("\"\r\n") != std::string_view::npos) {
    return std::unexpected(Refuse("principal or namespace unfit for an allowed_signers line").error());
  }
  return fmt::format("{} namespaces=\"{}\" {}", principal, ns, PublicKeyText(public_key));
}

Result<Bytes> PublicKeyFromAllowedSigners(std::string_view line) {
  const std::string marker = fmt::format("{} ", kKeyType);
  // Whatever precedes the key type, such as principals and options, is skipped without being
  // checked: the caller gets the key, not the limits the line puts on it.
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::unexpected(Refuse("no ssh-ed25519 key in the line").error());
  std::string_view rest = line.substr(at + marker.size());
  rest = rest.substr(0, rest.find_first_of(" \t\r\n"));
  Result<Bytes> blob = Base64Decode(rest);
  if (!blob) return std::unexpected(blob.error().Wrap("SSH signature: public key"));
  return KeyOfBlob(*blob);
}

Result<std::string> Sign(ByteView secret_key, std::string_view ns, std::string_view message) {
  if (sodium_init() < 0) return std::unexpected(Refuse("libsodium initialisation failed").error());
  // Must come before crypto_sign_seed_keypair, which takes a bare pointer to the seed and reads a
  // fixed number of bytes.
  if (secret_key.size() != kSecretKeySize) return std::unexpected(Refuse("Ed25519 secret key of a wrong size").error());
  if (ns.empty()) return std::unexpected(Refuse("empty namespace").error());
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  Wiped<std::array<uint8_t, crypto_sign_SECRETKEYBYTES>> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret_key.data());

  const std::array<uint8_t, 64> digest = Sha512(AsBytes(message));
  const Bytes data = SignedData(ns, "sha512", digest);
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), sk.data());

  // The inner signature string has its own type and length fields: 4 + 11 + 4 + 64 = 83 bytes.
  Bytes wire;
  PutString(wire, kKeyType);
  PutString(wire, signature);
  Bytes blob(kMagic.begin(), kMagic.end());
  PutUint32(blob, kVersion);
  PutString(blob, PublicKeyBlob(pk));
  PutString(blob, ns);
  PutString(blob, std::string_view());
  PutString(blob, "sha512");
  PutString(blob, wire);

  const std::string base64 = Base64Encode(blob);
  std::string armoured;
  // Room for one line feed per full line; the extra 4 cover those after the two armour lines and
  // after a short last line. With the namespace "file" the blob has 174 bytes, which gives 232
  // characters in four lines.
  armoured.reserve(base64.size() + base64.size() / kLineLength + kBegin.size() + kEnd.size() + 4);
  armoured.append(kBegin).push_back('\n');
  for (size_t i = 0; i < base64.size(); i += kLineLength) {
    armoured.append(base64.substr(i, kLineLength)).push_back('\n');
  }
  armoured.append(kEnd).push_back('\n');
  return armoured;
}

Result<Bytes> Verify(std::string_view armoured, std::string_view ns, std::string_view message) {
  if (sodium_init() < 0) return std::unexpected(Refuse("libsodium initialisation failed").error());
  Result<std::string> base64 = Unarmour(armoured);
  if (!base64) return std::unexpected(base64.error());
  Result<Bytes> blob = Base64Decode(*base64);
  if (!blob) return std::unexpected(blob.error().Wrap("SSH signature: armour"));

  Reader r(*blob);
  ByteView magic, key_blob, sig_ns, reserved, hash_name, wire;
  uint32_t version = 0;
  if (!r.Raw(kMagic.size(), magic) || !Equal(magic, kMagic)) return std::unexpected(Refuse("not an SSHSIG blob").error());
  if (!r.Uint32(version) || version != kVersion) return std::unexpected(Refuse("unsupported version").error());
  // Reads the fields in the order Sign writes them. The views point into `blob`, which has to stay
  // alive until the end. The reserved field is read but not compared, and SignedData puts an empty
  // one in its place.
  if (!r.String(key_blob) || !r.String(sig_ns) || !r.String(reserved) || !r.String(hash_name) || !r.String(wire) ||
      !r.empty()) {
    return std::unexpected(Refuse("malformed signature blob").error());
  }
  Result<Bytes> key = KeyOfBlob(key_blob);
  if (!key) return std::unexpected(key.error());
  // Stops a signature made for one purpose from being accepted for another.
  if (!Equal(sig_ns, ns)) {
    return std::unexpected(
        Refuse(fmt::format("namespace {:?} where {:?} was expected", ToString(sig_ns), ns)).error());
  }
  Bytes digest;
  if (Equal(hash_name, "sha512")) {
    std::array<uint8_t, 64> d = Sha512(AsBytes(message));
    digest.assign(d.begin(), d.end());
  } else if (Equal(hash_name, "sha256")) {
    // Accepted when verifying, although Sign itself writes only sha512.
    std::array<uint8_t, 32> d = Sha256(AsBytes(message));
    digest.assign(d.begin(), d.end());
  } else {
    return std::unexpected(Refuse("unsupported hash algorithm").error());
  }
  Reader w(wire);
  ByteView sig_type, signature;
  // The size check protects the call below, which reads crypto_sign_BYTES bytes from a bare
  // pointer.
  if (!w.String(sig_type) || !w.String(signature) || !w.empty() || !Equal(sig_type, kKeyType) ||
      signature.size() != crypto_sign_BYTES) {
    return std::unexpected(Refuse("malformed Ed25519 signature").error());
  }
  // The namespace and hash name from the blob are part of the signed bytes, so altering either one
  // makes the check below fail.
  const Bytes data = SignedData(ToString(sig_ns), ToString(hash_name), digest);
  if (crypto_sign_verify_detached(signature.data(), data.data(), data.size(), key->data()) != 0) {
    return std::unexpected(Refuse("the signature does not match the message").error());
  }
  return key;
}

// Hashes the whole key blob, type name included, not the bare key. The 32-byte digest gives 44
// Base64 characters, the last of them padding, so 43 follow the prefix.
std::string Fingerprint(ByteView public_key) {
  const std::array<uint8_t, 32> digest = Sha256(PublicKeyBlob(public_key));
  std::string text = Base64Encode(digest);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

}  // namespace quork::crypto::sshsig
