/*
 * Decodes a JSON request body into variables the caller owns. BindBody parses the text, then
 * BindObject finds a member for each listed field, checks its JSON type and writes through the
 * field's pointer. BindObject's error texts are built from the JSON kind, the record and the key,
 * so a secret of the wrong type is not echoed.
 */
#include "session/bind.h"

#include <fmt/format.h>

#include "frame/json_parse.h"
#include "frame/unicode.h"

namespace quork::session {
namespace {

std::string_view KindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace

Result<nlohmann::json> ParseBody(std::string_view body) { return ParseJson(body); }

Status BindObject(const nlohmann::json& value, std::string_view record, std::initializer_list<BindField> fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return Errorf("json: cannot unmarshal {} into value of type {}", KindName(value), record);
  }
  // Fields are written in list order, so a failure at the second leaves the first already set.
  for (const BindField& field : fields) {
    const nlohmann::json* member = nullptr;
    if (auto it = value.find(field.key); it != value.end()) {
      member = &*it;
    } else {
      // Runs only without an exact match. Members iterate in sorted key order and the first match
      // wins: for "password", "PASSWORD" is taken before "Password".
      for (auto it2 = value.begin(); it2 != value.end(); ++it2) {
        if (unicode::EqualFoldAscii(it2.key(), field.key)) {
          member = &*it2;
          break;
        }
      }
    }
    // An exact member that is null still hides other spellings: {"password":null,"Password":"x"}
    // leaves the target untouched.
    if (member == nullptr || member->is_null()) continue;
    if (auto* text = std::get_if<std::string*>(&field.target)) {
      if (!member->is_string()) {
        return Errorf("json: cannot unmarshal {} into field {}.{} of type string", KindName(*member), record,
                      field.key);
      }
      **text = member->get<std::string>();
    } else if (auto* secret = std::get_if<Secret*>(&field.target)) {
      // The copy below reads the string inside the JSON value, without a temporary std::string
      // holding the secret.
      if (!member->is_string()) {
        return Errorf("json: cannot unmarshal {} into field {}.{} of type string", KindName(*member), record,
                      field.key);
      }
      **secret = Secret::CopyOf(member->get_ref<const std::string&>());
    } else if (auto* flag = std::get_if<bool*>(&field.target)) {
      if (!member->is_boolean()) {
        return Errorf("json: cannot unmarshal {} into field {}.{} of type bool", KindName(*member), record,
                      field.key);
      }
      **flag = member->get<bool>();
    }
  }
  return {};
}

Status BindBody(std::string_view body, std::string_view record, std::initializer_list<BindField> fields) {
  Result<nlohmann::json> parsed = ParseBody(body);
  if (!parsed) return std::unexpected(parsed.error());
  return BindObject(*parsed, record, fields);
}

}  // namespace quork::session
