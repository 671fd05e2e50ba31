// --jq: a jq program run over an answer's JSON with the jq library, so that
// scripts need no jq program (Windows has none).
//
// Stateless and thread-safe: each call compiles the program afresh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace quork::admin {

// The outputs of `program` over `json_text`, one text per output: a string
// as its bare text (as "jq -r" prints it), anything else as compact JSON.
// Failure: the program does not compile ("jq: ... compile error", with the
// library's messages), the input is no JSON, or the program stops with an
// error ("jq: error: ...").
Result<std::vector<std::string>> RunJq(std::string_view program, std::string_view json_text);

}  // namespace quork::admin
