/*
 * Encrypts and decrypts messages made of a 16-byte IV, AES-256-CBC ciphertext and a 32-byte
 * HMAC-SHA256 tag over both. The first 32 key bytes are for the cipher, the rest for the HMAC.
 * Whole-message decryption checks the tag first. The streaming path decrypts as bytes arrive:
 * Decrypt builds a State, Feed sorts bytes into IV, ciphertext and tag by position, and Finish
 * checks the tag. Its sink gets plaintext before that check, so the caller may rely on the content
 * only once Finish has succeeded.
 */
#include "crypto/aes_cbc.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/random.h"
#include "crypto/ssl_error.h"

namespace quork::crypto {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kIvSize = 16;
constexpr size_t kTagSize = 32;
constexpr size_t kAesKeySize = 32;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// The HMAC implementation, fetched once per process (fetching is costly).
EVP_MAC* HmacAlgorithm() {
  // Initialised on first use, even when threads race for it. A failed fetch stays null for the
  // life of the process, which NewHmacSha256 tests for.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

Result<MacCtx> NewHmacSha256(ByteView key) {
  MacCtx ctx(HmacAlgorithm() != nullptr ? EVP_MAC_CTX_new(HmacAlgorithm()) : nullptr);
  if (!ctx) return std::unexpected(SslError("cannot create hmac"));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // An empty key still needs a non-null pointer, or OpenSSL takes it as "keep the old key".
  static const uint8_t kEmpty = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) {
    return std::unexpected(SslError("cannot create hmac"));
  }
  return ctx;
}

// Both pointers are read without a length check, so the caller must supply 32 key bytes and 16 IV
// bytes.
Result<CipherCtx> NewCbcDecryptor(ByteView aes_key, const uint8_t* iv) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, aes_key.data(), iv) != 1) {
    return std::unexpected(SslError("openssl").Wrap("unable to create aes cipher"));
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // PKCS#7 is removed by hand, with our own error texts
  return ctx;
}

}  // namespace

// Adds at least one byte, so that removal is unambiguous. With 16-byte blocks, 5 bytes get 11
// bytes of value 11, and 16 bytes get a whole block of 16s. The count is stored in a byte, so
// block_size must be 1 to 255.
Bytes PaddingAddPkcs7(ByteView data, size_t block_size) {
  const size_t n = block_size - data.size() % block_size;
  Bytes out(data.begin(), data.end());
  out.insert(out.end(), n, static_cast<uint8_t>(n));
  return out;
}

// The last byte gives the count n, and the last n bytes must all equal it: a 16-byte block ending
// in four 4s returns 12 bytes. Checking n against the data size first keeps the loop's start from
// wrapping.
Result<Bytes> PaddingRemovePkcs7(ByteView data, size_t block_size) {
  if (data.empty()) return Errorf("padding error");
  const size_t n = data.back();
  if (n == 0 || n > block_size || n > data.size()) return Errorf("padding error");
  for (size_t i = data.size() - n; i < data.size(); ++i) {
    if (data[i] != n) return Errorf("padding error");
  }
  return Bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(n));
}

// Five bytes of plaintext are padded to 16 and sealed as 16 + 16 + 32 = 64 bytes. The random IV
// makes equal plaintexts give different results. The key size must match exactly, where Decrypt
// asks for 32 bytes or more.
Result<Bytes> AesCBCEncryption::Encrypt(ByteView plaintext) const {
  if (key.size() != kAesCBCKeySize) return Errorf("invalid key size");
  Result<Bytes> iv = GetRandomBytes(kIvSize);
  if (!iv) return Errorf("unable to get iv");
  const Secret padded(PaddingAddPkcs7(plaintext, kBlock));
  Bytes out(kIvSize + padded.size() + kTagSize);
  std::copy(iv->begin(), iv->end(), out.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The input is whole blocks and OpenSSL's padding is off, so one update writes all the
  // ciphertext and no final call is needed.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv->data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kIvSize, &len, padded.data(), static_cast<int>(padded.size())) != 1) {
    return std::unexpected(SslError("openssl").Wrap("unable to create aes cipher"));
  }
  Result<MacCtx> mac = NewHmacSha256(key.bytes().subspan(kAesKeySize));
  size_t mac_len = 0;
  if (!mac || EVP_MAC_update(mac->get(), out.data(), out.size() - kTagSize) != 1 ||
      EVP_MAC_final(mac->get(), out.data() + out.size() - kTagSize, &mac_len, kTagSize) != 1) {
    return std::unexpected(SslError("cannot compute hmac"));
  }
  return out;
}

Result<Bytes> AesCBCEncryption::Decrypt(ByteView sealed) const {
  if (sealed.size() % kBlock != 0) return Errorf("invalid key size");
  // The minimum is 64 bytes, because even an empty plaintext has a block of padding. It also keeps
  // the subtractions below from wrapping.
  if (sealed.size() < kIvSize + kBlock + kTagSize) return Errorf("invalid message");
  if (key.size() < kAesKeySize) return Errorf("invalid key size");
  const size_t body_end = sealed.size() - kTagSize;
  Result<MacCtx> mac = NewHmacSha256(key.bytes().subspan(kAesKeySize));
  std::array<uint8_t, kTagSize> tag{};
  size_t mac_len = 0;
  if (!mac || EVP_MAC_update(mac->get(), sealed.data(), body_end) != 1 ||
      EVP_MAC_final(mac->get(), tag.data(), &mac_len, tag.size()) != 1) {
    return std::unexpected(SslError("cannot compute hmac"));
  }
  // Compared in constant time, so the duration does not tell how many bytes matched. Coming before
  // decryption, it keeps an altered message from reaching the padding check.
  if (CRYPTO_memcmp(tag.data(), sealed.data() + body_end, kTagSize) != 0) return KindErrorf(ErrorKind::kAuthenticationFailed, "authentication failed");

  Result<CipherCtx> ctx = NewCbcDecryptor(key.bytes().first(kAesKeySize), sealed.data());
  if (!ctx) return std::unexpected(ctx.error());
  Secret plain = Secret::Zeros(body_end - kIvSize);
  int len = 0;
  if (EVP_DecryptUpdate(ctx->get(), plain.data(), &len, sealed.data() + kIvSize, static_cast<int>(plain.size())) !=
      1) {
    return std::unexpected(SslError("openssl").Wrap("unable to create aes cipher"));
  }
  return PaddingRemovePkcs7(plain.bytes(), kBlock);
}

// ---- streaming ----

struct AesCBCStreamDecryptor::State {
  Secret aes_key;
  Secret mac_key;
  uint64_t total = 0;
  // Offset of the next byte within the whole message; Feed uses it to tell IV, ciphertext and tag
  // apart.
  uint64_t received = 0;
  PlaintextSink sink;       // one of the two sinks is set
  PieceSink piece_sink;
  size_t piece_size = kStreamPieceSize;

  std::array<uint8_t, kIvSize> iv{};
  std::array<uint8_t, kTagSize> tag{};
  CipherCtx cipher;
  MacCtx mac;
  Bytes piece;          // decrypted plaintext not yet handed to the sink
  size_t buffered = 0;  // bytes of `piece` in use

  std::optional<Error> recorded;  // the last failure recorded while streaming
  bool stopped = false;           // nothing more is decrypted or delivered
  bool finished = false;
  Status outcome;

  // The pending plaintext is the attachment's content.
  ~State() { ScrubMemory(piece.data(), piece.size()); }

  uint64_t CipherEnd() const { return total - kTagSize; }

  // Hands the pending plaintext to the sink that is set. The buffer counts as empty afterwards
  // even if the sink fails, and such a failure stops the stream for good.
  Status Flush() {
    if (buffered == 0) return {};
    Status s = piece_sink ? piece_sink(piece, buffered) : sink(ByteView(piece.data(), buffered));
    buffered = 0;
    // The piece sink is handed the buffer itself. If fewer than 64 bytes remain after the call, it
    // is grown again, since TakeCiphertext needs room to write.
    if (piece.size() < 4 * kBlock) piece.resize(piece_size);
    if (!s) {
      recorded = s.error().Wrap("cannot write to stream");
      stopped = true;
      return std::unexpected(*recorded);
    }
    return {};
  }

  // Runs once the IV is complete. The IV must enter the HMAC before any ciphertext, because
  // Encrypt computes the tag in that order.
  Status StartCipher() {
    Result<CipherCtx> c = NewCbcDecryptor(aes_key.bytes(), iv.data());
    if (!c) return std::unexpected(c.error());
    cipher = std::move(*c);
    Result<MacCtx> m = NewHmacSha256(mac_key.bytes());
    if (!m) return std::unexpected(m.error());
    mac = std::move(*m);
    if (EVP_MAC_update(mac.get(), iv.data(), iv.size()) != 1) {
      return std::unexpected(SslError("hmac").Wrap("cannot write IV"));
    }
    return {};
  }

  // Decrypts ciphertext, keeping the pending plaintext under one piece.
  Status TakeCiphertext(const uint8_t* data, size_t size) {
    while (size > 0) {
      // EVP may release up to 15 bytes it held back, so leave room for them.
      if (piece.size() - buffered < 2 * kBlock) {
        if (Status s = Flush(); !s) return s;
      }
      // Keeps one block spare for the output: an empty 64-byte piece takes at most 48 bytes. The
      // check above ensures room for at least 16, so the loop always advances.
      const size_t n = std::min(size, piece.size() - buffered - kBlock);
      if (!recorded_hmac_failure && EVP_MAC_update(mac.get(), data, n) != 1) {
        // Recorded but not fatal: the tag check at the end settles the outcome.
        recorded = SslError("hmac").Wrap("cannot write hmac");
        recorded_hmac_failure = true;
      }
      int len = 0;
      if (EVP_DecryptUpdate(cipher.get(), piece.data() + buffered, &len, data, static_cast<int>(n)) != 1) {
        recorded = SslError("openssl").Wrap("cannot decrypt");
        stopped = true;
        return std::unexpected(*recorded);
      }
      buffered += static_cast<size_t>(len);
      received += n;
      data += n;
      size -= n;
      if (received == CipherEnd()) {
        // The last block came out whole in this call, so its padding is in `piece`.
        Result<Bytes> unpadded = PaddingRemovePkcs7(ByteView(piece.data() + buffered - kBlock, kBlock), kBlock);
        if (!unpadded) {
          // Nothing more is delivered, but the tag is still read and checked.
          recorded = unpadded.error().Wrap("cannot remove padding");
          // Returning success lets Feed go on to the tag, so that Finish can report a wrong tag
          // ahead of bad padding. Pieces delivered earlier are not taken back.
          buffered = 0;
          return {};
        }
        // Drops the padding: if 5 bytes of the last block are content, 11 are taken off.
        buffered -= kBlock - unpadded->size();
        return Flush();
      }
    }
    return {};
  }

  bool recorded_hmac_failure = false;
};

AesCBCStreamDecryptor::AesCBCStreamDecryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because State is defined in this file, and unique_ptr needs the complete type to
// destroy it. A moved-from decryptor has no state and must not be fed or finished.
AesCBCStreamDecryptor::AesCBCStreamDecryptor(AesCBCStreamDecryptor&&) noexcept = default;
AesCBCStreamDecryptor& AesCBCStreamDecryptor::operator=(AesCBCStreamDecryptor&&) noexcept = default;
AesCBCStreamDecryptor::~AesCBCStreamDecryptor() = default;

uint64_t AesCBCStreamDecryptor::total_length() const { return state_->total; }
uint64_t AesCBCStreamDecryptor::received() const { return state_->received; }

// Takes chunks of any size. With a total of 96, offsets 0 to 15 are IV, 16 to 63 ciphertext and 64
// to 95 tag, so a first chunk of 40 fills the IV and decrypts 24 bytes. Bytes beyond the total are
// ignored.
Status AesCBCStreamDecryptor::Feed(ByteView bytes) {
  State& st = *state_;
  if (st.finished || st.stopped) {
    return std::unexpected(st.recorded.value_or(Error("stream decryption has ended")));
  }
  const uint8_t* data = bytes.data();
  size_t size = bytes.size();
  while (size > 0 && st.received < st.total) {
    if (st.received < kIvSize) {
      const size_t n = std::min<size_t>(size, kIvSize - st.received);
      std::memcpy(st.iv.data() + st.received, data, n);
      st.received += n;
      data += n;
      size -= n;
      if (st.received == kIvSize) {
        if (Status s = st.StartCipher(); !s) {
          st.recorded = s.error();
          st.stopped = true;
          return s;
        }
      }
    } else if (st.received < st.CipherEnd()) {
      // Stops short of the tag, which must not be decrypted. TakeCiphertext advances received
      // itself, so it is not added to here.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, st.CipherEnd() - st.received));
      if (Status s = st.TakeCiphertext(data, n); !s) return s;
      data += n;
      size -= n;
    } else {
      const size_t at = static_cast<size_t>(st.received - st.CipherEnd());
      const size_t n = std::min(size, kTagSize - at);
      std::memcpy(st.tag.data() + at, data, n);
      st.received += n;
      data += n;
      size -= n;
    }
  }
  return {};
}

// The order of checks decides which error is reported: a stopped stream, then missing bytes, then
// the tag, and last a failure recorded without stopping. Later calls repeat the first outcome and
// ignore their argument.
Status AesCBCStreamDecryptor::Finish(const std::optional<Error>& read_error) {
  State& st = *state_;
  if (st.finished) return st.outcome;
  st.finished = true;
  // Why a read came up short: the caller's transfer error, else the end of the data
  // ("EOF" when the read got nothing at all, "unexpected EOF" when it got part).
  auto cause = [&](bool partial) { return read_error.value_or(Error(partial ? "unexpected EOF" : "EOF")); };
  auto fail = [&](Error err) {
    st.outcome = std::unexpected(std::move(err));
    return st.outcome;
  };
  if (st.stopped) return fail(*st.recorded);
  if (st.received < kIvSize) return fail(cause(st.received > 0).Wrap("cannot read IV"));
  if (st.received < st.total) {
    // True when the tag itself was cut short. Of 96 bytes, 70 received gives "unexpected EOF" and
    // 40 gives "EOF", unless the caller passed a transfer error.
    const bool partial = st.received > st.CipherEnd();
    return fail(cause(partial).Wrap("cannot tag from stream"));
  }
  std::array<uint8_t, kTagSize> expected{};
  size_t mac_len = 0;
  if (EVP_MAC_final(st.mac.get(), expected.data(), &mac_len, expected.size()) != 1 ||
      CRYPTO_memcmp(expected.data(), st.tag.data(), kTagSize) != 0) {
    return fail(Error("tag invalid"));
  }
  if (st.recorded) return fail(*st.recorded);
  st.outcome = {};
  return st.outcome;
}

namespace {

// Checks the sizes that the later arithmetic depends on before building the state, and copies both
// key parts so that the decryptor does not need d afterwards.
Result<std::unique_ptr<AesCBCStreamDecryptor::State>> NewStreamState(const AesCBCStreamDecryption& d,
                                                                     uint64_t total_length, bool has_sink) {
  if (total_length % kBlock != 0) return Errorf("invalid key size");
  // At least one ciphertext block: IV, one block, tag.
  if (total_length < kIvSize + kBlock + kTagSize) return Errorf("invalid message");
  if (d.key.size() < kAesKeySize) return Errorf("invalid key size");
  if (!has_sink) return Errorf("no plaintext sink");
  auto state = std::make_unique<AesCBCStreamDecryptor::State>();
  state->aes_key = Secret::CopyOf(d.key.bytes().first(kAesKeySize));
  state->mac_key = Secret::CopyOf(d.key.bytes().subspan(kAesKeySize));
  state->total = total_length;
  state->piece_size = std::max<size_t>(d.piece_size, 4 * kBlock);
  // No larger than the whole ciphertext needs (with room for what EVP holds back).
  const uint64_t needed = total_length - kIvSize - kTagSize + 2 * kBlock;
  // For a total of 96 this is 80 bytes if piece_size is larger, so the 48 bytes of ciphertext fit
  // without a flush before the padding check.
  state->piece.resize(static_cast<size_t>(std::min<uint64_t>(state->piece_size, needed)));
  return state;
}

}  // namespace

Result<AesCBCStreamDecryptor> AesCBCStreamDecryption::Decrypt(uint64_t total_length, PlaintextSink sink) const {
  Result<std::unique_ptr<AesCBCStreamDecryptor::State>> state = NewStreamState(*this, total_length, bool(sink));
  if (!state) return std::unexpected(state.error());
  (*state)->sink = std::move(sink);
  return AesCBCStreamDecryptor(std::move(*state));
}

// Differs from the other overload in the sink it fills; the other one stays empty, and Flush
// chooses by that.
Result<AesCBCStreamDecryptor> AesCBCStreamDecryption::Decrypt(uint64_t total_length, PieceSink sink) const {
  Result<std::unique_ptr<AesCBCStreamDecryptor::State>> state = NewStreamState(*this, total_length, bool(sink));
  if (!state) return std::unexpected(state.error());
  (*state)->piece_sink = std::move(sink);
  return AesCBCStreamDecryptor(std::move(*state));
}

}  // namespace quork::crypto
