/*
 * Sorts a response into redirect, refusal or content, and unseals what its headers carry.
 * ReadShareHead decides by status and leaves the length text to ParseContentLength;
 * OpenShareSecrets works on the headers separately, opening the file key first because the file
 * name is sealed with it. No state is kept between calls. Errors are wrapped from the inside out,
 * so the last Wrap stands first in the text.
 */
#include "archive/share_head.h"

#include <charconv>

#include <fmt/format.h>

#include "crypto/aes_cbc.h"
#include "crypto/protect.h"

namespace quork::archive {

Result<ShareHead> ReadShareHead(const backend::HttpResponseHead& head) {
  // Must come before the status check below, which refuses every 3xx: a 302 with Location returns
  // here, a 302 without one falls through to the wrong-status error.
  if (head.status_code >= 300 && head.status_code <= 399 && head.headers.Has("Location")) {
    return ShareHead{.location = head.headers.Get("Location")};
  }
  if (head.status_code < 200 || head.status_code > 299) {
    return std::unexpected(Error(fmt::format("api returned wrong status code: {}", head.status_code))
                               .Wrap("cannot get share")
                               .Wrap("cannot download share"));
  }
  const std::string length_text = head.headers.Get("Content-Length");
  if (length_text.empty()) return std::unexpected(Error("no content length header set").Wrap("cannot download share"));
  Result<int64_t> length = ParseContentLength(length_text);
  if (!length) {
    return std::unexpected(length.error().Wrap("cannot parse content length header").Wrap("cannot download share"));
  }
  return ShareHead{.length = *length};
}

Result<int64_t> ParseContentLength(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character that is not a digit: "12x" leaves ptr at the x, short
  // of end, and is refused, while "007" is read to the end and gives 7.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(Error(fmt::format("parsing \"{}\": value out of range", text)));
  }
  // A length is never negative: "-5" is refused like any other non-length.
  if (ec != std::errc() || ptr != end || text.starts_with('+') || text.starts_with('-')) {
    return std::unexpected(Error(fmt::format("parsing \"{}\": invalid syntax", text)));
  }
  return value;
}

Result<ShareSecrets> OpenShareSecrets(const backend::Headers& headers, const crypto::Key& key,
                                      crypto::saltpack::SharedSecretCache* cache) {
  auto failed = [](const Error& e) { return std::unexpected(e.Wrap("cannot decrypt file")); };
  Result<crypto::saltpack::Opened> file_key =
      crypto::DecryptSaltpackArmor85(headers.Get("X-Tavernix-Encryption-Key"), key, cache);
  if (!file_key) return failed(file_key.error());
  ShareSecrets out{.file_key = Secret(std::move(file_key->plaintext))};
  Result<crypto::Bytes> sealed_name = crypto::Base64Decode(headers.Get("X-Tavernix-Encrypted-Filename"));
  if (!sealed_name) return failed(sealed_name.error());
  // The cipher gets a clone, since out.file_key itself is still to be returned.
  const crypto::AesCBCEncryption name_cipher{out.file_key.Clone()};
  Result<crypto::Bytes> name = name_cipher.Decrypt(*sealed_name);
  if (!name) return failed(name.error());
  out.file_name = crypto::ToString(*name);
  return out;
}

}  // namespace quork::archive
