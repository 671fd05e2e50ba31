// The secure random source (libsodium's), safe for concurrent use.
#pragma once

#include "crypto/bytes.h"

namespace quork::crypto {

// Exactly `length` random bytes (zero gives an empty result). A negative
// length fails with "length must be positive value"; an unusable random
// source with "unable to read random bytes: <cause>".
Result<Bytes> GenerateSalt(int length);
// Same as GenerateSalt.
Result<Bytes> GetRandomBytes(int length);

}  // namespace quork::crypto
