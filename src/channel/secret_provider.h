// Where the service publishes its public key: the credential store, seen
// through the SecretProvider interface so that tests can hand in a fake.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "platform/credential_store.h"

namespace quork::channel {

class SecretProvider {
 public:
  virtual ~SecretProvider() = default;
  // Stores `secret` for (service, user), replacing an earlier one. The
  // trusted-application list is accepted for the interface and ignored.
  virtual Status Set(std::string_view service, std::string_view user, std::string_view secret,
                     const std::vector<std::string>& trusted_applications) = 0;
  virtual Result<std::string> Get(std::string_view service, std::string_view user) = 0;
  virtual Status Delete(std::string_view service, std::string_view user) = 0;
};

// The credential-store implementation. Failures are wrapped "cannot set
// secret", "cannot get secret" and "cannot delete secret"; a missing entry
// keeps platform::ErrSecretNotFound() as its root cause. Thread-safe.
class SecretService : public SecretProvider {
 public:
  explicit SecretService(platform::Keyring keyring);
  // Over the credential directory of the environment; when there is none,
  // every call fails with the reason.
  static SecretService Default();

  Status Set(std::string_view service, std::string_view user, std::string_view secret,
             const std::vector<std::string>& trusted_applications) override;
  Result<std::string> Get(std::string_view service, std::string_view user) override;
  Status Delete(std::string_view service, std::string_view user) override;

 private:
  explicit SecretService(Result<platform::Keyring> keyring) : keyring_(std::move(keyring)) {}
  Result<platform::Keyring> keyring_;
};

}  // namespace quork::channel
