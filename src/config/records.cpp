#include "config/records.h"

#include "frame/unicode.h"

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

Result<ErrorReportConfig> ErrorReportConfigFromJson(const nlohmann::json& json) {
  if (!json.is_object()) {
    return Errorf("json: cannot unmarshal {} into Go value of type ErrorReportConfig", json.type_name());
  }
  // An exact key wins over one that differs only in letter case.
  const nlohmann::json* value = nullptr;
  if (auto it = json.find("disable"); it != json.end()) {
    value = &*it;
  } else {
    for (auto it = json.begin(); it != json.end(); ++it) {
      if (unicode::EqualFoldAscii(it.key(), "disable")) {
        value = &it.value();
        break;
      }
    }
  }
  ErrorReportConfig config;
  if (value == nullptr || value->is_null()) return config;
  if (!value->is_boolean()) {
    return Errorf("json: cannot unmarshal {} into Go struct field ErrorReportConfig.disable of type bool",
                  value->type_name());
  }
  config.disable = value->get<bool>();
  return config;
}

}  // namespace quork::config
