#include "config/records.h"


namespace quork::config {

Status ValidateProxyConfig(const ProxyConfig& config) {
  const std::string& host = config.host;
  for (size_t i = 0; i < host.size(); ++i) {
    const auto b = static_cast<unsigned char>(host[i]);
    const bool c1 = b == 0xC2 && i + 1 < host.size() && static_cast<unsigned char>(host[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(host[i + 1]) <= 0x9F;  // U+0080 to U+009F in UTF-8
    if (b < 0x20 || b == 0x7F || c1) return Errorf("invalid proxy host: control character");
  }
  return {};
}

Status ErrorReportConfig::CheckWhole(const backend::Json& value) {
  if (value.is_object()) return {};
  return Errorf("json: cannot unmarshal {} into Go value of type {}", value.type_name(), kName);
}

Status ErrorReportConfig::CheckMember(std::string_view key, const backend::Json& value) {
  if (value.is_boolean()) return {};
  return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type bool", value.type_name(), kName, key);
}

}  // namespace quork::config
