// The credential store of the Windows platform layer: the system's generic
// credentials. An entry has the target name "service/user", persistence
// local machine, no user name, comment or attributes, and the secret's bytes
// as its blob. The directory of the Linux layer has no meaning here; it is
// kept so that both layers have one interface.
#include "platform/credential_store.h"

#include <windows.h>
#include <wincred.h>

#include <fmt/format.h>

#include "frame/windows/win.h"

namespace quork::platform {

// GetTarget and DeleteTarget both report a missing entry with this error, so callers can tell it
// from other failures of the system calls.
const Error& ErrSecretNotFound() {
  static const Error err(ErrorKind::kNotFound, "secret not found in keyring");
  return err;
}

Result<std::filesystem::path> CredentialDirectory() { return std::filesystem::path(); }

// Set, Get and Delete all build the target name here, so an entry is found again under the same
// pair: "mail" and "ann" give "mail/ann".
std::string CredName(std::string_view service, std::string_view user) {
  std::string name;
  name.reserve(service.size() + 1 + user.size());
  name.append(service).append("/").append(user);
  return name;
}

std::string CredentialFileName(std::string_view target) { return std::string(target); }

Keyring::Keyring(std::filesystem::path directory) : directory_(std::move(directory)) {}

Result<Keyring> Keyring::Default() { return Keyring(std::filesystem::path()); }

std::filesystem::path Keyring::PathOf(std::string_view target) const {
  // No file stands behind this value. It is readable text in a path type, such as Windows
  // credential "mail/ann".
  return std::filesystem::path(win::Wide(fmt::format("Windows credential \"{}\"", target)));
}

Status Keyring::Set(std::string_view service, std::string_view user, std::string_view secret) const {
  return SetTarget(CredName(service, user), secret);
}

Result<std::string> Keyring::Get(std::string_view service, std::string_view user) const {
  return GetTarget(CredName(service, user));
}

Status Keyring::Delete(std::string_view service, std::string_view user) const {
  return DeleteTarget(CredName(service, user));
}

Status Keyring::SetTarget(std::string_view target, std::string_view secret) const {
  if (target.empty()) return std::unexpected(Error("empty credential name"));
  std::wstring name = win::Wide(target);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  // The structure borrows its pointers, so name and secret must live until CredWriteW returns. Its
  // fields are not const, hence the local copy of the name and the const_cast on the blob, which
  // the call only reads.
  cred.TargetName = name.data();
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  // Writing replaces a generic credential that already has this target, so no delete is needed
  // first.
  if (!CredWriteW(&cred, 0)) return std::unexpected(Error(win::ErrorText(GetLastError())));
  return {};
}

Result<std::string> Keyring::GetTarget(std::string_view target) const {
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(win::Wide(target).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    DWORD err = GetLastError();
    if (err == ERROR_NOT_FOUND) return std::unexpected(ErrSecretNotFound());
    return std::unexpected(Error(win::ErrorText(err)));
  }
  // The blob has a length and no terminator, so passing the size keeps zero bytes inside the
  // secret.
  std::string blob(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  // The wipe must come before CredFree, or the secret would linger in released memory. The copy
  // returned to the caller remains.
  SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
  CredFree(cred);
  return blob;
}

Status Keyring::DeleteTarget(std::string_view target) const {
  if (!CredDeleteW(win::Wide(target).c_str(), CRED_TYPE_GENERIC, 0)) {
    DWORD err = GetLastError();
    if (err == ERROR_NOT_FOUND) return std::unexpected(ErrSecretNotFound());
    return std::unexpected(Error(win::ErrorText(err)));
  }
  return {};
}

}  // namespace quork::platform
