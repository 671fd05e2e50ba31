// The head of a share download, read before any byte of its body: whether it
// redirects, the length of the encrypted content (Content-Length), and the
// file key and file name that its X-Tavernix-* headers carry for the exported
// member. Functions of the head alone (share_head_fuzz.cpp drives them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/transport.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"
#include "crypto/saltpack.h"
#include "frame/error.h"

namespace quork::archive {

struct ShareHead {
  std::optional<std::string> location;  // a redirect (3xx with a Location): where to; nothing else is read
  int64_t length = 0;                   // otherwise: the encrypted content's length in bytes
};

// Errors:
//   "cannot download share: cannot get share: api returned wrong status code: <status>"
//   "cannot download share: no content length header set" (missing or empty)
//   "cannot download share: cannot parse content length header: parsing \"<text>\": invalid syntax"
//   (or "value out of range")
Result<ShareHead> ReadShareHead(const backend::HttpResponseHead& head);

// A Content-Length value: decimal digits only (no sign, no blank), within
// int64. Errors: "parsing \"<text>\": invalid syntax" or "... value out of range".
Result<int64_t> ParseContentLength(std::string_view text);

struct ShareSecrets {
  Secret file_key;         // the AES-CBC file key
  std::string file_name;   // the file name as the sender gave it
};

// Opens X-Tavernix-Encryption-Key (armour) with the member's `key`, then
// X-Tavernix-Encrypted-Filename (standard Base64 of the name sealed with the
// file key). Errors: "cannot decrypt file: <cause>".
Result<ShareSecrets> OpenShareSecrets(const backend::Headers& headers, const crypto::Key& key,
                                      crypto::saltpack::SharedSecretCache* cache);

}  // namespace quork::archive
