// The current user's data protection: texts sealed so that only this user
// can open them.
//
// Linux (the stand-in): sealed with a per-user 32-byte key
//   key file        data-protection.key in the credential-store directory,
//                   mode 0600, made on first use (the directory 0700)
//   protected text  "protected:v1:" + Base64(24-byte nonce || crypto_secretbox)
// Windows: the system's data protection for the current user
//   (CryptProtectData, no entropy, no prompt; the directory is not used)
//   protected text  "dpapi:v1:" + Base64(the system's blob)
//
// A text without the prefix is a readable one (written by hand or by an older
// version) and Unprotect() returns it as it is.
//
// Thread-safety: all calls may run concurrently, also from several processes;
// the key is created once (a second creator adopts the first one's key).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork::platform {

// The prefix of a protected text on this platform (see above).
extern const std::string_view kProtectedPrefix;
inline constexpr std::string_view kDataProtectionKeyFile = "data-protection.key";

class DataProtection {
 public:
  // The current user's protection: the key lives in CredentialDirectory(),
  // looked up at each call (a failure of the lookup fails that call).
  DataProtection() = default;
  // Keeps its key in `directory`/data-protection.key.
  explicit DataProtection(std::filesystem::path directory);

  // Seals `plain`; creates the key when there is none yet. Fails when the key
  // cannot be read or made (the error names the file, never the key).
  Result<std::string> Protect(std::string_view plain) const;
  // Opens a protected text; returns a readable text unchanged. Fails for a
  // protected text that is damaged or sealed with another key, or when the
  // key is missing.
  Result<std::string> Unprotect(std::string_view text) const;

  static bool IsProtected(std::string_view text) { return text.starts_with(kProtectedPrefix); }
  // Where the key is (or will be).
  Result<std::filesystem::path> KeyPath() const;

 private:
  Result<std::filesystem::path> Directory() const;
  std::optional<std::filesystem::path> directory_;
};

}  // namespace quork::platform
