/*
 * Forwards each call to a keyring and prefixes failures with the operation that failed. The
 * keyring is held as a Result, so a failure to open it is kept and reported by each later call
 * instead of at construction.
 */
#include "channel/secret_provider.h"

namespace quork::channel {

SecretService::SecretService(platform::Keyring keyring) : keyring_(std::move(keyring)) {}

// A failed lookup of the default keyring does not throw or end here; it surfaces on first use.
SecretService SecretService::Default() { return SecretService(platform::Keyring::Default()); }

Status SecretService::Set(std::string_view service, std::string_view user, std::string_view secret,
                          const std::vector<std::string>& /*trusted_applications*/) {
  // The stored opening error gets the same prefix as a failed write, so callers see one wording
  // for both.
  if (!keyring_) return std::unexpected(keyring_.error().Wrap("cannot set secret"));
  if (auto ok = keyring_->Set(service, user, secret); !ok) return std::unexpected(ok.error().Wrap("cannot set secret"));
  return {};
}

Result<std::string> SecretService::Get(std::string_view service, std::string_view user) {
  if (!keyring_) return std::unexpected(keyring_.error().Wrap("cannot get secret"));
  auto got = keyring_->Get(service, user);
  if (!got) return std::unexpected(got.error().Wrap("cannot get secret"));
  return got;
}

Status SecretService::Delete(std::string_view service, std::string_view user) {
  if (!keyring_) return std::unexpected(keyring_.error().Wrap("cannot delete secret"));
  if (auto ok = keyring_->Delete(service, user); !ok) {
    return std::unexpected(ok.error().Wrap("cannot delete secret"));
  }
  return {};
}

}  // namespace quork::channel
