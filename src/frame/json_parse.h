// Parsing JSON text that may carry secrets (request bodies, configuration
// files, backend answers, key material). The library's own error text quotes
// the last token it read, which can be a piece of a password or a key; the
// errors made here name the position only:
//   "invalid JSON: syntax error at byte 17"
//
// Stateless and thread-safe.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/error.h"

namespace quork {

Result<nlohmann::json> ParseJson(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

}  // namespace quork
