/*
 * Turns a keyring and a user id into one passphrase-protected text and back. Sealing draws a salt,
 * derives one key from it and the passphrase, encrypts both values under that key and encodes the
 * members as Base64 of JSON. Unpacking runs the steps backwards, with the salt read from the
 * package itself. The version is checked before the key is derived, so a package with another
 * version costs no PBKDF2 run.
 */
#include "crypto/identity_package.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "crypto/aes_cbc.h"
#include "crypto/digest.h"
#include "frame/json_parse.h"
#include "frame/unicode.h"
#include "crypto/random.h"

namespace quork::crypto {
namespace {

Result<std::string> Seal(ByteView plaintext, ByteView sealing_key) {
  Result<Bytes> sealed = AesCBCEncryption{Bytes(sealing_key.begin(), sealing_key.end())}.Encrypt(plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  return Base64Encode(*sealed);
}

// Reverses Seal: the Base64 layer comes off first, so text that is not Base64 fails before
// decryption is tried.
Result<Bytes> Open(std::string_view text, ByteView sealing_key) {
  Result<Bytes> sealed = Base64Decode(text);
  if (!sealed) return std::unexpected(sealed.error());
  return AesCBCEncryption{Bytes(sealing_key.begin(), sealing_key.end())}.Decrypt(*sealed);
}

Result<IdentityPackage> ParsePackage(std::string_view json_text) {
  Result<nlohmann::json> parsed = ParseJson(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  nlohmann::json doc = std::move(*parsed);
  IdentityPackage package;
  // JSON null counts as an empty package, which the version check in IdentityPackageUnpack then
  // refuses.
  if (doc.is_null()) return package;
  if (!doc.is_object()) return Errorf("json: cannot unmarshal into value of type IdentityPackage");
  struct Field {
    const char* name;
    std::string IdentityPackage::*member;
  };
  // Pairs each JSON name with the member it fills, so one loop below serves all four strings.
  static constexpr Field kFields[] = {{"ipv", &IdentityPackage::ipv},
                                      {"s", &IdentityPackage::s},
                                      {"kr", &IdentityPackage::kr},
                                      {"uid", &IdentityPackage::uid}};
  for (const auto& [name, value] : doc.items()) {
    const Field* field = nullptr;
    for (const Field& f : kFields)
      if (name == f.name) field = &f;
    if (field == nullptr) {
      // Case is ignored only when no exact name matched: "UID" finds nothing above and fills uid
      // here.
      for (const Field& f : kFields)
        if (unicode::EqualFoldAscii(name, f.name)) field = &f;
    }
    // Unknown names are skipped, and a null value leaves the member empty or as an earlier match
    // set it.
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return Errorf("json: cannot unmarshal into field IdentityPackage.{} of type string", field->name);
    package.*(field->member) = value.get<std::string>();
  }
  return package;
}

}  // namespace

Bytes IdentityPackageKey(std::string_view passphrase, ByteView salt) {
  return testing_only::IdentityPackageKey(passphrase, salt, kIdentityPackageIterations);
}

// Production and tests share this path and differ only in the iteration count. The 64-byte key is
// exactly one SHA-512 output, so PBKDF2 computes a single block.
Bytes testing_only::IdentityPackageKey(std::string_view passphrase, ByteView salt, int iterations) {
  return GetPBKDF2AesKey(passphrase, salt, iterations, kIdentityPackageKeySize, HashFunction::kSha512);
}

// The salt must be the one the sealing key was derived from, because unpacking derives the key
// again from s. kr and uid stay empty until their setters run.
IdentityPackage IdentityPackageCreate(ByteView salt) {
  IdentityPackage package;
  package.ipv = kIdentityPackageVersion;
  package.s = Base64Encode(salt);
  return package;
}

Status IdentityPackage::SetKeyring(const KeyRing& keyring, ByteView sealing_key) {
  // The JSON holds the private keys in the clear, so it is kept in a Secret while it is sealed. kr
  // changes only after sealing has succeeded.
  const Secret json(EncodeJson(keyring));
  Result<std::string> sealed = Seal(json.bytes(), sealing_key);
  if (!sealed) return std::unexpected(sealed.error());
  kr = std::move(*sealed);
  return {};
}

Status IdentityPackage::SetUserID(std::string_view user_id, ByteView sealing_key) {
  Result<std::string> sealed = Seal(AsBytes(user_id), sealing_key);
  if (!sealed) return std::unexpected(sealed.error());
  uid = std::move(*sealed);
  return {};
}

Result<std::string> IdentityPackage::Encode() const {
  // ordered_json keeps insertion order; plain nlohmann::json would sort the names and put kr
  // before s.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!ipv.empty()) doc["ipv"] = ipv;
  if (!s.empty()) doc["s"] = s;
  if (!kr.empty()) doc["kr"] = kr;
  if (!uid.empty()) doc["uid"] = uid;
  return Base64Encode(AsBytes(doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

Result<std::string> IdentityPackageSeal(const KeyRing& keyring, std::string_view user_id,
                                        std::string_view passphrase) {
  Result<Bytes> salt = GenerateSalt(kIdentityPackageSaltSize);
  if (!salt) return std::unexpected(salt.error());
  const Secret key(IdentityPackageKey(passphrase, *salt));
  IdentityPackage package = IdentityPackageCreate(*salt);
  Status s = package.SetKeyring(keyring, key.bytes());
  // Runs only if the keyring was sealed, so s still holds the first error when that step failed.
  if (s) s = package.SetUserID(user_id, key.bytes());
  if (!s) return std::unexpected(s.error());
  return package.Encode();
}

Result<UnpackedIdentity> IdentityPackageUnpack(std::string_view package_text, std::string_view passphrase) {
  return testing_only::IdentityPackageUnpack(package_text, passphrase, kIdentityPackageIterations);
}

Result<UnpackedIdentity> testing_only::IdentityPackageUnpack(std::string_view package_text,
                                                             std::string_view passphrase, int iterations) {
  Result<Bytes> json = Base64Decode(package_text);
  if (!json) return std::unexpected(json.error());
  Result<IdentityPackage> package = ParsePackage(ToString(*json));
  if (!package) return std::unexpected(package.error());
  // A missing ipv is an empty string and fails here too.
  if (package->ipv != kIdentityPackageVersion) return Errorf("incorrect version");
  Result<Bytes> salt = Base64Decode(package->s);
  if (!salt) return std::unexpected(salt.error());
  const Secret key(testing_only::IdentityPackageKey(passphrase, *salt, iterations));

  UnpackedIdentity out;
  // A wrong passphrase still derives a key without error; the mismatch first shows here, when kr
  // fails to authenticate.
  Result<Bytes> opened = Open(package->kr, key.bytes());
  if (!opened) return std::unexpected(opened.error());
  const Secret keyring_json(std::move(*opened));
  Result<KeyRing> keyring = DecodeKeyRingJson(keyring_json.view());
  if (!keyring) return std::unexpected(keyring.error());
  out.keyring = std::move(*keyring);
  Result<Bytes> user_id = Open(package->uid, key.bytes());
  if (!user_id) return std::unexpected(user_id.error());
  out.user_id = ToString(*user_id);
  return out;
}

}  // namespace quork::crypto
