#include "frame/json_parse.h"

namespace quork {
namespace {

template <typename J>
Result<J> ParseText(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Errorf("invalid JSON: syntax error at byte {}", e.byte);
  } catch (const nlohmann::json::exception&) {
    return Errorf("invalid JSON");
  }
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) { return ParseText<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) { return ParseText<nlohmann::ordered_json>(text); }

}  // namespace quork
