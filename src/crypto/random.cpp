#include "crypto/random.h"

#include <sodium.h>

namespace quork::crypto {

Result<Bytes> GetRandomBytes(int length) {
  if (length < 0) return Errorf("length must be positive value");
  // sodium_init is idempotent and thread-safe; it fails only when the
  // system's random source cannot be opened.
  if (sodium_init() < 0) {
    return std::unexpected(Error("libsodium initialisation failed").Wrap("unable to read random bytes"));
  }
  Bytes out(static_cast<size_t>(length));
  if (!out.empty()) randombytes_buf(out.data(), out.size());
  return out;
}

Result<Bytes> GenerateSalt(int length) { return GetRandomBytes(length); }

}  // namespace quork::crypto
