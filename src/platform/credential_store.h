// The credential store of the Linux platform layer: the stand-in for the
// system's generic credentials. One file per credential in one directory:
//
//   directory  $QUORK_CREDENTIALS_DIR when set (and non-empty), else
//              ${XDG_DATA_HOME:-$HOME/.local/share}/quork-credentials, mode 0700
//   file name  the target name percent-encoded: every byte outside
//              A-Z a-z 0-9 . _ ~ - as %XX with upper-case hex digits
//   content    the blob bytes exactly, written atomically (temporary file in
//              the same directory + rename) with mode 0600
//
// The target name of a (service, user) pair is "service/user" (CredName), so
// the service's public key lives in "Quork%20background%20service%2FQuork".
//
// A missing credential is ErrSecretNotFound() ("secret not found in
// keyring"), compared by identity; other failures carry the system's text.
// Thread-safety: calls on one Keyring may run concurrently; a reader sees the
// old or the new content of an entry, never a mix.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork::platform {

// The wrapper's not-found error, one instance: "secret not found in keyring".
const Error& ErrSecretNotFound();

// The credential directory from the environment (see above). An error when
// neither $QUORK_CREDENTIALS_DIR, $XDG_DATA_HOME nor $HOME gives a location.
Result<std::filesystem::path> CredentialDirectory();

// "service/user".
std::string CredName(std::string_view service, std::string_view user);

// The file name of a target name (percent-encoded as above).
std::string CredentialFileName(std::string_view target);

class Keyring {
 public:
  // A store in `directory`; the directory is created (mode 0700) on the first Set.
  explicit Keyring(std::filesystem::path directory);
  // The store in CredentialDirectory().
  static Result<Keyring> Default();

  // Writes the credential of (service, user), replacing an earlier one.
  Status Set(std::string_view service, std::string_view user, std::string_view secret) const;
  // The blob of (service, user); ErrSecretNotFound() when there is none.
  Result<std::string> Get(std::string_view service, std::string_view user) const;
  // Removes the credential of (service, user); ErrSecretNotFound() when there is none.
  Status Delete(std::string_view service, std::string_view user) const;

  // The same three operations by target name.
  Status SetTarget(std::string_view target, std::string_view secret) const;
  Result<std::string> GetTarget(std::string_view target) const;
  Status DeleteTarget(std::string_view target) const;

  const std::filesystem::path& directory() const { return directory_; }
  // Where the credential of `target` is stored.
  std::filesystem::path PathOf(std::string_view target) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace quork::platform
