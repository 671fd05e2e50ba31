// The base85 text encoding of protected keys and encrypted message bodies.
//
// Alphabet (digit value = position): 0-9, A-Z, a-z, then
// ! # $ % , ( ) * + - ; [ = ] ? @ ^ _ ` { | } ~
// Groups of four bytes, read big-endian, become five digits, most significant
// first; a short final group of n bytes gives n+1 digits. No delimiters, no
// line breaks, no abbreviation for zero groups. Shared with the messenger's
// other clients, so the alphabet and grouping bind byte for byte.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace quork::crypto {

// "abc" -> "VPaz", "abcd" -> "VPa!s"; empty input gives empty text.
std::string Base85Encode(ByteView bytes);

// Never fails: a character outside the alphabet counts as digit 0 (nothing is
// skipped, not even white space); arithmetic wraps modulo 2^32; a final group
// of k (2..4) characters is completed with the last digit (84) and gives k-1
// bytes; a single trailing character gives nothing.
Bytes Base85Decode(std::string_view text);

}  // namespace quork::crypto
