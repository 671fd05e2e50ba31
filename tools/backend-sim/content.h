// Attachment content made on the fly: a seeded plaintext, sealed while it is
// streamed in the layout the messenger's clients upload (IV, AES-256-CBC
// ciphertext with PKCS#7 padding, HMAC-SHA-256 tag over IV and ciphertext).
// A download of any size costs a few buffers, never the whole file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "state.h"

namespace quork::sim {

// Bytes [offset, offset + n) of the plaintext for `seed`: the ChaCha20 key
// stream under SHA-256("quork-sim-content:" + seed), nonce zero.
void GeneratedPlaintext(std::string_view seed, uint64_t offset, uint8_t* out, size_t n);

// Length of the sealed form of `plaintext_size` bytes.
uint64_t SealedSize(uint64_t plaintext_size);

// Produces, on each call, a fresh stream of the sealed content: `key` is the
// 64-byte file key, `iv` 16 bytes.
ContentFactory SealedGenerator(crypto::Bytes key, crypto::Bytes iv, std::string seed, uint64_t plaintext_size);

// Runs `generator` once and keeps its whole output in memory; every download
// then serves those bytes in place, at memory speed (benchmarks use it so that
// the simulator's encryption is not what they measure). Costs the content's
// size in memory for as long as the share exists.
ContentFactory PreparedContent(const ContentFactory& generator);

}  // namespace quork::sim
