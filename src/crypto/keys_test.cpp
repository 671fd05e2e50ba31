/*
 * Checks key generation, validation, comparison, keyring edits, the JSON form and the random byte
 * helpers against exact texts and values. Most tests start from a small valid record, change one
 * thing per table row and compare the resulting error text, so a reworded message fails here. The
 * generator test instead recomputes each public key with libsodium from the private half. Records
 * are built afresh for every row, and ASSERT guards the places where a later line would
 * dereference a missing result.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "crypto/random.h"

namespace quork::crypto {
namespace {

// Builds a record that passes Validate when usage and protocol fit together. The key text "AAAA"
// is valid Base64 for three zero bytes; times and fingerprint keep their defaults, which the JSON
// and AddKey tests rely on. The usage is moved only after the id and description have been made
// from it.
Key SampleKey(std::string usage, std::string protocol, std::string subject = "uid:admin") {
  Key k;
  k.key_id = "id-" + usage;
  k.encoding = "base64";
  k.description = usage + "PrivateKey";
  k.subject = std::move(subject);
  k.protocol = std::move(protocol);
  k.usage = std::move(usage);
  k.key = "AAAA";
  return k;
}

// Runs one set of checks over the three generators, then compares two separately generated pairs.
TEST(KeyGenerationTest, PairsShareIdentityAndCarryTheirMaterial) {
  struct Case {
    std::function<Result<KeyPair>(std::string_view, Time)> generate;
    std::string usage, protocol, private_description, public_description;
    size_t private_size;
  };
  // The lambdas are needed because each generator is overloaded with and without a time, so its
  // bare name could not be turned into a std::function. The private size also picks the derivation
  // used further down: 64 means Ed25519, 32 means Curve25519.
  const Case cases[] = {
      {[](std::string_view s, Time t) { return CreateIdentitySigningKey(s, t); }, "IdentitySigning", "TavernixEd25519", "IdentitySigningPrivateKey",
       "IdentitySigningPublicKey", 64},
      {[](std::string_view s, Time t) { return CreateIdentityEncryptionKey(s, t); }, "IdentityEncryption", "Saltpack", "IdentityEncryptionPrivateKey",
       "IdentityEncryptionPublicKey", 32},
      {[](std::string_view s, Time t) { return CreateMessagingEncryptionKey(s, t); }, "MessagingEncryption", "Saltpack", "MessagingEncryptionPrivateKey",
       "MessagingEncryptionPublicKey", 32},
  };
  // A time in another zone: both halves carry its instant, shown in UTC.
  const Time created = *Time::ParseRFC3339("2023-11-15T00:13:20.25+02:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    Result<KeyPair> pair = c.generate("tid:team", created);
    ASSERT_TRUE(pair) << pair.error().text();
    const Key& priv = pair->private_key;
    const Key& pub = pair->public_key;
    EXPECT_EQ(priv.key_id, pub.key_id);
    // SHA-256 gives 32 bytes: ten groups of three make 40 Base64 characters, and the two bytes
    // left over make three more plus one "=", 44 in all.
    EXPECT_EQ(priv.key_id.size(), 44u);
    EXPECT_EQ(priv.key_id.back(), '=');
    for (const Key* k : {&priv, &pub}) {
      EXPECT_EQ(k->subject, "tid:team");
      EXPECT_EQ(k->usage, c.usage);
      EXPECT_EQ(k->protocol, c.protocol);
      EXPECT_EQ(k->encoding, "base64");
      EXPECT_EQ(k->fingerprint, "");
      EXPECT_TRUE(k->expires_at.IsZero());
      EXPECT_EQ(k->created_at.offset(), 0);
      // 00:13:20.25 at +02:00 is 22:13:20.25 UTC on the day before, so a generator that kept the
      // caller's zone would fail both here and on the offset.
      EXPECT_EQ(k->created_at.RFC3339Nano(), "2023-11-14T22:13:20.25Z");
      EXPECT_TRUE(k->Validate());
    }
    EXPECT_EQ(priv.created_at, pub.created_at);
    EXPECT_EQ(priv.description, c.private_description);
    EXPECT_EQ(pub.description, c.public_description);
    Result<Secret> raw_priv = priv.GetRawKey();
    Result<Secret> raw_pub = pub.GetRawKey();
    ASSERT_TRUE(raw_priv && raw_pub);
    // The sizes must hold before going on, because the comparisons and libsodium calls below read
    // fixed lengths from these buffers without checking them.
    ASSERT_EQ(raw_priv->size(), c.private_size);
    ASSERT_EQ(raw_pub->size(), 32u);
    EXPECT_EQ(priv.key_id, KeyIDFor(raw_pub->bytes()));
    // Receives the public key recomputed from the private half by whichever branch runs, and is
    // compared with the generated one after it.
    std::array<uint8_t, 32> derived{};
    if (c.private_size == 64) {
      // Ed25519: seed || public key, and the seed really gives that public key.
      EXPECT_TRUE(std::equal(raw_pub->bytes().begin(), raw_pub->bytes().end(), raw_priv->bytes().begin() + 32));
      // libsodium also writes a full 64-byte secret key, which needs room although only the public
      // key is compared. It reads just the first 32 bytes of the private half, the seed.
      std::array<uint8_t, 64> sk{};
      crypto_sign_seed_keypair(derived.data(), sk.data(), raw_priv->data());
    } else {
      // A Curve25519 public key is the base point multiplied by the private scalar, so this must
      // reproduce the public half.
      crypto_scalarmult_base(derived.data(), raw_priv->data());
    }
    EXPECT_TRUE(std::equal(derived.begin(), derived.end(), raw_pub->bytes().begin()));
  }
  // These calls use the overload that takes no time. Equal arguments must still give different
  // private keys, and an empty subject is accepted.
  Result<KeyPair> a = CreateMessagingEncryptionKey("");
  Result<KeyPair> b = CreateMessagingEncryptionKey("");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key.key.view(), b->private_key.key.view());
  EXPECT_EQ(a->private_key.subject, "");
}

// Pins the error texts and the order of the checks in Key::Validate, reached through ValidateKey.
TEST(KeyTest, ValidateTexts) {
  struct Case {
    std::function<void(Key&)> change;
    std::string error;  // empty: valid
  };
  // The row that clears both key and id proves that the key is checked first. The lower-case
  // "saltpack" row proves that protocols are compared exactly, and the AES-GCM row that this
  // protocol is refused for a Key itself.
  const Case cases[] = {
      {[](Key&) {}, ""},
      {[](Key& k) { k.key = ""; k.key_id = ""; }, "key must not be empty"},
      {[](Key& k) { k.key_id = ""; }, "key id must not be empty"},
      {[](Key& k) { k.usage = "IdentitySigning"; }, "cannot use [IdentitySigning] inside [Saltpack] protocol"},
      {[](Key& k) { k.usage = "MessagingEncryption"; }, ""},
      {[](Key& k) { k.protocol = "TavernixEd25519"; },
       "cannot use [IdentityEncryption] inside [TavernixEd25519] protocol"},
      {[](Key& k) { k.protocol = "TavernixEd25519"; k.usage = "IdentitySigning"; }, ""},
      {[](Key& k) { k.protocol = "TavernixAESGCM"; }, "unsupported protocol[TavernixAESGCM]"},
      {[](Key& k) { k.protocol = "saltpack"; }, "unsupported protocol[saltpack]"},
      {[](Key& k) { k.encoding = "hex"; }, ""},  // the encoding is not checked
  };
  for (const Case& c : cases) {
    // A new record for each row keeps one row's change from leaking into the next.
    Key k = SampleKey("IdentityEncryption", "Saltpack");
    c.change(k);
    Status s = ValidateKey(&k);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.error;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
  EXPECT_EQ(ValidateKey(nullptr).error().text(), "key is nil");
  EXPECT_EQ(ValidateProtectedKey(nullptr).error().text(), "key is nil");
}

// Covers the checks a ProtectedKey adds for its encryption fields, plus one usage error to show
// that the plain Key checks apply to it as well.
TEST(KeyTest, ValidateProtectedKeyTexts) {
  struct Case {
    std::function<void(ProtectedKey&)> change;
    std::string error;
  };
  // AES-GCM is accepted here as the encryption protocol, together with "base64", although the same
  // name is refused as a key's own protocol.
  const Case cases[] = {
      {[](ProtectedKey&) {}, ""},
      {[](ProtectedKey& k) { k.usage = "IdentitySigning"; }, "cannot use [IdentitySigning] inside [Saltpack] protocol"},
      {[](ProtectedKey& k) { k.encryption_protocol = "TavernixEd25519"; },
       "unsupported encryption protocol[TavernixEd25519]"},
      {[](ProtectedKey& k) { k.encryption_protocol = "TavernixAESGCM"; k.encryption_encoding = "base64"; }, ""},
      {[](ProtectedKey& k) { k.encryption_encoding = "hex"; }, "unsupported encryption encoding[hex]"},
      {[](ProtectedKey& k) { k.encryption_key_id = ""; }, "encryption key id must not be empty"},
  };
  for (const Case& c : cases) {
    ProtectedKey k;
    k.key_id = "id";
    // Any non-empty text will do, since validation does not try to open the armour.
    k.key = "armor";
    k.protocol = "Saltpack";
    k.usage = "MessagingEncryption";
    k.encryption_protocol = "Saltpack";
    k.encryption_encoding = "base85";
    k.encryption_key_id = "a,b";
    c.change(k);
    Status s = k.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.error;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(KeyTest, EqualsIgnoresTimesAndGetRawKeyNeedsBase64) {
  Key a = SampleKey("IdentityEncryption", "Saltpack");
  Key b = a;
  b.created_at = Time::FromUnix(1700000000);
  b.expires_at = Time::FromUnix(1800000000);
  EXPECT_TRUE(a.Equals(b));
  EXPECT_TRUE(KeysEqual(&a, &b));
  EXPECT_FALSE(KeysEqual(&a, nullptr));
  EXPECT_FALSE(KeysEqual(nullptr, nullptr));
  // Appends "x" to one string field at a time on a fresh copy, so a field left out of Equals makes
  // its own round fail. A new string field that counts for equality has to be added to this list.
  for (std::string Key::*field : {&Key::key_id, &Key::encoding, &Key::description, &Key::subject, &Key::fingerprint,
                                  &Key::protocol, &Key::usage}) {
    Key c = a;
    c.*field += "x";
    EXPECT_FALSE(a.Equals(c));
  }
  // The key material is a Secret rather than a std::string, so the member pointer loop cannot
  // reach it and it gets its own check.
  Key other_material = a;
  other_material.key = std::string(a.key.view()) + "x";
  EXPECT_FALSE(a.Equals(other_material));

  a.key = "AAEC";
  // "AAEC" holds the six-bit values 0, 0, 4 and 2, which regroup into the bytes 0, 1, 2. The
  // explicit length 3 is needed because a literal starting with a zero byte would otherwise give
  // an empty view.
  EXPECT_EQ(a.GetRawKey()->view(), std::string_view("\0\1\2", 3));
  // Three characters without padding are not a complete Base64 group, so decoding fails.
  a.key = "AAE";
  EXPECT_FALSE(a.GetRawKey());
  a.encoding = "base85";
  // The key text is still the malformed "AAE", so getting this error shows that the encoding is
  // looked at before anything is decoded.
  EXPECT_EQ(a.GetRawKey().error().text(), "unsupported encoding[base85]");
}

// Pins exact matching of usage and subject, and that the first match in list order is returned.
TEST(KeyRingTest, GetKeyAndHasKey) {
  KeyRing ring;
  Key first = SampleKey("IdentityEncryption", "Saltpack", "uid:a");
  Key second = first;
  second.key = "BBBB";
  Key no_subject = SampleKey("MessagingEncryption", "Saltpack", "");
  ring.keys = {first, second, no_subject};

  EXPECT_EQ(ring.GetKey("IdentityEncryption", "uid:a")->key, "AAAA");  // the first of two
  EXPECT_TRUE(ring.GetKey("IdentityEncryption", "UID:A").error().RootIs(ErrNotFound()));
  EXPECT_EQ(ring.GetKey("IdentityEncryption", "UID:A").error().text(), "not found");
  EXPECT_TRUE(ring.GetKey("identityencryption", "uid:a").error().RootIs(ErrNotFound()));
  // An empty subject is an ordinary value and no wildcard: it finds the record without a subject,
  // but not one belonging to "uid:a".
  EXPECT_TRUE(ring.GetKey("MessagingEncryption", ""));
  EXPECT_FALSE(ring.GetKey("MessagingEncryption", "uid:a"));
  EXPECT_FALSE(ring.GetKey("IdentityEncryption", ""));

  // A copy: changing it leaves the ring alone.
  Key copy = *ring.GetKey("IdentityEncryption", "uid:a");
  copy.key = "changed";
  EXPECT_EQ(ring.keys[0].key, "AAAA");

  EXPECT_TRUE(ring.HasKey("MessagingEncryption"));
  EXPECT_FALSE(ring.HasKey("IdentitySigning"));
  EXPECT_FALSE(KeyRing{}.HasKey("IdentitySigning"));
}

// Walks through the outcomes in turn: first insert, equal key again, conflicting key, and a key of
// another usage.
TEST(KeyRingTest, AddKey) {
  KeyRing ring;
  Key k = SampleKey("IdentityEncryption", "Saltpack");
  ASSERT_TRUE(ring.AddKey(k));
  Key later = k;
  later.created_at = Time::FromUnix(1700000000);
  // This key differs only in its creation time, which Equals ignores, so adding it succeeds. The
  // stored record is not refreshed and keeps its zero time.
  EXPECT_TRUE(ring.AddKey(later));
  EXPECT_EQ(ring.keys.size(), 1u);
  EXPECT_TRUE(ring.keys[0].created_at.IsZero());

  Key other = k;
  other.key = "BBBB";
  Status s = ring.AddKey(other);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), 1000);
  // The subcode and message sit in a record on the root error, so the pointer has to be checked
  // before it is read.
  ASSERT_NE(s.error().Root().record(), nullptr);
  EXPECT_EQ(s.error().Root().record()->subcode, 1024);
  EXPECT_EQ(s.error().Root().record()->message, "Key already exists, cannot update and/or cannot add to keyring.");
  EXPECT_EQ(ring.keys.size(), 1u);

  ASSERT_TRUE(ring.AddKey(SampleKey("IdentitySigning", "TavernixEd25519")));
  EXPECT_EQ(ring.keys.size(), 2u);
  EXPECT_EQ(ring.keys[1].usage, "IdentitySigning");
}

// Pins which replacements survive when a later key in the new ring is refused.
TEST(KeyRingTest, ReplaceIdentityKeys) {
  const Key signing = SampleKey("IdentitySigning", "TavernixEd25519");
  const Key encryption = SampleKey("IdentityEncryption", "Saltpack");
  const Key messaging = SampleKey("MessagingEncryption", "Saltpack");
  Key new_signing = signing;
  new_signing.key = "NEWS";
  Key new_encryption = encryption;
  new_encryption.key = "NEWE";
  Key invalid_encryption = new_encryption;
  invalid_encryption.key_id = "";

  struct Case {
    std::string name;
    std::vector<Key> replacements;
    std::string error;
    std::vector<std::string> keys_after;  // key material of signing, encryption, messaging
  };
  // Keys are checked and applied one by one. With the messaging key first nothing changes; with it
  // second, the signing key already reads "NEWS" when the call fails. The invalid row behaves the
  // same way: signing is replaced, encryption keeps "AAAA".
  const Case cases[] = {
      {"empty", {}, "no keys in the new keyring", {"AAAA", "AAAA", "AAAA"}},
      {"both", {new_signing, new_encryption}, "", {"NEWS", "NEWE", "AAAA"}},
      {"messaging first", {messaging, new_signing}, "messaging key cannot be rotated", {"AAAA", "AAAA", "AAAA"}},
      {"messaging second", {new_signing, messaging}, "messaging key cannot be rotated", {"NEWS", "AAAA", "AAAA"}},
      {"invalid", {new_signing, invalid_encryption}, "key id must not be empty", {"NEWS", "AAAA", "AAAA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order signing, encryption, messaging must match keys_after, which is compared by index.
    // Rebuilding the ring per row discards partial replacements.
    KeyRing ring{{signing, encryption, messaging}};
    Status s = ring.ReplaceIdentityKeys(KeyRing{c.replacements});
    if (c.error.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
    }
    ASSERT_EQ(ring.keys.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ring.keys[i].key, c.keys_after[i]) << i;
  }
  // A usage the ring lacks is not added.
  KeyRing only_messaging{{messaging}};
  // The call succeeds although nothing was replaced, so a caller cannot tell from the status that
  // a usage was missing.
  EXPECT_TRUE(only_messaging.ReplaceIdentityKeys(KeyRing{{new_signing}}));
  EXPECT_EQ(only_messaging.keys.size(), 1u);
}

// Compares whole output strings, so a changed member order, a dropped empty member or different
// escaping fails.
TEST(KeyJsonTest, WritesEveryMemberInOrder) {
  Key k = SampleKey("IdentityEncryption", "Saltpack");
  // 520000000 nanoseconds print as ".52", because trailing zeros of the fraction are dropped.
  k.created_at = Time::FromUnix(1531816152, 520000000);
  EXPECT_EQ(EncodeJson(k),
            R"({"KeyID":"id-IdentityEncryption","Encoding":"base64","Description":"IdentityEncryptionPrivateKey",)"
            R"("Subject":"uid:admin","Fingerprint":"","Protocol":"Saltpack","Usage":"IdentityEncryption",)"
            R"("CreatedAt":"2018-07-17T08:29:12.52Z","ExpiresAt":"0001-01-01T00:00:00Z","Key":"AAAA"})");

  ProtectedKey p;
  p.description = "a<b>&c";
  // Local() changes the zone shown, not the instant, so the output must still end in "Z". A single
  // nanosecond needs all nine fraction digits.
  p.created_at = Time::FromUnix(1531816152, 1).Local();
  EXPECT_EQ(EncodeJson(p),
            R"({"KeyID":"","Encoding":"","Description":"a\u003cb\u003e\u0026c","Subject":"","Fingerprint":"",)"
            R"("Protocol":"","Usage":"","CreatedAt":"2018-07-17T08:29:12.000000001Z",)"
            R"("ExpiresAt":"0001-01-01T00:00:00Z","Key":"","EncryptionProtocol":"","EncryptionEncoding":"",)"
            R"("EncryptionKeyID":"","Status":"","ProtectedKeyID":""})");

  EXPECT_EQ(EncodeJson(KeyRing{}), "{}");
  KeyRing ring{{k}};
  EXPECT_EQ(EncodeJson(ring), R"({"Keys":[)" + EncodeJson(k) + "]}");
}

// Covers the round trip, loose member names, and which inputs are refused.
TEST(KeyJsonTest, ReadsLikeTheOtherClients) {
  Key k = SampleKey("MessagingEncryption", "Saltpack");
  k.created_at = Time::FromUnix(1700000000, 123456789);
  Result<Key> back = DecodeKeyJson(EncodeJson(k));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Equals(k));
  // Checked separately because Equals does not compare times; the nanoseconds must survive as
  // well.
  EXPECT_EQ(back->created_at, k.created_at);
  EXPECT_TRUE(back->expires_at.IsZero());

  // Case-insensitive member names, unknown members and null ignored, exact name wins.
  Result<Key> loose = DecodeKeyJson(
      R"({"keyid":"a","KEY":"b","Usage":null,"Extra":[1],"createdAt":"2020-01-02T03:04:05+01:00","usage":"u"})");
  ASSERT_TRUE(loose) << loose.error().text();
  EXPECT_EQ(loose->key_id, "a");
  EXPECT_EQ(loose->key, "b");
  // 03:04:05 at +01:00 is 02:04:05 UTC, which is 7445 seconds after midnight of 2 January 2020
  // (1577923200).
  EXPECT_EQ(loose->created_at, Time::FromUnix(1577930645));

  // In order: a number where text is expected, an unreadable time, an array instead of an object,
  // and text that breaks off inside a string.
  const char* bad[] = {R"({"KeyID":5})", R"({"CreatedAt":"yesterday"})", R"([1])", R"({"KeyID":")"};
  for (const char* text : bad) EXPECT_FALSE(DecodeKeyJson(text)) << text;

  Result<KeyRing> ring = DecodeKeyRingJson(R"({"keys":[{"Key":"x"},{"Key":"y"}]})");
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->keys.size(), 2u);
  EXPECT_EQ(ring->keys[1].key, "y");
  // An absent or null list reads as empty, while an object in place of the array is an error.
  EXPECT_TRUE(DecodeKeyRingJson("{}")->keys.empty());
  EXPECT_TRUE(DecodeKeyRingJson(R"({"Keys":null})")->keys.empty());
  EXPECT_FALSE(DecodeKeyRingJson(R"({"Keys":{}})"));

  // These members exist only on ProtectedKey, so the Key round trip above does not cover them.
  ProtectedKey p;
  p.encryption_key_id = "a,b";
  p.protected_key_id = "pk";
  Result<ProtectedKey> pback = DecodeProtectedKeyJson(EncodeJson(p));
  ASSERT_TRUE(pback);
  EXPECT_EQ(pback->encryption_key_id, "a,b");
  EXPECT_EQ(pback->protected_key_id, "pk");
}

TEST(RandomTest, Lengths) {
  // Zero is accepted and gives an empty result, although the error text for -1 speaks of a
  // positive value.
  EXPECT_TRUE(GenerateSalt(0)->empty());
  EXPECT_EQ(GenerateSalt(64)->size(), 64u);
  EXPECT_NE(*GenerateSalt(32), *GenerateSalt(32));
  EXPECT_EQ(GetRandomBytes(16)->size(), 16u);
  EXPECT_EQ(GenerateSalt(-1).error().text(), "length must be positive value");
  EXPECT_EQ(GetRandomBytes(-1).error().text(), "length must be positive value");
}

}  // namespace
}  // namespace quork::crypto
