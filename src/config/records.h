// The records of the configuration files: the outbound proxy and the
// error-report switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "backend/codec.h"
#include "frame/error.h"

namespace quork::config {

// The outbound proxy. Members are left out of the JSON when empty or 0. In
// "proxy.config" the password is stored protected (see Service); in the JSON
// of the endpoints it is plain text.
struct ProxyConfig {
  static constexpr std::string_view kName = "ProxyConfig";
  std::string username;
  std::string password;
  std::string host;  // for an HTTP proxy it may carry a scheme
  int32_t port = 0;
  std::string type;  // "none", "http" or "socks5"; anything else is stored but not applied

  static constexpr auto Fields() {
    using backend::Member;
    return std::tuple{Member("username", &ProxyConfig::username), Member("password", &ProxyConfig::password),
                      Member("host", &ProxyConfig::host), Member("port", &ProxyConfig::port),
                      Member("type", &ProxyConfig::type)};
  }

  bool IsEmpty() const { return host.empty() || port == 0; }
};

// A proxy record that can be stored and applied: its host holds no control
// character (C0, DEL or C1), which would end or split the proxy's URL and
// the log lines that show it. Fails as "invalid proxy host: control character".
Status ValidateProxyConfig(const ProxyConfig& config);

// The error-report switch. `disable` true switches reporting off; a record
// without a value counts as not disabled.
//
// Decoded with backend::FromJson: the key matches exactly or without regard
// to letter case; null leaves it absent. A JSON value that is no object (null
// included) fails as "json: cannot unmarshal array into Go value of type
// ErrorReportConfig", a value that is no boolean as "json: cannot unmarshal
// string into Go struct field ErrorReportConfig.disable of type bool" (the
// JSON library's type names).
struct ErrorReportConfig {
  static constexpr std::string_view kName = "ErrorReportConfig";
  std::optional<bool> disable;

  static constexpr auto Fields() { return std::tuple{backend::Member("disable", &ErrorReportConfig::disable)}; }
  static Status CheckWhole(const backend::Json& value);
  static Status CheckMember(std::string_view key, const backend::Json& value);

  bool Disabled() const { return disable.value_or(false); }
  // {"disable":true} or {"disable":false}.
  nlohmann::ordered_json ToJson() const { return {{"disable", Disabled()}}; }
};

}  // namespace quork::config
