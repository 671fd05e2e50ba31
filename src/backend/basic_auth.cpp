/*
 * Builds the Basic Authorization header by joining user and password with a colon and
 * Base64-encoding the result with OpenSSL.
 */
#include "backend/basic_auth.h"

#include <openssl/evp.h>

namespace quork {

std::map<std::string, std::string> BasicAuth(const std::vector<std::string>& username_and_password) {
  std::string user, password;
  if (username_and_password.size() >= 2) {
    user = username_and_password[0];
    password = username_and_password[1];
  }
  std::string plain = user + ":" + password;
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: "user:pass" has 9 bytes,
  // needs 13, and is cut back to 12 below.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return {{"Authorization", "Basic " + encoded}};
}

}  // namespace quork
