// Turns the stored proxy record into the transport of the backend client.
#pragma once

#include <string>
#include <string_view>

#include "backend/default_client.h"
#include "config/records.h"
#include "frame/context.h"
#include "frame/error.h"

namespace quork::config {

// A parsed proxy URL: scheme://[user:password@]host[:port].
struct ProxyURL {
  std::string scheme;  // "http" or "https"
  std::string host;    // without the port
  int port = 0;        // 0 when the URL names none
  bool has_user = false;
  std::string username;  // percent-decoded
  std::string password;  // percent-decoded
  // The URL with the password replaced by "xxxxx", safe to log.
  std::string Redacted() const;
};

// Builds the URL of an HTTP proxy: the https scheme when `host` contains
// "https", else http; the first occurrence of that scheme prefix removed from
// the host; credentials only when user name and password are both set, put in
// as they are. Returns the parse error of the URL otherwise; its text never
// holds the password.
Result<ProxyURL> prepareProxyURL(const Context* ctx, std::string_view username, std::string_view password,
                                 std::string_view host, int port, std::string_view type);

// Applies `config` to `client`: with no host or port 0 a direct transport;
// "http" a proxy at prepareProxyURL's URL; "socks5" a SOCKS5 server at
// host:port (RFC 1929 credentials when both are set); anything else fails
// with "unsupported proxy type". On success every request in flight on the
// old transport is cancelled and the new transport installed, under the
// client's lock. On failure nothing changes and the failure is logged (with
// the fields of `ctx`) and returned. The password is never logged.
Status SetupConnection(const Context* ctx, const ProxyConfig& config, backend::TransportSink& client);

}  // namespace quork::config
