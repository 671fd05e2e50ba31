// Internal: OpenSSL's error queue as an error value.
#pragma once

#include <string_view>

#include "frame/error.h"

namespace quork::crypto {

// Drains the calling thread's OpenSSL error queue into "<what>: <reasons>"
// (or "<what> failed" when the queue is empty).
Error SslError(std::string_view what);

}  // namespace quork::crypto
