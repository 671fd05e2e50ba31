/*
 * Checks the padding functions, the sealed buffer and the streaming decryptor against fixed
 * expectations and against one another. Predictable plaintext is sealed either by the cipher under
 * test or straight through OpenSSL, which gives a second opinion on the layout and can also seal
 * data with broken padding. The stream tests feed sealed bytes in chunks, collect the plaintext
 * handed to a sink and take the outcome from Finish. Error texts are compared word for word, so
 * rewording one in the implementation breaks these tests.
 */
#include "crypto/aes_cbc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <set>
#include <vector>

#include "crypto/random.h"

namespace quork::crypto {
namespace {

// The step 7 is odd, so the pattern repeats only after 256 bytes; a lost, doubled or swapped
// 16-byte block therefore shows up in a comparison.
Bytes Plain(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// The sealed layout built straight on OpenSSL, independent of the code under
// test: IV || AES-256-CBC(already padded data) || HMAC-SHA-256(IV || ciphertext).
Bytes SealRaw(ByteView key, ByteView padded) {
  // The IV is drawn first and stays at the front when the buffer grows, so the cipher reads it
  // from the place where the layout wants it.
  Bytes out = *GetRandomBytes(16);
  out.resize(16 + padded.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), out.data());
  // With OpenSSL's own padding off, the caller's bytes are encrypted exactly as given, even with
  // invalid padding. They must fill whole 16-byte blocks; EncryptUpdate then writes all the
  // ciphertext and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data() + 16, &len, padded.data(), static_cast<int>(padded.size()));
  EVP_CIPHER_CTX_free(ctx);
  unsigned int mac_len = 0;
  uint8_t mac[32];
  // Runs before the tag is appended, so out holds just IV and ciphertext. The key needs at least
  // 32 bytes, or the subtraction wraps; exactly 32 gives an empty HMAC key.
  HMAC(EVP_sha256(), key.data() + 32, static_cast<int>(key.size() - 32), out.data(), out.size(), mac, &mac_len);
  out.insert(out.end(), mac, mac + 32);
  return out;
}

Bytes Key64() { return *GetRandomBytes(64); }

// Works on its own copy. In a sealed buffer the last byte belongs to the tag, so IV and ciphertext
// stay intact.
Bytes FlipLastBit(Bytes b) {
  if (!b.empty()) b.back() ^= 1;
  return b;
}

TEST(Pkcs7Test, AddAndRemove) {
  struct Case {
    size_t size;
    uint8_t pad;
  };
  for (const Case& c : {Case{0, 16}, Case{1, 15}, Case{15, 1}, Case{16, 16}, Case{17, 15}}) {
    Bytes padded = PaddingAddPkcs7(Plain(c.size), 16);
    ASSERT_EQ(padded.size(), c.size + c.pad);
    EXPECT_TRUE(std::all_of(padded.begin() + static_cast<std::ptrdiff_t>(c.size), padded.end(),
                            [&](uint8_t b) { return b == c.pad; }));
    EXPECT_EQ(*PaddingRemovePkcs7(padded, 16), Plain(c.size));
  }
  // In order: no data, a zero count, a zero count after other bytes, a count above the block size,
  // two runs that claim 3 bytes but have only two 3s, and a consistent run of 17 that is still
  // longer than a block.
  const Bytes bad[] = {{}, {0}, {1, 2, 3, 0}, {17}, {2, 3, 3}, {1, 3, 3}, Bytes(17, 17)};
  for (const Bytes& b : bad) {
    Result<Bytes> r = PaddingRemovePkcs7(b, 16);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "padding error");
  }
  // The input need not be a multiple of the block size: the final 2 removes two bytes and leaves
  // the 9.
  EXPECT_EQ(*PaddingRemovePkcs7(Bytes{9, 2, 2}, 16), Bytes{9});
}

TEST(SealedBufferTest, LengthsAndRoundTrip) {
  const AesCBCEncryption cipher{Key64()};
  struct Case {
    size_t plain, sealed;
  };
  // Sealed size is 16 * (plain / 16 + 1) + 48. For 1000 bytes that is 63 blocks, 1008 + 48 = 1056;
  // for 16 bytes the extra padding block gives 32 + 48 = 80.
  for (const Case& c : {Case{0, 64}, Case{1, 64}, Case{15, 64}, Case{16, 80}, Case{17, 80}, Case{1000, 1056}}) {
    Result<Bytes> sealed = cipher.Encrypt(Plain(c.plain));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), c.sealed) << c.plain;
    EXPECT_EQ(*cipher.Decrypt(*sealed), Plain(c.plain));
  }
  // A fresh IV every time.
  EXPECT_NE(*cipher.Encrypt(Plain(5)), *cipher.Encrypt(Plain(5)));
  // Independently built buffers open too.
  EXPECT_EQ(*cipher.Decrypt(SealRaw(cipher.key.bytes(), PaddingAddPkcs7(Plain(40), 16))), Plain(40));
}

TEST(SealedBufferTest, ErrorTexts) {
  const AesCBCEncryption cipher{Key64()};
  const Bytes sealed = *cipher.Encrypt(Plain(20));
  struct Case {
    std::string name;
    AesCBCEncryption cipher;
    Bytes data;
    std::string error;
  };
  // The cases also pin the order of the checks: 63 fails on alignment although it is too short as
  // well, while 48 and 0 are aligned and fail on length. The padding cases carry a valid tag,
  // since otherwise authentication would fail first.
  const Case cases[] = {
      {"63 bytes", {cipher.key.Clone()}, Bytes(63), "invalid key size"},
      {"65 bytes", {cipher.key.Clone()}, Bytes(65), "invalid key size"},
      {"48 bytes", {cipher.key.Clone()}, Bytes(48), "invalid message"},
      {"empty", {cipher.key.Clone()}, Bytes{}, "invalid message"},
      {"short key", AesCBCEncryption{Bytes(31)}, sealed, "invalid key size"},
      {"wrong key", AesCBCEncryption{Key64()}, sealed, "authentication failed"},
      {"bad padding", {cipher.key.Clone()}, SealRaw(cipher.key.bytes(), Bytes(16, 0)), "padding error"},
      {"padding too long", {cipher.key.Clone()}, SealRaw(cipher.key.bytes(), Bytes(16, 17)), "padding error"},
  };
  for (const Case& c : cases) {
    Result<Bytes> r = c.cipher.Decrypt(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(r.error().Is(ErrorKind::kAuthenticationFailed), std::string_view(c.name) == "wrong key") << c.name;
  }
  // The sealed buffer has 80 bytes, 16 of IV, 32 of ciphertext and 32 of tag. A step of 5 bits
  // touches each byte at least once, so a change in any of the three parts must be caught by the
  // tag.
  for (size_t bit = 0; bit < sealed.size() * 8; bit += 5) {
    Bytes flipped = sealed;
    flipped[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(cipher.Decrypt(flipped).error().text(), "authentication failed") << bit;
  }
  // Encrypt insists on exactly 64 bytes, so even 32 is refused here, although Decrypt accepts that
  // size below.
  for (size_t size : {0, 32, 63, 65}) {
    EXPECT_EQ(AesCBCEncryption{Bytes(size)}.Encrypt(Plain(1)).error().text(), "invalid key size") << size;
  }
  // A 32-byte key means an empty HMAC key; still consistent with the layout.
  Bytes short_key = Key64();
  // Encrypt would refuse this key, so the buffer has to come from SealRaw.
  short_key.resize(32);
  EXPECT_EQ(*AesCBCEncryption{Secret::CopyOf(short_key)}.Decrypt(SealRaw(short_key, PaddingAddPkcs7(Plain(3), 16))), Plain(3));
}

// Collects what the stream decryptor delivers.
struct Collector {
  Bytes data;
  size_t largest_piece = 0;
  size_t pieces = 0;
  std::optional<Error> fail_after;  // refuse the second piece with this error
  // The returned function points back at this Collector, which must stay in place for as long as
  // the decryptor may call it.
  PlaintextSink Sink() {
    return [this](ByteView piece) -> Status {
      // Tested before anything is stored, so data holds accepted pieces only.
      if (fail_after && pieces >= 1) return std::unexpected(*fail_after);
      data.insert(data.end(), piece.begin(), piece.end());
      largest_piece = std::max(largest_piece, piece.size());
      ++pieces;
      return {};
    };
  }
};

// A total of 0 stands for the size of sealed. A cut shortens what is fed but not the announced
// length, which imitates a transfer that ends early. split must not be 0, or the loop would never
// advance.
Status StreamDecrypt(const Bytes& key, ByteView sealed, Collector& out, size_t split,
                     std::optional<size_t> cut = std::nullopt, uint64_t total = 0) {
  Result<AesCBCStreamDecryptor> d = AesCBCStreamDecryption{Secret::CopyOf(key)}.Decrypt(total ? total : sealed.size(), out.Sink());
  if (!d) return std::unexpected(d.error());
  const size_t end = cut.value_or(sealed.size());
  for (size_t pos = 0; pos < end; pos += split) {
    // The failed Feed's own error is dropped; Finish reports the outcome.
    if (!d->Feed(sealed.subspan(pos, std::min(split, end - pos)))) break;
  }
  return d->Finish();
}

TEST(StreamDecryptionTest, DecryptsEverySizeAndSplit) {
  const Bytes key = Key64();
  const AesCBCEncryption cipher{Secret::CopyOf(key)};
  struct Case {
    size_t plain;  // ciphertext blocks = plain / 16 + 1
    size_t split;
  };
  // Splits of 1, 7 and 999 bytes cut through cipher blocks, so partial blocks must be carried from
  // one Feed to the next; 1600 and 16384 are multiples of 16.
  const Case cases[] = {
      {0, 1},                // one ciphertext block: the shortest message
      {47, 7},               // 3 blocks (112 bytes in all is 4 blocks)
      {48, 1600},            // 4 blocks, L = 112
      {63 * 16, 16384},      // 64 blocks
      {99 * 16, 1600},       // exactly 100 blocks, padding is a whole block
      {100 * 16 - 1, 1600},  // exactly 100 blocks
      {200 * 16 - 1, 1600},  // exactly 200 blocks
      {199 * 16, 999},       // exactly 200 blocks
      {300000, 16384},       // several pieces
      {300000, 1 << 20},     // in one go
      {kStreamPieceSize, 1},  // byte by byte across a piece boundary
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "plain " << c.plain << " split " << c.split);
    const Bytes sealed = *cipher.Encrypt(Plain(c.plain));
    Collector out;
    Status s = StreamDecrypt(key, sealed, out, c.split);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(out.data == Plain(c.plain));
    EXPECT_LE(out.largest_piece, kStreamPieceSize);
  }
}

TEST(StreamDecryptionTest, PieceSinkTakesTheBuffersWithoutACopy) {
  const Bytes key = Key64();
  const AesCBCEncryption cipher{Secret::CopyOf(key)};
  // Size 1 lies below the 64-byte minimum, 1000 is not a multiple of the cipher block, and 512 KiB
  // is more than one Feed of 100000 bytes can fill.
  for (size_t piece_size : {size_t{1}, size_t{1000}, size_t{512 * 1024}}) {
    for (size_t plain : {size_t{0}, size_t{47}, size_t{300000}, size_t{2 << 20}}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece_size << " plain " << plain);
      const Bytes sealed = *cipher.Encrypt(Plain(plain));
      Bytes data;
      // Keeping the buffers alive also stops the allocator from reusing their addresses, which
      // would make the kept_at check fail without cause.
      std::vector<Bytes> kept;  // the full buffers the sink took, never to be written again
      std::set<const uint8_t*> kept_at;
      PieceSink sink = [&](Bytes& piece, size_t size) -> Status {
        EXPECT_LE(size, std::max<size_t>(piece_size, 64));
        EXPECT_FALSE(kept_at.contains(piece.data())) << "the decryptor wrote into a buffer the sink took";
        data.insert(data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(size));
        Bytes fresh(piece.size());
        std::swap(piece, fresh);
        // After the swap, fresh is the full buffer. Moving it into kept leaves its heap address
        // unchanged, so the recorded pointer stays valid.
        kept_at.insert(fresh.data());
        kept.push_back(std::move(fresh));
        return {};
      };
      Result<AesCBCStreamDecryptor> d = AesCBCStreamDecryption{Secret::CopyOf(key), piece_size}.Decrypt(sealed.size(), sink);
      ASSERT_TRUE(d);
      for (size_t pos = 0; pos < sealed.size(); pos += 100000) {
        ASSERT_TRUE(d->Feed(ByteView(sealed).subspan(pos, std::min<size_t>(100000, sealed.size() - pos))));
      }
      ASSERT_TRUE(d->Finish());
      EXPECT_TRUE(data == Plain(plain));
    }
  }
}

TEST(StreamDecryptionTest, RefusesBadLengthsBeforeReading) {
  struct Case {
    uint64_t total;
    size_t key_size;
    std::string error;
  };
  // An empty error means the decryptor must be created; a 32-byte key is enough for that. The
  // total goes straight to Decrypt, because StreamDecrypt would replace 0 by the data size.
  const Case cases[] = {
      {100, 64, "invalid key size"}, {48, 64, "invalid message"}, {0, 64, "invalid message"},
      {64, 31, "invalid key size"},  {96, 64, ""},                 {64, 32, ""},
  };
  for (const Case& c : cases) {
    Collector out;
    Result<AesCBCStreamDecryptor> d = AesCBCStreamDecryption{Bytes(c.key_size)}.Decrypt(c.total, out.Sink());
    if (c.error.empty()) {
      EXPECT_TRUE(d) << c.total;
    } else {
      ASSERT_FALSE(d) << c.total;
      EXPECT_EQ(d.error().text(), c.error);
    }
  }
}

TEST(StreamDecryptionTest, OutcomesAfterTheTag) {
  const Bytes key = Key64();
  const AesCBCEncryption cipher{Secret::CopyOf(key)};
  const Bytes plain = Plain(5000);
  const Bytes sealed = *cipher.Encrypt(plain);
  const Bytes wrong_tag = FlipLastBit(sealed);
  Bytes wrong_body = sealed;
  // Byte 100 is ciphertext byte 84, in block 5 counting from 0. In CBC this garbles plaintext
  // block 5 and flips one bit in block 6, but leaves the final padding valid, so the tag is what
  // fails.
  wrong_body[100] ^= 1;
  const Bytes bad_padding = SealRaw(key, Bytes(160, 0));
  // Has both faults: the tag failure is found last and replaces the padding error.
  const Bytes bad_padding_bad_tag = FlipLastBit(bad_padding);
  Bytes with_extra = sealed;
  with_extra.resize(sealed.size() + 10, 0xee);

  struct Case {
    std::string name;
    const Bytes* data;
    std::optional<size_t> cut;
    std::string error;
    bool all_plaintext;  // everything was delivered before the outcome
  };
  // Of 5056 sealed bytes, the cut at 2000 leaves the IV and 124 whole blocks. With the tag cut
  // off, all ciphertext has still arrived, so the full plaintext is expected despite the error.
  const Case cases[] = {
      {"wrong tag", &wrong_tag, std::nullopt, "tag invalid", true},
      {"changed ciphertext", &wrong_body, std::nullopt, "tag invalid", false},
      {"nothing at all", &sealed, 0, "cannot read IV: EOF", false},
      {"cut in the IV", &sealed, 10, "cannot read IV: unexpected EOF", false},
      {"cut in the ciphertext", &sealed, 2000, "cannot tag from stream: EOF", false},
      {"cut before the tag", &sealed, sealed.size() - 32, "cannot tag from stream: EOF", true},
      {"cut in the tag", &sealed, sealed.size() - 1, "cannot tag from stream: unexpected EOF", true},
      {"bad padding", &bad_padding, std::nullopt, "cannot remove padding: padding error", false},
      {"bad padding and tag", &bad_padding_bad_tag, std::nullopt, "tag invalid", false},
      {"extra bytes ignored", &with_extra, std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector out;
    Status s = StreamDecrypt(key, *c.data, out, 1000, c.cut, c.data == &with_extra ? sealed.size() : 0);
    if (c.error.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
    }
    // False means the delivered data is not checked, not that it must be incomplete.
    if (c.all_plaintext) {
      EXPECT_TRUE(out.data == plain);
    }
  }
}

TEST(StreamDecryptionTest, ReportsTheTransferErrorAndSinkFailure) {
  const Bytes key = Key64();
  const Bytes sealed = *AesCBCEncryption{Secret::CopyOf(key)}.Encrypt(Plain(200000));

  Collector out;
  Result<AesCBCStreamDecryptor> d = AesCBCStreamDecryption{Secret::CopyOf(key)}.Decrypt(sealed.size(), out.Sink());
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Feed(ByteView(sealed).first(5000)));
  EXPECT_EQ(d->received(), 5000u);
  Status s = d->Finish(Error("connection reset by peer"));
  EXPECT_EQ(s.error().text(), "cannot tag from stream: connection reset by peer");
  // The second call passes no read error, yet the stored text must come back.
  EXPECT_EQ(d->Finish().error().text(), s.error().text());  // the one outcome, repeated

  Collector refusing;
  refusing.fail_after = Error("disk full");
  d = AesCBCStreamDecryption{Secret::CopyOf(key)}.Decrypt(sealed.size(), refusing.Sink());
  ASSERT_TRUE(d);
  Status fed;
  size_t pos = 0;
  // A default Status is a success, which lets the loop start. pos also advances past the chunk
  // that failed, and the second 64 KiB piece ends at 131072 of 200000 bytes, so it must still be
  // below the total.
  for (; pos < sealed.size() && fed; pos += 4096) fed = d->Feed(ByteView(sealed).subspan(pos, std::min<size_t>(4096, sealed.size() - pos)));
  ASSERT_FALSE(fed);
  EXPECT_LT(pos, sealed.size());  // the feeder learns early and can stop the transfer
  EXPECT_EQ(d->Finish().error().text(), "cannot write to stream: disk full");
}

}  // namespace
}  // namespace quork::crypto
