/*
 * Checks Seal and Open against stored vectors, against each other, and against messages damaged on
 * purpose. The vector tests for Seal inject the ephemeral and payload keys, so the sealed bytes
 * can be compared exactly; most other tests let Seal draw fresh keys and compare sizes, plaintext
 * and MessageInfo instead. Several tests reach into a message by byte offset, which ties them to
 * the MessagePack layout written for the two recipients of Party: changing that list moves the
 * header end, the packet sizes and the patched bytes.
 */
#include "crypto/saltpack.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "frame/path.h"

namespace quork::crypto::saltpack {
namespace {

// Bad hex fails the test without stopping it: ASSERT needs a function returning void, so EXPECT is
// used and value_or lets the caller go on with empty bytes.
Bytes Hex(const std::string& text) {
  Result<Bytes> b = HexDecode(text);
  EXPECT_TRUE(b) << text;
  return b.value_or(Bytes{});
}

// Shorter input leaves zeros at the end and longer input is cut; the min keeps copy_n inside both
// buffers.
std::array<uint8_t, 32> Hex32(const std::string& text) {
  Bytes b = Hex(text);
  std::array<uint8_t, 32> out{};
  std::copy_n(b.begin(), std::min<size_t>(32, b.size()), out.begin());
  return out;
}

// Read and parsed once, on the first call, then shared by reference. An unreadable file leaves the
// text empty, which makes parse throw.
const nlohmann::json& Vectors() {
  static const nlohmann::json vectors = [] {
    std::ifstream in(Utf8Path(STEWARD_SOURCE_DIR) / "src/crypto/testdata/saltpack-vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }();
  return vectors;
}

SecretKey Secret(const std::string& hex) { return SecretKey::FromPrivate(Hex32(hex)); }

// The bytes start 7, 138, 13 (269 - 256). As 131 is odd, the pattern runs through 256 different
// values before it repeats, so a result shifted by a few bytes does not compare equal.
Bytes PlainBytes(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

struct Party {
  SecretKey sender = Secret("49026afb3abd68b06b4e2daf805fce27740b6ef407b0157d8b36df3e0b5a3f6f");
  std::vector<SecretKey> recipients = {Secret("383a179eeafba88cfd7faa1d0ad8a77a880582a94270c88fc7e676e669b7069f"),
                                       Secret("82fe6afbec92310a8ded1dc964281006861a436f9872e2bed2740914f9a1e621")};
  // Keeps the order of `recipients`, so index i here is also the receiver_index that Open must
  // report.
  std::vector<PublicKey> Publics() const {
    std::vector<PublicKey> out;
    for (const SecretKey& r : recipients) out.push_back(r.public_key);
    return out;
  }
};

TEST(SaltpackVectorsTest, SealReproducesKnownMessages) {
  for (const char* name : {"v1_seal", "v2_seal"}) {
    SCOPED_TRACE(name);
    const nlohmann::json& v = Vectors().at(name);
    std::vector<PublicKey> recipients;
    for (const auto& r : v.at("recipient_secrets")) recipients.push_back(Secret(r.get<std::string>()).public_key);
    SealOptions options;
    options.major_version = v.at("version").get<int>();
    // With both keys injected nothing random is left in Seal, which is what allows the exact
    // comparison with the stored message below.
    options.ephemeral_secret = Hex32(v.at("ephemeral_secret").get<std::string>());
    options.payload_key = Hex32(v.at("payload_key").get<std::string>());
    Result<Bytes> sealed = Seal(AsBytes(v.at("plaintext").get<std::string>()),
                                Secret(v.at("sender_secret").get<std::string>()), recipients, options);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(HexEncode(*sealed), v.at("message").get<std::string>());
  }
}

TEST(SaltpackVectorsTest, OpenKnownMessagesWithEveryRecipient) {
  for (const char* name : {"v1_seal", "v2_seal"}) {
    SCOPED_TRACE(name);
    const nlohmann::json& v = Vectors().at(name);
    const Bytes message = Hex(v.at("message").get<std::string>());
    const SecretKey sender = Secret(v.at("sender_secret").get<std::string>());
    size_t index = 0;
    for (const auto& r : v.at("recipient_secrets")) {
      // The keyring holds a single key, so receiver_index shows which pair that key opened. The
      // recipients in the vector must therefore be listed in the order in which they were sealed.
      Result<Opened> opened = Open(message, Keyring({Secret(r.get<std::string>())}));
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(ToString(opened->plaintext), v.at("plaintext").get<std::string>());
      EXPECT_EQ(opened->info.sender, sender.public_key);
      EXPECT_FALSE(opened->info.anonymous_sender);
      EXPECT_EQ(opened->info.major_version, v.at("version").get<int>());
      EXPECT_EQ(opened->info.receiver_index, index++);
    }
  }
  const nlohmann::json& v = Vectors().at("v1_open");
  SharedSecretCache cache;
  for (int round = 0; round < 2; ++round) {  // the second round uses the cached sender secret
    Result<Opened> opened =
        Open(Hex(v.at("message").get<std::string>()), Keyring({Secret(v.at("recipient_secret").get<std::string>())}),
             &cache);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(ToString(opened->plaintext), "test message!");
    EXPECT_EQ(opened->info.receiver_index, 3u);
    // One sender and one recipient make one entry: the second round has to find it and not add
    // another.
    EXPECT_EQ(cache.size(), 1u);
  }
}

size_t CountPackets(const Bytes& message, int major, size_t recipients, size_t size) {
  // Header bin, then packets of (authenticators + secretbox) each; count by walking sizes.
  const size_t header = message[0] == 0xc4 ? 2 + message[1] : 3 + (message[1] << 8 | message[2]);
  // Rounds up: 0 bytes give 0 chunks, kChunkSize gives 1, kChunkSize + 1 gives 2.
  size_t chunks = (size + kChunkSize - 1) / kChunkSize;
  // Version 1 ends with an extra packet holding no plaintext, while version 2 flags its last data
  // packet as final and so needs at least one packet even for empty input. For 2 * kChunkSize
  // bytes that is 3 packets against 2.
  size_t packets = major == 1 ? chunks + 1 : std::max<size_t>(1, chunks);
  size_t expected = header;
  for (size_t k = 0; k < packets; ++k) {
    // The inner min stops the unsigned subtraction from wrapping. For size 1 in version 1, packet
    // k = 1 gives 1 - min(1, kChunkSize) = 0, the empty final chunk.
    const size_t chunk = std::min(kChunkSize, size - std::min(size, k * kChunkSize));
    const size_t box = chunk + 16;
    // A MessagePack bin takes a marker and a length of 1, 2 or 4 bytes. A full chunk has a box of
    // 1048592 bytes and takes the 5-byte form.
    const size_t bin_prefix = box < 256 ? 2 : box < 65536 ? 3 : 5;
    // In order: the packet's array byte, the final flag (version 2 only), the authenticators'
    // array byte, 34 bytes per authenticator (c4 20 and 32 bytes), then the box. A one-byte array
    // marker holds for at most 15 recipients. The empty final packet of version 1 with two
    // recipients takes 1 + 1 + 68 + 2 + 16 = 88 bytes.
    expected += 1 + (major == 2 ? 1 : 0) + 1 + recipients * 34 + bin_prefix + box;
  }
  EXPECT_EQ(message.size(), expected);
  return packets;
}

TEST(SaltpackTest, SizesRoundTripInBothVersions) {
  Party party;
  // Sizes on both sides of a chunk boundary, plus empty input, where the two versions differ in
  // how they end a message.
  const size_t sizes[] = {0, 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize};
  for (int major : {1, 2}) {
    for (size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << "v" << major << " size " << size);
      const Bytes plain = PlainBytes(size);
      Result<Bytes> sealed = Seal(plain, party.sender, party.Publics(), SealOptions{.major_version = major});
      ASSERT_TRUE(sealed) << sealed.error().text();
      CountPackets(*sealed, major, 2, size);
      for (size_t i = 0; i < party.recipients.size(); ++i) {
        Result<Opened> opened = Open(*sealed, Keyring({party.recipients[i]}));
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_TRUE(opened->plaintext == plain);
        EXPECT_EQ(opened->info.receiver_index, i);
        EXPECT_EQ(opened->info.sender, party.sender.public_key);
      }
    }
  }
}

TEST(SaltpackTest, FreshKeysEveryMessageAndOrderKept) {
  Party party;
  Result<Bytes> a = Seal(PlainBytes(10), party.sender, party.Publics());
  Result<Bytes> b = Seal(PlainBytes(10), party.sender, party.Publics());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Recipients are written in the caller's order: pair 0 is the first key.
  // Header: c5 LL LL, 96, a8 "saltpack", 92 01 00, 00, c4 20 <32>, c4 30 <48>, 92, 92 c4 20 <pk0>.
  const size_t pk0 = 3 + 1 + 9 + 3 + 1 + 34 + 50 + 1 + 1 + 2;
  // The parts listed above add up to offset 105. It holds only while the header needs the 3-byte
  // bin prefix, that is, while its content is longer than 255 bytes.
  EXPECT_TRUE(std::equal(party.recipients[0].public_key.begin(), party.recipients[0].public_key.end(),
                         a->begin() + pk0));
  // Duplicates are written as given; the first match opens.
  std::vector<PublicKey> dup = {party.recipients[1].public_key, party.recipients[1].public_key};
  Result<Bytes> d = Seal(PlainBytes(3), party.sender, dup);
  ASSERT_TRUE(d);
  EXPECT_EQ(Open(*d, Keyring({party.recipients[1]}))->info.receiver_index, 0u);
  // A keyring with several keys uses the first pair any of them matches.
  Result<Opened> multi = Open(*a, Keyring({party.recipients[1], party.recipients[0]}));
  ASSERT_TRUE(multi);
  // The keyring lists the second recipient first, yet pair 0 wins: the order in the message
  // decides, not the order of the keyring.
  EXPECT_EQ(multi->info.receiver_index, 0u);
  EXPECT_EQ(multi->info.receiver, party.recipients[0].public_key);
}

TEST(SaltpackTest, SealRefusals) {
  Party party;
  EXPECT_EQ(Seal(PlainBytes(1), party.sender, {}).error().text(), "no recipients");
  EXPECT_EQ(Seal(PlainBytes(1), party.sender, party.Publics(), {.major_version = 3}).error().text(),
            "unsupported version");
  std::vector<PublicKey> low_order = {PublicKey{}};
  EXPECT_EQ(Seal(PlainBytes(1), party.sender, low_order).error().text(), "invalid recipient public key");
}

// Builds damaged messages by re-packing a v1 or v2 message's packets.
struct Damage {
  std::string name;
  int major;
  // Edits the message in place. header_end is the offset of the first packet, and header_end +
  // first_packet_size is where the final packet of a version 1 message begins.
  std::function<void(Bytes&, size_t header_end, size_t first_packet_size)> apply;
  std::string error;
};

TEST(SaltpackTest, OpenRefusesDamagedMessages) {
  Party party;
  const Bytes plain = PlainBytes(100);
  const Damage cases[] = {
      {"flipped payload byte", 1, [](Bytes& m, size_t, size_t) { m[m.size() - 30] ^= 1; }, "authenticator mismatch"},
      {"flipped payload byte v2", 2, [](Bytes& m, size_t, size_t) { m[m.size() - 30] ^= 1; },
       "authenticator mismatch"},
      {"flipped header byte", 1, [](Bytes& m, size_t, size_t) { m[60] ^= 1; }, "cannot open sender secretbox"},
      {"dropped final packet", 1, [](Bytes& m, size_t h, size_t p) { m.resize(h + p); },
       "truncated: no final packet"},
      {"repeated final packet", 1,
       [](Bytes& m, size_t h, size_t p) {
         // Copied out first, because a vector must not be given a range of its own elements to
         // insert.
         Bytes last(m.begin() + static_cast<std::ptrdiff_t>(h + p), m.end());
         m.insert(m.end(), last.begin(), last.end());
       },
       "data after final packet"},
      {"trailing byte", 2, [](Bytes& m, size_t, size_t) { m.push_back(0); }, "data after final packet"},
      {"cut inside a packet", 1, [](Bytes& m, size_t h, size_t) { m.resize(h + 40); },
       "cannot read payload packet 0: unexpected EOF"},
      {"cut inside the header", 1, [](Bytes& m, size_t, size_t) { m.resize(100); },
       "cannot read header: unexpected EOF"},
      {"final flag cleared", 2, [](Bytes& m, size_t h, size_t) { m[h + 1] = 0xc2; }, "authenticator mismatch"},
      {"unsupported version", 1,
       [](Bytes& m, size_t, size_t) {
         // Offset 14 is the major version: 3 bytes of bin prefix, 1 array byte, 9 for the format
         // name and 1 for the array byte of the version pair.
         m[3 + 1 + 9 + 1] = 3;
       },
       "unsupported version"},
      {"signing mode", 1, [](Bytes& m, size_t, size_t) { m[3 + 1 + 9 + 3] = 1; }, "not an encryption message"},
      {"not a bin", 1, [](Bytes& m, size_t, size_t) { m[0] = 0x92; }, "malformed header: not a bin object"},
      {"empty", 1, [](Bytes& m, size_t, size_t) { m.clear(); }, "unexpected EOF"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> sealed = Seal(plain, party.sender, party.Publics(), {.major_version = c.major});
    ASSERT_TRUE(sealed);
    Bytes m = *sealed;
    // Reads the 2-byte length after the bin marker. Two visible recipients make 99 + 2 * 85 = 269
    // bytes of content, too long for a 1-byte length, so the header ends at 272.
    const size_t header_end = 3 + (m[1] << 8 | m[2]);
    // 188 bytes in version 1 and 189 in version 2, which adds the final flag. The prefix of 2
    // holds because the box, 116 bytes, is shorter than 256.
    const size_t first_packet = 1 + (c.major == 2) + 1 + 2 * 34 + 2 + plain.size() + 16;
    c.apply(m, header_end, first_packet);
    // The second recipient matters here. In version 1 the byte 30 from the end lies in that
    // recipient's authenticator of the final packet, as the last 18 bytes are the empty box and
    // its prefix; the first recipient's authenticator would be untouched.
    Result<Opened> opened = Open(m, Keyring({party.recipients[1]}));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), c.error);
  }
}

TEST(SaltpackTest, OpenRefusesStrangersAndEmptyV2) {
  Party party;
  Result<Bytes> sealed = Seal(PlainBytes(5), party.sender, party.Publics());
  ASSERT_TRUE(sealed);
  // The sender is not among the recipients, so even the key that sealed the message cannot open
  // it.
  EXPECT_EQ(Open(*sealed, Keyring({party.sender})).error().text(), "not addressed to this key");
  EXPECT_EQ(Open(*sealed, Keyring{}).error().text(), "no decryption keys");

  // A v2 message without any payload packet (what the other v2 writer makes of
  // an empty input) is truncated.
  Result<Bytes> empty = Seal({}, party.sender, party.Publics(), {.major_version = 2});
  ASSERT_TRUE(empty);
  const size_t header_end = 3 + ((*empty)[1] << 8 | (*empty)[2]);
  // Seal does write a final packet for empty input, so the packet is cut off here to leave the
  // header alone.
  empty->resize(header_end);
  EXPECT_EQ(Open(*empty, Keyring({party.recipients[0]})).error().text(), "truncated: no final packet");
}

TEST(SaltpackTest, SharedSecretCacheIsBounded) {
  Party party;
  SharedSecretCache cache(2);
  const Keyring ring({party.recipients[0]});
  for (const char* secret : {"01", "02", "03"}) {
    // The differing digits go into the last byte on purpose. X25519 clears the low three bits of
    // the first byte, so 01, 02 and 03 placed there would all give the same key pair.
    const SecretKey sender = Secret(std::string(62, '0') + secret);
    Result<Bytes> sealed = Seal(PlainBytes(20), sender, party.Publics());
    ASSERT_TRUE(sealed);
    // The second round finds the entry made by the first, so each sender adds one entry at most.
    for (int round = 0; round < 2; ++round) {
      Result<Opened> opened = Open(*sealed, ring, &cache);
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(opened->info.sender, sender.public_key);
    }
  }
  EXPECT_EQ(cache.size(), 1u);  // full after the second sender, so cleared for the third
}

// Anonymous senders and recipients are never written in production, but
// other clients may send them.
TEST(SaltpackTest, OpensAnonymousSenderAndRecipients) {
  Party party;
  const SecretKey ephemeral = Secret("3f2b7d6b6be9c8346627f924c8fa6a64668b7999c1653add88817d58408d0029");
  for (int major : {1, 2}) {
    SCOPED_TRACE(major);
    // Sealing with the ephemeral key as the sender is what an anonymous sender does.
    SealOptions options{.major_version = major, .ephemeral_secret = ephemeral.private_key, .hide_recipients = true};
    // The sender's public key then equals the ephemeral one in the header, which is how Open
    // recognises an anonymous sender.
    Result<Bytes> sealed = Seal(PlainBytes(33), ephemeral, party.Publics(), options);
    ASSERT_TRUE(sealed);
    for (size_t i = 0; i < party.recipients.size(); ++i) {
      // A key that is no recipient comes first. With the recipient keys hidden, Open has to get
      // past its failed attempts and still report the right pair.
      Result<Opened> opened = Open(*sealed, Keyring({party.sender, party.recipients[i]}));
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_TRUE(opened->info.anonymous_sender);
      EXPECT_EQ(opened->info.receiver_index, i);
      EXPECT_EQ(opened->plaintext, PlainBytes(33));
    }
    EXPECT_EQ(Open(*sealed, Keyring({party.sender})).error().text(), "not addressed to this key");
  }
}

}  // namespace
}  // namespace quork::crypto::saltpack
