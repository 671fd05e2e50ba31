/*
 * Empties OpenSSL's error queue oldest first, joining the reasons with "; ", so that no stale
 * entry is blamed for a later failure.
 */
#include "crypto/ssl_error.h"

#include <openssl/err.h>

#include <string>

namespace quork::crypto {

Error SslError(std::string_view what) {
  std::string reasons;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!reasons.empty()) reasons += "; ";
    reasons += buf;
  }
  if (reasons.empty()) return Error(std::string(what) + " failed");
  return Error(std::string(what) + ": " + reasons);
}

}  // namespace quork::crypto
