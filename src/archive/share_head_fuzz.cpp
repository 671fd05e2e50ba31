// Fuzz target with property checks: the head of a share download as the
// transport hands it on, a status (a selector byte picks one of the telling
// ones, or the next two bytes give any) and header fields, through
// ReadShareHead and, for a content answer, OpenShareSecrets with a fixed
// member key. In a header value "@@" stands for the armour of a fixed file key
// sealed for the member and "##" for the Base64 of a file name sealed with
// that file key, so that both layers are reached.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "archive/share_head.h"
#include "crypto/aes_cbc.h"
#include "crypto/base85.h"
#include "crypto/bytes.h"
#include "crypto/saltpack.h"
#include "fuzz_input.h"

// Its own namespace, so that every target can share one unit in the regression check.
namespace quork::fuzz::share_head_target {

namespace {

using namespace quork;

constexpr std::string_view kFileName = "Quarterly report.pdf";

struct Fixture {
  crypto::Key member_key;  // the exported member's private messaging key
  crypto::Bytes file_key;
  std::string armor;        // file_key sealed for the member
  std::string sealed_name;  // Base64 of kFileName sealed with file_key
};

const Fixture& Fixed() {
  static const Fixture fixture = [] {
    Fixture f;
    crypto::saltpack::SecretKeyBytes bytes;
    bytes.fill(0x11);
    const crypto::RawSecretKey member = crypto::RawSecretKey::FromPrivate(bytes);
    bytes.fill(0x22);
    const crypto::RawSecretKey sender = crypto::RawSecretKey::FromPrivate(bytes);
    f.member_key.key = crypto::Base64Encode(member.private_key);
    f.member_key.encoding = "base64";
    f.member_key.protocol = "Saltpack";
    f.member_key.usage = "MessagingEncryption";
    f.file_key.assign(64, 0x44);
    crypto::saltpack::SealOptions options;
    options.ephemeral_secret = crypto::saltpack::SecretKeyBytes{};
    options.ephemeral_secret->fill(0x33);
    options.payload_key = std::array<uint8_t, 32>{};
    auto sealed = crypto::saltpack::Seal(f.file_key, sender, std::span(&member.public_key, 1), options);
    if (sealed) f.armor = crypto::Base85Encode(*sealed);
    auto name = crypto::AesCBCEncryption{Secret::CopyOf(f.file_key)}.Encrypt(crypto::AsBytes(kFileName));
    if (name) f.sealed_name = crypto::Base64Encode(*name);
    return f;
  }();
  return fixture;
}

std::string Expand(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value.substr(i, 2) == "@@") {
      out += Fixed().armor;
      ++i;
    } else if (value.substr(i, 2) == "##") {
      out += Fixed().sealed_name;
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

constexpr std::array<int, 16> kStatuses = {200, 201, 204, 206, 299, 300, 301, 302,
                                           307, 308, 399, 404, 500, 100, 199, 0};

bool Digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quork::fuzz::FuzzInput in(data, size);
  backend::HttpResponseHead head;
  const size_t pick = in.Pick(32);
  if (pick < kStatuses.size()) {
    head.status_code = kStatuses[pick];
  } else {
    const int high = in.Byte();
    head.status_code = (high << 8 | in.Byte()) % 1000;
  }
  for (int i = 0; i < 16 && !in.empty(); ++i) {
    const std::string_view name = in.Field();
    head.headers.Add(std::string(name), Expand(in.Field()));
  }

  Result<archive::ShareHead> read = archive::ReadShareHead(head);
  const bool redirect = head.status_code >= 300 && head.status_code <= 399 && head.headers.Has("Location");
  const bool content = head.status_code >= 200 && head.status_code <= 299;
  const std::string length_text = head.headers.Get("Content-Length");
  if (redirect) {
    FUZZ_CHECK(read && read->location == head.headers.Get("Location"));
    return 0;
  }
  if (!content) {
    FUZZ_CHECK(!read && read.error().text() == fmt::format("cannot download share: cannot get share: api returned "
                                                           "wrong status code: {}", head.status_code));
    return 0;
  }
  if (read) {
    // Accepted: digits only, and they print back as themselves.
    FUZZ_CHECK(!read->location && Digits(length_text) && read->length >= 0);
    const size_t first = length_text.find_first_not_of('0');
    FUZZ_CHECK(fmt::format("{}", read->length) == (first == std::string::npos ? "0" : length_text.substr(first)));
  } else {
    FUZZ_CHECK(read.error().text().starts_with("cannot download share: "));
    // Refused: not digits, or more than fits (at least 19 significant digits).
    const size_t first = length_text.find_first_not_of('0');
    FUZZ_CHECK(!Digits(length_text) || (first != std::string::npos && length_text.size() - first >= 19));
    return 0;
  }

  Result<archive::ShareSecrets> secrets = archive::OpenShareSecrets(head.headers, Fixed().member_key, nullptr);
  if (!secrets) {
    FUZZ_CHECK(secrets.error().text().starts_with("cannot decrypt file: "));
    return 0;
  }
  if (head.headers.Get("X-Tavernix-Encryption-Key") == Fixed().armor &&
      head.headers.Get("X-Tavernix-Encrypted-Filename") == Fixed().sealed_name) {
    FUZZ_CHECK(secrets->file_key == crypto::ToString(Fixed().file_key) && secrets->file_name == kFileName);
  }
  return 0;
}

}  // namespace quork::fuzz::share_head_target
