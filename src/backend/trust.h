// Which certificate authorities a backend call trusts, beyond SSL_CERT_FILE
// and SSL_CERT_DIR (src/backend/posix, src/backend/windows).
#pragma once

#include <curl/curl.h>

namespace quork::backend {

// Linux: the system's bundle that libcurl was built with (nothing to set).
// Windows: the system's certificate store (CURLSSLOPT_NATIVE_CA), for the
// backend and for an HTTPS proxy.
void UseSystemTrust(CURL* easy);

}  // namespace quork::backend
