// Small helpers of the console's code for JSON records.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quork::admin::console {

// The text member `key` of `object`, or empty.
inline std::string TextOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace quork::admin::console
