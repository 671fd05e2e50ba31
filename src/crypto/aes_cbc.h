// AES-256-CBC with an HMAC-SHA-256 tag: the sealed buffer and its streaming
// decryptor, and PKCS#7 padding.
//
// Layout (shared with the messenger's other clients, binds byte for byte):
//   IV (16) || AES-256-CBC(PKCS#7(plaintext)) (16*n, n >= 1) || tag (32)
// Key: 64 bytes; bytes 0..31 are the AES-256 key, 32..63 the HMAC-SHA-256 key;
// the tag covers IV and ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "crypto/bytes.h"
#include "frame/secret.h"

namespace quork::crypto {

inline constexpr size_t kAesCBCKeySize = 64;

// Appends n = block_size - (length % block_size) bytes of value n (so a full
// block when already aligned).
Bytes PaddingAddPkcs7(ByteView data, size_t block_size);
// Removes the padding: the last byte n must be 1..block_size and the n-1
// bytes before it must equal n, else fails with "padding error". Never
// returns the data unchanged.
Result<Bytes> PaddingRemovePkcs7(ByteView data, size_t block_size);

// The sealed buffer. Stateless; thread-safe.
struct AesCBCEncryption {
  Secret key;

  // Fails with "invalid key size" unless the key has 64 bytes, "unable to get
  // iv: ..." when the random source fails. Output: 16 + 16*n + 32 bytes.
  Result<Bytes> Encrypt(ByteView plaintext) const;
  // Checks in order: length not a multiple of 16 -> "invalid key size";
  // length < 64 -> "invalid message"; key shorter than 32 bytes -> "invalid
  // key size"; tag mismatch (constant time, before any decryption) ->
  // "authentication failed"; bad padding -> "padding error".
  Result<Bytes> Decrypt(ByteView sealed) const;
};

// Receives plaintext pieces of at most the piece size, in order. An error
// stops the decryption ("cannot write to stream: <err>").
using PlaintextSink = std::function<Status(ByteView plaintext)>;

// Receives the decryptor's piece buffer itself, its first `size` bytes the
// next plaintext, and may take it: exchange `piece` for a buffer of its own
// (any size of at least 64 bytes) and keep the full one, so that plaintext
// reaches, say, a writing thread without being copied. An error stops the
// decryption like PlaintextSink's.
using PieceSink = std::function<Status(Bytes& piece, size_t size)>;

inline constexpr size_t kStreamPieceSize = 64 * 1024;

// Push-style streaming decryption of a sealed layout whose total length is
// known in advance (an attachment download). Feed it the encrypted bytes as
// they arrive (any split); it decrypts, hands the plaintext to the sink and
// keeps the HMAC running, holding at most one piece of plaintext. The one
// outcome comes from Finish, after the tag check.
//
// Plaintext reaches the sink BEFORE the tag is checked: when Finish fails,
// everything the sink received must be discarded.
//
// Not thread-safe: one thread feeds and finishes. Movable, not copyable.
class AesCBCStreamDecryptor {
 public:
  AesCBCStreamDecryptor(AesCBCStreamDecryptor&&) noexcept;
  AesCBCStreamDecryptor& operator=(AesCBCStreamDecryptor&&) noexcept;
  ~AesCBCStreamDecryptor();

  // Takes the next encrypted bytes. Bytes past the total length are ignored.
  // Fails once decryption has stopped for good (the sink refused plaintext,
  // or the padding of the last block is invalid): feed nothing more and call
  // Finish for the outcome.
  Status Feed(ByteView bytes);

  // Ends the stream and returns the outcome, exactly once (later calls repeat
  // it). The last recorded failure wins:
  //   "cannot read IV: <cause>" when fewer than 16 bytes arrived;
  //   "cannot write to stream: <sink error>";
  //   "cannot remove padding: padding error";
  //   "cannot tag from stream: <cause>" when the stream ended before its
  //     32-byte tag (after "cannot read junk: <cause>" for a short chunk);
  //   "tag invalid" when the tag does not match IV and ciphertext.
  // <cause> is `read_error`'s text when given (why the transfer stopped),
  // else "unexpected EOF".
  Status Finish(const std::optional<Error>& read_error = std::nullopt);

  uint64_t total_length() const;
  uint64_t received() const;  // bytes taken so far (at most the total length)

  struct State;  // opaque; defined with the decryption

 private:
  friend struct AesCBCStreamDecryption;
  explicit AesCBCStreamDecryptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct AesCBCStreamDecryption {
  Secret key;
  // Plaintext is handed on in pieces of up to this size (at least 64 bytes).
  size_t piece_size = kStreamPieceSize;

  // Checks before anything is read: total length not a multiple of 16 ->
  // "invalid key size"; fewer than one ciphertext block (length < 64) ->
  // "invalid message"; key shorter than 32 bytes -> "invalid key size".
  Result<AesCBCStreamDecryptor> Decrypt(uint64_t total_length, PlaintextSink sink) const;
  Result<AesCBCStreamDecryptor> Decrypt(uint64_t total_length, PieceSink sink) const;
};

}  // namespace quork::crypto
