/*
 * Seals key records into armoured Saltpack messages and opens them again, by Saltpack or AES-GCM.
 * Protecting turns a record into JSON, seals it to the recipients' public keys and wraps the
 * armour in a ProtectedKey; opening reverses this, and both decryption routes end in the same JSON
 * decoder. Decoded private keys and plaintext records are moved into Secret holders, which wipe
 * them on every return path. No state is kept between calls except in a cache the caller may pass
 * in.
 */
#include "crypto/protect.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/base85.h"

namespace quork::crypto {
namespace {

// Lets the many early returns in AesGCMDecrypt release the OpenSSL context without a free call on
// each.
struct GcmCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using GcmCtx = std::unique_ptr<EVP_CIPHER_CTX, GcmCtxDeleter>;

constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;

}  // namespace

Result<RawSecretKey> SaltpackSecretKeyRaw(std::string_view key_text, std::string_view encoding) {
  if (encoding != kEncodingBase64) return Errorf("unknown encoding");
  Result<Bytes> decoded = Base64Decode(key_text);
  // The decoder's own error is replaced by this fixed text, whereas SaltpackPublicKey passes it
  // on.
  if (!decoded) return Errorf("Error during decoding private key");
  const Secret raw(std::move(*decoded));
  Wiped<saltpack::SecretKeyBytes> scalar;  // zero-filled when the key is short; extra bytes are ignored
  // The smaller of the two sizes bounds the copy on both sides: 20 decoded bytes leave 12 zeros at
  // the end, and of 64 bytes only the first 32 are used.
  std::copy_n(raw.data(), std::min(raw.size(), scalar.value.size()), scalar.data());
  return RawSecretKey::FromPrivate(scalar.value);
}

Result<saltpack::PublicKey> SaltpackPublicKey(const Key& public_key) {
  Result<Bytes> decoded = Base64Decode(public_key.key);
  if (!decoded) return std::unexpected(decoded.error());
  saltpack::PublicKey pk{};
  std::copy_n(decoded->begin(), std::min(decoded->size(), pk.size()), pk.begin());
  return pk;
}

Result<std::string> EncryptArmor85(ByteView plaintext, const RawSecretKey& sender,
                                   std::span<const saltpack::PublicKey> recipients) {
  Result<Bytes> message = saltpack::Seal(plaintext, sender, recipients);
  if (!message) return std::unexpected(message.error());
  return Base85Encode(*message);
}

Result<saltpack::Opened> DecryptArmor85(std::string_view armor, const saltpack::Keyring& keyring,
                                        saltpack::SharedSecretCache* cache) {
  // Base85 decoding reports no errors, so damaged armour shows up only as a failure from Open.
  return saltpack::Open(Base85Decode(armor), keyring, cache);
}

Result<saltpack::Opened> DecryptSaltpackArmor85(std::string_view armor, const Key& private_key,
                                                saltpack::SharedSecretCache* cache) {
  Result<saltpack::Keyring> keyring = private_key.SaltpackKeyring();
  if (!keyring) return std::unexpected(keyring.error());
  return DecryptArmor85(armor, *keyring, cache);
}

Result<ProtectedKey> ProtectKeySaltpack(const Key& sender_key, std::span<const Key> recipient_keys,
                                        const Key& key_to_protect) {
  const Secret plaintext(EncodeJson(key_to_protect));
  Result<RawSecretKey> sender = SaltpackSecretKeyRaw(sender_key.key, sender_key.encoding);
  if (!sender) return std::unexpected(sender.error());
  std::vector<saltpack::PublicKey> recipients;
  std::string key_ids;
  // Keys and ids are gathered in one pass, so the id list has the same order as the recipients in
  // the message: ids "a" and "b" give "a,b". One key that does not decode fails the whole call.
  for (const Key& r : recipient_keys) {
    Result<saltpack::PublicKey> pk = SaltpackPublicKey(r);
    if (!pk) return std::unexpected(pk.error());
    recipients.push_back(*pk);
    if (!key_ids.empty()) key_ids += ",";
    key_ids += r.key_id;
  }
  // The loop accepts an empty recipient list, so that failure is reported by this call.
  Result<std::string> armor = EncryptArmor85(plaintext.bytes(), *sender, recipients);
  if (!armor) return std::unexpected(armor.error());

  ProtectedKey out;
  out.key_id = key_to_protect.key_id;
  // This describes the key inside the armour; the armour's own encoding is the encryption_encoding
  // set below.
  out.encoding = key_to_protect.encoding;
  out.description = "Protected" + key_to_protect.description;
  out.subject = key_to_protect.subject;
  out.fingerprint = key_to_protect.fingerprint;
  out.protocol = key_to_protect.protocol;
  out.usage = key_to_protect.usage;
  out.created_at = key_to_protect.created_at;
  out.expires_at = key_to_protect.expires_at;
  out.key = std::move(*armor);
  out.encryption_protocol = sender_key.protocol;
  out.encryption_encoding = kEncodingBase85;
  out.encryption_key_id = std::move(key_ids);
  return out;
}

Result<Key> DecryptProtectedKey(const ProtectedKey& protected_key, const Key& encryption_key,
                                saltpack::SharedSecretCache* cache) {
  // Declared ahead of the branches so that both fill the same wiped buffer.
  Secret plaintext;  // the protected key's JSON
  if (encryption_key.protocol == kProtocolSaltpack) {
    Result<saltpack::Keyring> keyring = encryption_key.SaltpackKeyring();
    if (!keyring) return std::unexpected(keyring.error());
    Result<saltpack::Opened> opened = DecryptArmor85(protected_key.key, *keyring, cache);
    if (!opened) return std::unexpected(opened.error());
    plaintext = Secret(std::move(opened->plaintext));
  } else if (encryption_key.protocol == kProtocolAesGcm) {
    Result<Bytes> decoded = Base64Decode(encryption_key.key);
    if (!decoded) return std::unexpected(decoded.error());
    // The AES key goes into a Secret, while the ciphertext decoded next can stay in plain Bytes.
    const Secret aes_key(std::move(*decoded));
    Result<Bytes> data = Base64Decode(protected_key.key);
    if (!data) return std::unexpected(data.error());
    Result<Secret> opened = AesGCMDecrypt(*data, aes_key.bytes());
    if (!opened) return std::unexpected(opened.error());
    plaintext = std::move(*opened);
  } else {
    return Errorf("Unsupported protocol");
  }
  return DecodeKeyJson(plaintext.view());
}

Result<Secret> AesGCMDecrypt(ByteView data, ByteView key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default: return std::unexpected(Errorf("invalid key size {}", key.size()).error().Wrap("cannot create cipher"));
  }
  GcmCtx ctx(EVP_CIPHER_CTX_new());
  // This first init selects only the cipher. The nonce length has to be set before the key and
  // nonce are loaded by the second init below.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1) {
    return std::unexpected(Error("cannot initialise AES-GCM").Wrap("cipher cannot create gcm"));
  }
  if (data.size() < kGcmNonceSize) return Errorf("data is smaller than nonce");
  const Error open_failed = Error("message authentication failed").Wrap("unable to open data");
  // Inputs of 12 to 27 bytes hold a nonce but no complete tag, and get the same error as a failed
  // authentication. This check also keeps the subtraction below from wrapping around.
  if (data.size() < kGcmNonceSize + kGcmTagSize) return std::unexpected(open_failed);
  const size_t body = data.size() - kGcmNonceSize - kGcmTagSize;
  // The 16 spare bytes keep the buffer non-empty even for 28 bytes of input, where the body is 0.
  Secret out = Secret::Zeros(body + 16);
  int len = 0;
  int final_len = 0;
  // The tag is cast away from const only because the ctrl interface takes a plain pointer; it is not written.
  uint8_t* tag = const_cast<uint8_t*>(data.data() + data.size() - kGcmTagSize);
  // The order matters: key and nonce, then ciphertext, then the expected tag, which the final call
  // verifies. Plaintext is already in the buffer before that, so on failure only the error is
  // returned and the buffer is wiped.
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), data.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data() + kGcmNonceSize, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) != 1) {
    return std::unexpected(open_failed);
  }
  // Cuts off the spare room: 40 bytes of input give a body of 12, so the 28-byte buffer shrinks to
  // 12.
  out.Shrink(static_cast<size_t>(len + final_len));
  return out;
}

}  // namespace quork::crypto
