/*
 * Checks the digest functions against known answers, and the identity package by sealing,
 * inspecting and unpacking it. The round-trip test also takes the text apart and decrypts its
 * members with a separately derived key, so the layout is tested along with the inverse operation.
 * The table of refusals compares exact error texts, so changing one of those messages breaks a
 * test.
 */
#include "crypto/identity_package.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/aes_cbc.h"
#include "crypto/digest.h"

namespace quork::crypto {
namespace {

// The PBKDF2 lengths equal the digest sizes, 32 and 64 bytes, so each case needs one output block.
// The pair with 1 and 2 iterations shows that the count takes effect.
TEST(DigestTest, KnownAnswers) {
  struct Case {
    std::string passphrase, salt;
    int iterations;
    size_t length;
    HashFunction hash;
    std::string hex;
  };
  const Case cases[] = {
      {"password", "salt", 1, 32, HashFunction::kSha256,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32, HashFunction::kSha256,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 1, 64, HashFunction::kSha512,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(GetPBKDF2AesKey(c.passphrase, AsBytes(c.salt), c.iterations, c.length, c.hash)), c.hex);
  }
  // RFC 4231, test case 2.
  EXPECT_EQ(HexEncode(*GetHmac256Byte(AsBytes("what do ya want for nothing?"), AsBytes("Jefe"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The same MAC as above in Base64: its first bytes 5b dc c1 become "W9zB".
  EXPECT_EQ(*GetHmac256("what do ya want for nothing?", "Jefe"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // An empty message and key still give a full-length MAC; this covers the substitute key pointer
  // in GetHmac256Byte.
  EXPECT_EQ(GetHmac256Byte({}, {})->size(), 32u);
}

// One private key for each of the three usages. The Results are dereferenced unchecked, so key
// creation has to succeed.
KeyRing SampleRing() {
  return KeyRing{{CreateIdentitySigningKey("uid:admin")->private_key,
                  CreateIdentityEncryptionKey("uid:admin")->private_key,
                  CreateMessagingEncryptionKey("uid:admin")->private_key}};
}

TEST(IdentityPackageTest, SealsAndUnpacks) {
  const KeyRing ring = SampleRing();
  Result<std::string> text = IdentityPackageSeal(ring, "uid:admin", "correct horse");
  ASSERT_TRUE(text) << text.error().text();

  // Base64 of {"ipv":"1.0","s":...,"kr":...,"uid":...}, in that order.
  const std::string json = ToString(*Base64Decode(*text));
  // ordered_json keeps the order of the text; a sorting JSON type would hide a wrong member order.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json);
  std::vector<std::string> names;
  for (const auto& [name, value] : doc.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"ipv", "s", "kr", "uid"}));
  EXPECT_EQ(doc["ipv"], "1.0");
  // Sealing drew the salt at random, so it has to be read from the package before the key can be
  // derived.
  const Bytes salt = *Base64Decode(doc["s"].get<std::string>());
  EXPECT_EQ(salt.size(), 64u);
  // uid is the sealed buffer of the user id under the PBKDF2 key.
  const AesCBCEncryption sealing{IdentityPackageKey("correct horse", salt)};
  EXPECT_EQ(ToString(*sealing.Decrypt(*Base64Decode(doc["uid"].get<std::string>()))), "uid:admin");
  EXPECT_EQ(ToString(*sealing.Decrypt(*Base64Decode(doc["kr"].get<std::string>()))), EncodeJson(ring));

  Result<UnpackedIdentity> back = IdentityPackageUnpack(*text, "correct horse");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->user_id, "uid:admin");
  ASSERT_EQ(back->keyring.keys.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(back->keyring.keys[i].Equals(ring.keys[i]));
    // Equals ignores the times, so created_at needs its own check.
    EXPECT_EQ(back->keyring.keys[i].created_at, ring.keys[i].created_at);
  }
}

TEST(IdentityPackageTest, RefusesVersionPassphraseAndGarbage) {
  const Bytes salt(64, 7);
  const Bytes key = IdentityPackageKey("right", salt);
  IdentityPackage package = IdentityPackageCreate(salt);
  ASSERT_TRUE(package.SetKeyring(SampleRing(), key));
  ASSERT_TRUE(package.SetUserID("uid:admin", key));
  // Only ipv differs and the sealed members stay valid, so the refusal comes from the version
  // alone.
  IdentityPackage newer = package;
  newer.ipv = "1.1";

  struct Case {
    std::string name, text, passphrase, error;
  };
  // "{}" is valid JSON without ipv, so it reports the version and not a JSON error.
  const Case cases[] = {
      {"version", *newer.Encode(), "right", "incorrect version"},
      {"passphrase", *package.Encode(), "wrong", "authentication failed"},
      {"empty passphrase", *package.Encode(), "", "authentication failed"},
      {"not base64", "%%%", "right", "illegal base64 data at input byte 0"},
      {"no version", Base64Encode(AsBytes("{}")), "right", "incorrect version"},
  };
  for (const Case& c : cases) {
    Result<UnpackedIdentity> r = IdentityPackageUnpack(c.text, c.passphrase);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  EXPECT_FALSE(IdentityPackageUnpack(Base64Encode(AsBytes("not json")), "right"));
  // The unchanged package opens, which shows that the refusals above come from the altered input.
  EXPECT_TRUE(IdentityPackageUnpack(*package.Encode(), "right"));
  EXPECT_EQ(*IdentityPackage{}.Encode(), "e30=");  // "{}": empty members are left out
  // 32 bytes is half the length of the derived sealing key, and the cipher refuses it.
  EXPECT_EQ(IdentityPackage{}.SetUserID("x", Bytes(32)).error().text(), "invalid key size");
}

}  // namespace
}  // namespace quork::crypto
