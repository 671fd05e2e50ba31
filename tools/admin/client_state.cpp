/*
 * Keeps a registration as one JSON credential holding two hex strings, the service key and the UI
 * secret key. The public half of the UI key is not stored, since loading derives it again from the
 * secret. A missing or malformed entry loads as nullopt, while a failed save comes back as an
 * error with context.
 */
#include "admin/client_state.h"

#include <sodium.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/credential_store.h"
#include "frame/json_parse.h"
#include "frame/secret.h"

namespace quork::admin {
namespace {

// Demands exactly kKeySize decoded bytes, so a short or long value is refused instead of filling
// the key partly.
std::optional<channel::KeyBytes> KeyFromHex(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  auto raw = channel::HexDecode(v.get<std::string>());
  if (!raw || raw->size() != channel::kKeySize) return std::nullopt;
  channel::KeyBytes key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

}  // namespace

std::optional<SavedRegistration> LoadRegistration(const std::filesystem::path& credentials_dir,
                                                  std::string_view service_user) {
  auto text = platform::Keyring(credentials_dir).Get(kStateService, service_user);
  if (!text) return std::nullopt;
  nlohmann::json doc = ParseJsonOrDiscarded(*text);
  if (!doc.is_object()) return std::nullopt;
  // A missing member becomes JSON null, which KeyFromHex refuses as it does a number.
  auto service = KeyFromHex(doc.value("service", nlohmann::json()));
  auto secret = KeyFromHex(doc.value("secret", nlohmann::json()));
  if (!service || !secret) return std::nullopt;
  SavedRegistration saved;
  saved.service_key = *service;
  // sodium_init returns 1 when the library is already set up, so only a negative result counts as
  // failure.
  if (sodium_init() < 0) return std::nullopt;
  saved.ui_key.sk = *secret;
  crypto_scalarmult_base(saved.ui_key.pk.data(), saved.ui_key.sk.data());
  return saved;
}

Status SaveRegistration(const std::filesystem::path& credentials_dir, const SavedRegistration& saved,
                        std::string_view service_user) {
  nlohmann::json doc = {{"service", channel::HexEncode(saved.service_key)},
                        {"secret", channel::HexEncode(saved.ui_key.sk)}};
  const Secret text(doc.dump());
  auto ok = platform::Keyring(credentials_dir).Set(kStateService, service_user, text.view());
  if (!ok) return std::unexpected(ok.error().Wrap("cannot save the registration"));
  return {};
}

}  // namespace quork::admin
