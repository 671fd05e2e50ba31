#include "config/records.h"

namespace quork::config {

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
      if (backend::codec_internal::EqualFoldAscii(it.key(), "disable")) {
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
