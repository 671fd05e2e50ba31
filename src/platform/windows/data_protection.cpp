// The current user's data protection on Windows: CryptProtectData without
// extra entropy and without any prompt, the blob kept as Base64 text.
#include "platform/data_protection.h"

#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "frame/windows/win.h"

namespace quork::platform {

// Protect puts this mark before the Base64 text and Unprotect cuts it off by its length, so texts
// already stored depend on it.
const std::string_view kProtectedPrefix = "dpapi:v1:";

DataProtection::DataProtection(std::filesystem::path directory) : directory_(std::move(directory)) {}

Result<std::filesystem::path> DataProtection::Directory() const {
  if (directory_) return *directory_;
  return std::filesystem::path();
}

// There is no key file to point to, so this returns an error on every call.
Result<std::filesystem::path> DataProtection::KeyPath() const {
  return Errorf("the system keeps this user's data protection key");
}

Result<std::string> DataProtection::Protect(std::string_view plain) const {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::unexpected(Error(win::ErrorText(GetLastError())).Wrap("cannot protect data"));
  }
  // The encoded length counts a closing zero byte: 5 bytes need 8 characters, so b64 starts with 9
  // and is cut back to 8 below.
  std::string b64(sodium_base64_ENCODED_LEN(out.cbData, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), out.pbData, out.cbData, sodium_base64_VARIANT_ORIGINAL);
  LocalFree(out.pbData);
  b64.resize(std::strlen(b64.c_str()));
  return std::string(kProtectedPrefix) + b64;
}

Result<std::string> DataProtection::Unprotect(std::string_view text) const {
  // Text that IsProtected does not recognize comes back unchanged, without an error.
  if (!IsProtected(text)) return std::string(text);
  std::string_view b64 = text.substr(kProtectedPrefix.size());
  // Base64 decodes to fewer bytes than it has characters, so this size suffices; len receives the
  // real one, such as 3 for "QUJD".
  std::vector<unsigned char> blob(b64.size());
  size_t len = 0;
  // With no ignore set and no end pointer, a line break or an unread rest makes the decoding fail.
  if (sodium_base642bin(blob.data(), blob.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Errorf("protected text is not valid Base64");
  }
  DATA_BLOB in{static_cast<DWORD>(len), blob.data()};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::unexpected(Error(win::ErrorText(GetLastError())).Wrap("protected text does not open for this user"));
  }
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // Unlike the output in Protect, this buffer holds plain text, so it is cleared before its
  // release.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}

}  // namespace quork::platform
