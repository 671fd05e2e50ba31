/*
 * Checks the signature format in two ways. The layout test rebuilds the expected bytes by hand and
 * verifies the Ed25519 signature with libsodium directly, so an error shared by Sign and Verify
 * would still show. The second test runs a table of altered inputs through Verify and compares the
 * outcome or a piece of the error text. Both start from the same fixed key, which makes the
 * signatures repeatable.
 */
#include "crypto/sshsig.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <functional>

#include "crypto/digest.h"

namespace quork::crypto::sshsig {
namespace {

constexpr std::string_view kNs = "quork-steward-export";

// A fixed key: seed 0, 1, ..., 31, then its public key.
Bytes FixedSecretKey() {
  Bytes seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  // sodium_init gives 0 the first time, 1 when it has already run and -1 on failure, so both tests
  // may call this helper.
  EXPECT_EQ(sodium_init() >= 0, true);
  // libsodium writes the secret key as seed then public key, the 64-byte form that Sign takes and
  // PublicOf cuts in half.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return Bytes(sk.begin(), sk.end());
}

Bytes PublicOf(const Bytes& sk) { return Bytes(sk.begin() + 32, sk.end()); }

// Writes the length into the lowest byte only, so the text must be at most 255 bytes. The 20-byte
// kNs gives 0, 0, 0, 20 and then the text; an empty text gives four zero bytes.
Bytes SshString(std::string_view s) {
  Bytes out{0, 0, 0, static_cast<uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The signature blob's bytes laid out field by field as OpenSSH defines
// them, and the Ed25519 signature checked over the data OpenSSH signs.
TEST(SshSigTest, SignatureHasOpenSshLayout) {
  const Bytes sk = FixedSecretKey();
  Result<std::string> armoured = Sign(sk, kNs, "{\"a\": 1}\n");
  ASSERT_TRUE(armoured) << armoured.error().text();

  // Armour: the begin line, Base64 lines of at most 70 characters, the end line.
  std::vector<std::string> lines;
  for (size_t at = 0; at < armoured->size();) {
    size_t lf = armoured->find('\n', at);
    // This must stop the test: npos + 1 wraps to 0, and the loop would start over without end.
    ASSERT_NE(lf, std::string::npos) << "every line ends in a line feed";
    lines.push_back(armoured->substr(at, lf - at));
    at = lf + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN SSH SIGNATURE-----");
  EXPECT_EQ(lines.back(), "-----END SSH SIGNATURE-----");
  std::string base64;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 70u);
    // Only the last Base64 line may be short. The 190-byte blob makes 256 characters, so the lines
    // hold 70, 70, 70 and 46.
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 70u);
    }
    base64 += lines[i];
  }
  Result<Bytes> blob = Base64Decode(base64);
  ASSERT_TRUE(blob);

  Bytes key_blob = SshString("ssh-ed25519");
  key_blob.insert(key_blob.end(), {0, 0, 0, 32});
  const Bytes pk = PublicOf(sk);
  key_blob.insert(key_blob.end(), pk.begin(), pk.end());
  EXPECT_EQ(PublicKeyBlob(pk), key_blob);

  // The six magic bytes carry no length. The version, 1, follows as a big-endian uint32, then the
  // key blob as a string of 4 + 11 + 4 + 32 = 51 bytes.
  Bytes expected_head = {'S', 'S', 'H', 'S', 'I', 'G', 0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(key_blob.size())};
  expected_head.insert(expected_head.end(), key_blob.begin(), key_blob.end());
  for (const Bytes& part : {SshString(kNs), SshString(""), SshString("sha512")}) {
    expected_head.insert(expected_head.end(), part.begin(), part.end());
  }
  // Then string(string "ssh-ed25519", string <64-byte signature>): 4 + 11 + 4 + 64.
  Bytes sig_head = {0, 0, 0, 83};
  Bytes type = SshString("ssh-ed25519");
  sig_head.insert(sig_head.end(), type.begin(), type.end());
  sig_head.insert(sig_head.end(), {0, 0, 0, 64});
  expected_head.insert(expected_head.end(), sig_head.begin(), sig_head.end());
  // The head is 126 bytes, so the blob must be 190. A shorter one has to stop here, since the
  // slice and the signature pointer below would run past its end.
  ASSERT_EQ(blob->size(), expected_head.size() + 64);
  EXPECT_EQ(Bytes(blob->begin(), blob->begin() + static_cast<long>(expected_head.size())), expected_head);

  // The signed data shares the magic, namespace, reserved field and hash name with the blob, but
  // has neither the version nor the key. The digest takes their place at the end.
  Bytes signed_data = {'S', 'S', 'H', 'S', 'I', 'G'};
  const std::array<uint8_t, 64> digest = Sha512(AsBytes("{\"a\": 1}\n"));
  for (const Bytes& part : {SshString(kNs), SshString(""), SshString("sha512")}) {
    signed_data.insert(signed_data.end(), part.begin(), part.end());
  }
  signed_data.insert(signed_data.end(), {0, 0, 0, 64});
  signed_data.insert(signed_data.end(), digest.begin(), digest.end());
  const uint8_t* signature = blob->data() + expected_head.size();
  EXPECT_EQ(crypto_sign_verify_detached(signature, signed_data.data(), signed_data.size(), pk.data()), 0);

  Result<std::string> line = AllowedSignersLine("uid:admin", kNs, pk);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "uid:admin namespaces=\"quork-steward-export\" ssh-ed25519 " + Base64Encode(key_blob));
  Result<Bytes> back = PublicKeyFromAllowedSigners(*line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pk);
}

TEST(SshSigTest, VerifyAcceptsOnlyTheSignedMessageKeyAndNamespace) {
  const Bytes sk = FixedSecretKey();
  const std::string message = "export.json bytes\n";
  Result<std::string> good = Sign(sk, kNs, message);
  ASSERT_TRUE(good);
  // The value 7 fills all 64 bytes. The second half is not the matching public key, which does no
  // harm because Sign derives that from the seed.
  Bytes other_seed(64, 7);
  Result<std::string> by_other = Sign(other_seed, kNs, message);
  ASSERT_TRUE(by_other);
  Result<std::string> other_ns = Sign(sk, "file", message);
  ASSERT_TRUE(other_ns);

  // The offset counts from the first Base64 line and includes line feeds, so 71 is the start of
  // the second line. The new character is still a Base64 letter and always differs from the old
  // one, so the change reaches the decoded blob.
  auto flip_in_body = [&](size_t line_offset) {
    std::string s = *good;
    size_t at = s.find('\n') + 1 + line_offset;
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    std::string name, armoured, message, ns;
    std::string error;  // empty: accepted
  };
  // The last column is a piece of Verify's error text. Two rows leave it empty without being plain
  // successes, and the loop picks them out by name.
  const Case cases[] = {
      {"good", *good, message, std::string(kNs), ""},
      {"CR LF line ends", [&] {
         std::string s;
         for (char c : *good) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(), message, std::string(kNs), ""},
      {"changed message", *good, "export.json bytes!\n", std::string(kNs), "does not match"},
      {"other namespace asked", *good, message, "file", "namespace"},
      {"signed in another namespace", *other_ns, message, std::string(kNs), "namespace"},
      {"signed by another key", *by_other, message, std::string(kNs), ""},
      {"changed signature byte", flip_in_body(60 + 70), message, std::string(kNs), ""},
      {"empty", "", message, std::string(kNs), "no armour"},
      {"cut short", good->substr(0, good->size() / 2), message, std::string(kNs), "no armour"},
      {"text after", *good + "x", message, std::string(kNs), "after the armour"},
      {"too long", std::string(kMaxArmouredSize + 1, '\n'), message, std::string(kNs), "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> key = Verify(c.armoured, c.ns, c.message);
    if (c.name == "signed by another key") {
      // Good in itself: it names its own key, which is not the expected one.
      ASSERT_TRUE(key);
      EXPECT_NE(*key, PublicOf(sk));
      continue;
    }
    // The changed byte must be refused, but with no set wording. It falls through to the checks
    // below, where searching for an empty text succeeds in whatever error came back.
    if (c.error.empty() && c.name != "changed signature byte") {
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(*key, PublicOf(sk));
      continue;
    }
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().text().find(c.error), std::string::npos) << key.error().text();
  }
}

}  // namespace
}  // namespace quork::crypto::sshsig
