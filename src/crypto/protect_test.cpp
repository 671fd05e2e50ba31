/*
 * Tests key protection from end to end: sealing private keys for recipients, opening them again,
 * and the exact error texts on bad input. The Saltpack tests seal and open through the code under
 * test, while the AES-GCM tests make their input with GcmSeal, so that path is checked against
 * OpenSSL directly. Admin supplies fresh keys to the tests that need identities, so they share no
 * state. Error strings are compared whole, so rewording one in the library breaks a test here.
 */
#include "crypto/protect.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/base85.h"
#include "crypto/random.h"

namespace quork::crypto {
namespace {

// AES-GCM sealing straight on OpenSSL, independent of the code under test.
Bytes GcmSeal(ByteView key, ByteView nonce, ByteView plain) {
  // A length other than 16 or 24 falls through to AES-256, which reads 32 key bytes, so callers
  // must pass 16, 24 or 32.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(nonce.begin(), nonce.end());
  // The layout is nonce, ciphertext, tag. A 12-byte nonce and the 15-byte text "secret key json"
  // give 12 + 15 + 16 = 43 bytes.
  out.resize(nonce.size() + plain.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  // The nonce length has to be set after the cipher is chosen and before the nonce is loaded,
  // hence the two init calls around this one.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, out.data() + nonce.size(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + nonce.size() + len, &len);
  // The tag exists only once the final call has run. It goes right behind the ciphertext, which in
  // GCM is as long as the plaintext.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + nonce.size() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// One set of newly generated key pairs per object. The identity and team keys act as sender or
// recipients, the messaging key is usually the one being protected, and the signing key serves as
// an opener of the wrong kind.
struct Admin {
  KeyPair identity = *CreateIdentityEncryptionKey("uid:admin");
  KeyPair team = *CreateIdentityEncryptionKey("tid:team");
  KeyPair messaging = *CreateMessagingEncryptionKey("uid:admin");
  KeyPair signing = *CreateIdentitySigningKey("uid:admin");
};

TEST(ProtectKeyTest, TwoRecipientsEachOpenAlone) {
  Admin a;
  Key to_protect = a.messaging.private_key;
  to_protect.created_at = Time::FromUnix(1700000000, 5000);
  // The order matters: encryption_key_id is expected to join the recipient ids with a comma in
  // just this order.
  const std::vector<Key> recipients = {a.team.public_key, a.identity.public_key};
  Result<ProtectedKey> p = ProtectKeySaltpack(a.identity.private_key, recipients, to_protect);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->encryption_key_id, a.team.public_key.key_id + "," + a.identity.public_key.key_id);
  EXPECT_EQ(p->description, "ProtectedMessagingEncryptionPrivateKey");
  EXPECT_EQ(p->key_id, to_protect.key_id);
  EXPECT_EQ(p->usage, "MessagingEncryption");
  EXPECT_EQ(p->protocol, "Saltpack");
  EXPECT_EQ(p->subject, "uid:admin");
  EXPECT_EQ(p->created_at, to_protect.created_at);
  EXPECT_EQ(p->encryption_protocol, "Saltpack");
  EXPECT_EQ(p->encryption_encoding, "base85");
  EXPECT_EQ(p->status, "");
  EXPECT_EQ(p->protected_key_id, "");
  EXPECT_TRUE(p->Validate());
  EXPECT_EQ(Base85Encode(Base85Decode(p->key)), p->key);  // pure armour, no framing

  // Each recipient opens the same armour with its own private key alone, which covers both
  // recipient index 0 and index 1.
  for (const Key* opener : {&a.team.private_key, &a.identity.private_key}) {
    Result<Key> opened = DecryptProtectedKey(*p, *opener);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(opened->Equals(to_protect));
    EXPECT_EQ(opened->created_at, to_protect.created_at);
  }
  // This key belongs to the same user as the identity key, but was not among the recipients, so
  // the search through the recipient entries comes up empty.
  EXPECT_EQ(DecryptProtectedKey(*p, a.messaging.private_key).error().text(), "not addressed to this key");
  // The branch follows the opening key's protocol, whatever the protected key says.
  EXPECT_EQ(DecryptProtectedKey(*p, a.signing.private_key).error().text(), "Unsupported protocol");
  // The label is changed to the AES protocol while the sealed text stays Saltpack. Opening still
  // works because the label is not consulted.
  ProtectedKey relabelled = *p;
  relabelled.encryption_protocol = "TavernixAESGCM";
  EXPECT_TRUE(DecryptProtectedKey(relabelled, a.team.private_key));

  // The sender of a protected key is the protecting key.
  Result<saltpack::Opened> raw = DecryptSaltpackArmor85(p->key, a.team.private_key);
  ASSERT_TRUE(raw);
  // The opened message carries the sender as raw bytes and the Key holds base64 text, so one side
  // is encoded before comparing.
  EXPECT_EQ(Base64Encode(raw->info.sender), a.identity.public_key.key);
}

TEST(ProtectKeyTest, RecipientKeysAreCheckedAsBase64) {
  Admin a;
  Key broken = a.team.public_key;
  broken.key = "not base64!";
  // The space after "not" is the first character outside the base64 alphabet. It sits at index 3,
  // the offset the error reports.
  EXPECT_EQ(ProtectKeySaltpack(a.identity.private_key, std::vector<Key>{broken}, a.messaging.private_key)
                .error()
                .text(),
            "illegal base64 data at input byte 3");
  EXPECT_EQ(ProtectKeySaltpack(a.identity.private_key, std::vector<Key>{}, a.messaging.private_key).error().text(),
            "no recipients");
  // Only the sender's encoding label is changed, so the error must come from the label and not
  // from the key text.
  Key wrong_sender = a.identity.private_key;
  wrong_sender.encoding = "base85";
  EXPECT_EQ(ProtectKeySaltpack(wrong_sender, std::vector<Key>{a.team.public_key}, a.messaging.private_key)
                .error()
                .text(),
            "unknown encoding");
}

// Decoded keys are brought to 32 bytes: 40 bytes lose the last 8, and 31 bytes gain one zero at
// the end.
TEST(SaltpackSecretKeyRawTest, ZeroFillsOrCuts) {
  Bytes full = *GetRandomBytes(40);
  Bytes first32(full.begin(), full.begin() + 32);
  Bytes short31(full.begin(), full.begin() + 31);
  Bytes filled = short31;
  filled.push_back(0);

  struct Case {
    std::string text, encoding;
    Bytes expected_private;
    std::string error;
  };
  const Case cases[] = {
      {Base64Encode(first32), "base64", first32, ""},
      {Base64Encode(full), "base64", first32, ""},
      {Base64Encode(short31), "base64", filled, ""},
      {"", "base64", Bytes(32, 0), ""},
      {Base64Encode(first32), "base85", {}, "unknown encoding"},
      {"%%%%", "base64", {}, "Error during decoding private key"},
  };
  for (const Case& c : cases) {
    Result<RawSecretKey> raw = SaltpackSecretKeyRaw(c.text, c.encoding);
    // An empty error text marks a case that must succeed; otherwise only the error is compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(raw);
      EXPECT_EQ(raw.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(raw);
    EXPECT_TRUE(std::equal(raw->private_key.begin(), raw->private_key.end(), c.expected_private.begin()));
    // The public key has to be derived from the adjusted 32 bytes, not from the text as given.
    EXPECT_EQ(raw->public_key, RawSecretKey::FromPrivate(raw->private_key).public_key);
  }
}

TEST(ArmorTest, RoundTripAndKeyring) {
  Admin a;
  Result<RawSecretKey> sender = SaltpackSecretKeyRaw(a.identity.private_key.key, "base64");
  ASSERT_TRUE(sender);
  const std::vector<saltpack::PublicKey> recipients = {*SaltpackPublicKey(a.messaging.public_key)};
  Result<std::string> armor = EncryptArmor85(AsBytes("chat body"), *sender, recipients);
  ASSERT_TRUE(armor);
  saltpack::SharedSecretCache cache;
  Result<saltpack::Opened> opened = DecryptSaltpackArmor85(*armor, a.messaging.private_key, &cache);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(ToString(opened->plaintext), "chat body");
  // The sender is not anonymous, so opening asks the cache for the long-term shared key and leaves
  // one entry behind.
  EXPECT_EQ(cache.size(), 1u);

  Result<saltpack::Keyring> ring = a.messaging.private_key.SaltpackKeyring();
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->keys().size(), 1u);
  EXPECT_TRUE(DecryptArmor85(*armor, *ring));
  // Damaged armour decodes (base85 never fails) and the decryptor refuses it.
  std::string damaged = *armor;
  // The replacement always differs from the character it overwrites: a '0' becomes '1' and
  // anything else becomes '0'.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == '0' ? '1' : '0';
  EXPECT_FALSE(DecryptArmor85(damaged, *ring));
}

TEST(AesGcmTest, OpensEveryKeySizeAndRefusesDamage) {
  // One nonce serves all three rounds because each round draws a new key.
  const Bytes nonce = *GetRandomBytes(12);
  for (int size : {16, 24, 32}) {
    const Bytes key = *GetRandomBytes(size);
    Bytes sealed = GcmSeal(key, nonce, AsBytes("secret key json"));
    Result<Secret> opened = AesGCMDecrypt(sealed, key);
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(opened->view(), "secret key json");
    // Bytes 0 to 11 are the nonce, so index 13 is the second ciphertext byte. Flipping one bit
    // there must fail the tag check.
    sealed[13] ^= 1;
    EXPECT_EQ(AesGCMDecrypt(sealed, key).error().text(), "unable to open data: message authentication failed");
  }
  const Bytes key = *GetRandomBytes(32);
  // Eleven bytes cannot hold the nonce. Twelve can, but leave no room for a tag, so that case and
  // the 40 unsealed bytes fail as authentication errors.
  EXPECT_EQ(AesGCMDecrypt(Bytes(11), key).error().text(), "data is smaller than nonce");
  EXPECT_EQ(AesGCMDecrypt(Bytes(12), key).error().text(), "unable to open data: message authentication failed");
  EXPECT_EQ(AesGCMDecrypt(Bytes(40), key).error().text(), "unable to open data: message authentication failed");
  EXPECT_EQ(AesGCMDecrypt(Bytes(40), Bytes(20)).error().text(), "cannot create cipher: invalid key size 20");
  // An empty plaintext is a valid message of 28 bytes.
  EXPECT_TRUE(AesGCMDecrypt(GcmSeal(key, nonce, {}), key)->empty());
}

TEST(AesGcmTest, DecryptProtectedKeyWithAesKey) {
  Admin a;
  const Bytes aes = *GetRandomBytes(32);
  // Only the protocol and the key text are set, which is enough to select the AES branch.
  Key opener;
  opener.protocol = "TavernixAESGCM";
  opener.key = Base64Encode(aes);
  ProtectedKey p;
  p.key = Base64Encode(GcmSeal(aes, *GetRandomBytes(12), AsBytes(EncodeJson(a.messaging.private_key))));
  Result<Key> opened = DecryptProtectedKey(p, opener);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->Equals(a.messaging.private_key));

  ProtectedKey not_json = p;
  // The sealing itself is valid here, so decryption succeeds and the failure has to come from
  // parsing the JSON.
  not_json.key = Base64Encode(GcmSeal(aes, *GetRandomBytes(12), AsBytes("not json")));
  EXPECT_FALSE(DecryptProtectedKey(not_json, opener));
  ProtectedKey bad_base64 = p;
  bad_base64.key = "###";
  EXPECT_EQ(DecryptProtectedKey(bad_base64, opener).error().text(), "illegal base64 data at input byte 0");
}

}  // namespace
}  // namespace quork::crypto
