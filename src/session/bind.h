// Decoding of the UI's request bodies into plain records, for bodies that
// carry secrets (passwords, passphrases): no error text produced here ever
// repeats any part of the body.
//
// Members are matched to fields by their exact key first, else without
// regard to ASCII letter case; unknown members are ignored; a member that is
// null or absent keeps the field's value; a member of the wrong JSON type
// fails. A body that is JSON null binds as an empty object.
//
// Stateless and thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "frame/error.h"
#include "frame/secret.h"

namespace quork::session {

struct BindField {
  std::string_view key;
  std::variant<std::string*, Secret*, bool*> target;
};

// Parses the body text. Failure: "invalid JSON: syntax error at byte N".
Result<nlohmann::json> ParseBody(std::string_view body);

// Fills the targets from the members of `value`. Failure texts name the
// record and key, for example "json: cannot unmarshal number into field
// RegisterRequest.password of type string".
Status BindObject(const nlohmann::json& value, std::string_view record, std::initializer_list<BindField> fields);

// ParseBody and BindObject in one.
Status BindBody(std::string_view body, std::string_view record, std::initializer_list<BindField> fields);

}  // namespace quork::session
