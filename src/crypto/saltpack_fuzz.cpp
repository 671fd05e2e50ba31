// Fuzz target: the decoders of this component. The first byte picks one:
//   0 Saltpack open (versions 1 and 2) of raw bytes, with a keyring holding
//     the recipients of the known-answer vectors and a fixed key;
//   1 Saltpack seal and open of the input (either version), which must give
//     the plaintext back;
//   2 base85: any text decodes, and encoding then decoding gives the bytes back;
//   3 the sealed buffer, opened whole and as a stream in pieces, which must
//     agree (the tag is made valid here when the input asks for it, so the
//     decryption and padding are reached too);
//   4 key record JSON (a key, a protected key, a keyring);
//   5 an identity package as text, with a small PBKDF2 iteration count;
//   6 an identity package made here around a keyring JSON from the input;
//   7 a protected key whose armour is sealed here around a key JSON from the input.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/aes_cbc.h"
#include "crypto/base85.h"
#include "crypto/bytes.h"
#include "crypto/digest.h"
#include "crypto/identity_package.h"
#include "crypto/keys.h"
#include "crypto/protect.h"
#include "crypto/saltpack.h"
#include "fuzz_input.h"

// Its own namespace, so that every target can share one unit in the regression check.
namespace quork::fuzz::saltpack_target {

namespace {

using namespace quork;
using namespace quork::crypto;
using quork::fuzz::FuzzInput;

constexpr int kIterations = 1;

saltpack::SecretKey KeyFromHex(std::string_view hex) {
  saltpack::SecretKeyBytes bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return saltpack::SecretKey::FromPrivate(bytes);
}

saltpack::SecretKey KeyFilled(uint8_t fill) {
  saltpack::SecretKeyBytes bytes{};
  bytes.fill(fill);
  return saltpack::SecretKey::FromPrivate(bytes);
}

struct Fixture {
  saltpack::Keyring keyring;
  saltpack::SecretKey member = KeyFilled(0x11);
  saltpack::SecretKey sender = KeyFilled(0x22);
  Key member_key;  // `member` as a private "Saltpack" key record
};

const Fixture& Keys() {
  static const Fixture fixture = [] {
    Fixture f;
    // The first recipients of the vectors in testdata/saltpack-vectors.json.
    f.keyring.Add(KeyFromHex("3833f2e7bbc09b27713d4b43b03a97df784e7a0c9634d9bb1046a7354b5fa84f"));
    f.keyring.Add(KeyFromHex("fceb2cb2c77b22d47a779461c7a963a11759a3f98a437d542e3cdde5d0c9bea6"));
    f.keyring.Add(KeyFromHex("1fcf32dbefa43c1af55f1387b5e30117657a6eb9ef1bbbd4e95b3f1436fc3310"));
    f.keyring.Add(f.member);
    f.member_key.key = Base64Encode(f.member.private_key);
    f.member_key.encoding = "base64";
    f.member_key.protocol = "Saltpack";
    f.member_key.usage = "MessagingEncryption";
    return f;
  }();
  return fixture;
}

Bytes SealForMember(ByteView plaintext, int version) {
  const Fixture& f = Keys();
  saltpack::SealOptions options;
  options.major_version = version;
  options.ephemeral_secret = saltpack::SecretKeyBytes{};
  options.ephemeral_secret->fill(0x33);
  options.payload_key = std::array<uint8_t, 32>{};
  auto sealed = saltpack::Seal(plaintext, f.sender, std::span(&f.member.public_key, 1), options);
  FUZZ_CHECK(sealed.has_value());
  return *sealed;
}

void Open(FuzzInput& in) {
  saltpack::SharedSecretCache cache;
  (void)saltpack::Open(AsBytes(in.Rest()), Keys().keyring, &cache);
}

void SealAndOpen(FuzzInput& in) {
  const int version = 1 + static_cast<int>(in.Pick(2));
  const std::string_view plaintext = in.Rest();
  Bytes sealed = SealForMember(AsBytes(plaintext), version);
  auto opened = saltpack::Open(sealed, Keys().keyring);
  FUZZ_CHECK(opened.has_value());
  FUZZ_CHECK(ToString(opened->plaintext) == plaintext);
  FUZZ_CHECK(opened->info.major_version == version);
}

void Base85(FuzzInput& in) {
  const std::string_view text = in.Rest();
  (void)Base85Decode(text);
  FUZZ_CHECK(ToString(Base85Decode(Base85Encode(AsBytes(text)))) == text);
}

void SealedBuffer(FuzzInput& in) {
  const uint8_t flags = in.Byte();
  std::vector<size_t> pieces;
  for (size_t n = in.Pick(6); n > 0; --n) pieces.push_back(1 + in.Byte());
  Bytes key(64);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  Bytes sealed = ToBytes(in.Rest());
  if (flags & 1) {
    // IV and ciphertext from the input, rounded to whole blocks, with their true tag.
    sealed.resize((sealed.size() + 15) / 16 * 16);
    auto tag = GetHmac256Byte(sealed, ByteView(key).subspan(32));
    FUZZ_CHECK(tag.has_value());
    sealed.insert(sealed.end(), tag->begin(), tag->end());
  }

  auto whole = AesCBCEncryption{Secret::CopyOf(key)}.Decrypt(sealed);

  Bytes streamed;
  auto decryptor = AesCBCStreamDecryption{Secret::CopyOf(key)}.Decrypt(sealed.size(), [&](ByteView plain) -> Status {
    streamed.insert(streamed.end(), plain.begin(), plain.end());
    return {};
  });
  if (!decryptor) {
    FUZZ_CHECK(!whole.has_value());
    return;
  }
  size_t at = 0;
  for (size_t i = 0; at < sealed.size(); ++i) {
    const size_t n = std::min(pieces.empty() ? sealed.size() : pieces[i % pieces.size()], sealed.size() - at);
    if (!decryptor->Feed(ByteView(sealed).subspan(at, n))) break;
    at += n;
  }
  Status outcome = decryptor->Finish();
  FUZZ_CHECK(outcome.has_value() == whole.has_value());
  if (whole) FUZZ_CHECK(streamed == *whole);
}

void KeyJson(FuzzInput& in) {
  const size_t kind = in.Pick(3);
  std::string made;  // deep, long or wide JSON made from a recipe ("GEN:", fuzz_input.h)
  const std::string_view text = MaybeGenerated(in.Rest(), made);
  if (kind == 0) {
    auto key = DecodeKeyJson(text);
    if (!key) return;
    (void)key->Validate();
    auto again = DecodeKeyJson(EncodeJson(*key));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->Equals(*key));
  } else if (kind == 1) {
    auto key = DecodeProtectedKeyJson(text);
    if (!key) return;
    (void)key->Validate();
    FUZZ_CHECK(DecodeProtectedKeyJson(EncodeJson(*key)).has_value());
  } else {
    auto ring = DecodeKeyRingJson(text);
    if (!ring) return;
    FUZZ_CHECK(DecodeKeyRingJson(EncodeJson(*ring)).has_value());
  }
}

void PackageText(FuzzInput& in) {
  const std::string_view passphrase = in.Text();
  std::string made;
  (void)testing_only::IdentityPackageUnpack(MaybeGenerated(in.Rest(), made), passphrase, kIterations);
}

void PackageMadeHere(FuzzInput& in) {
  const std::string_view user_id = in.Text();
  const std::string_view keyring_json = in.Rest();
  const Bytes salt(kIdentityPackageSaltSize, 0x5a);
  Bytes key = testing_only::IdentityPackageKey("passphrase", salt, kIterations);
  IdentityPackage package = IdentityPackageCreate(salt);
  auto sealed_ring = AesCBCEncryption{Secret::CopyOf(key)}.Encrypt(AsBytes(keyring_json));
  auto sealed_uid = AesCBCEncryption{Secret::CopyOf(key)}.Encrypt(AsBytes(user_id));
  FUZZ_CHECK(sealed_ring && sealed_uid);
  package.kr = Base64Encode(*sealed_ring);
  package.uid = Base64Encode(*sealed_uid);
  auto text = package.Encode();
  FUZZ_CHECK(text.has_value());
  auto unpacked = testing_only::IdentityPackageUnpack(*text, "passphrase", kIterations);
  if (unpacked) FUZZ_CHECK(unpacked->user_id == user_id);
}

void ProtectedKeyMadeHere(FuzzInput& in) {
  const int version = 1 + static_cast<int>(in.Pick(2));
  ProtectedKey protected_key;
  protected_key.key = Base85Encode(SealForMember(AsBytes(in.Rest()), version));
  saltpack::SharedSecretCache cache;
  auto key = DecryptProtectedKey(protected_key, Keys().member_key, &cache);
  if (key) (void)key->GetRawKey();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  switch (in.Pick(8)) {
    case 0: Open(in); break;
    case 1: SealAndOpen(in); break;
    case 2: Base85(in); break;
    case 3: SealedBuffer(in); break;
    case 4: KeyJson(in); break;
    case 5: PackageText(in); break;
    case 6: PackageMadeHere(in); break;
    default: ProtectedKeyMadeHere(in); break;
  }
  return 0;
}

}  // namespace quork::fuzz::saltpack_target
