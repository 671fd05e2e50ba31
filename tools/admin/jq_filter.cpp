/*
 * Runs a jq program over one JSON text with the jq C library and gathers its outputs as strings.
 * RunJq compiles first, so a bad program is reported before the input is parsed, then pulls the
 * results one at a time. The library counts references on its values and many of its calls consume
 * the one they are given, so a value still needed is passed as jv_copy.
 */
#include "admin/jq_filter.h"

#include <climits>
#include <memory>

extern "C" {
#include <jq.h>
#include <jv.h>
}

namespace quork::admin {
namespace {

std::string TextOf(jv value) {  // consumes `value`
  if (jv_get_kind(value) == JV_KIND_STRING) {
    // jv_string_length_bytes consumes its argument while jv_string_value only borrows; without the
    // copy the text could be read from a freed value.
    std::string text(jv_string_value(value), static_cast<size_t>(jv_string_length_bytes(jv_copy(value))));
    jv_free(value);
    return text;
  }
  jv dumped = jv_dump_string(value, 0);
  std::string text(jv_string_value(dumped), static_cast<size_t>(jv_string_length_bytes(jv_copy(dumped))));
  jv_free(dumped);
  return text;
}

void CollectMessage(void* data, jv message) {
  auto* messages = static_cast<std::string*>(data);
  if (!messages->empty()) *messages += "; ";
  std::string text = TextOf(message);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  *messages += text;
}

struct StateDeleter {
  void operator()(jq_state* state) const { jq_teardown(&state); }
};

}  // namespace

Result<std::vector<std::string>> RunJq(std::string_view program, std::string_view json_text) {
  // jv_parse_sized takes its length as an int, so a larger size would not survive the cast below.
  if (json_text.size() > static_cast<size_t>(INT_MAX)) return Errorf("jq: the answer is too large");
  std::unique_ptr<jq_state, StateDeleter> jq(jq_init());
  if (!jq) return Errorf("jq: cannot start the jq library");
  std::string messages;
  jq_set_error_cb(jq.get(), CollectMessage, &messages);
  if (!jq_compile(jq.get(), std::string(program).c_str())) {
    return Errorf("--jq {}: {}", program, messages.empty() ? "jq: compile error" : messages);
  }
  jv input = jv_parse_sized(json_text.data(), static_cast<int>(json_text.size()));
  if (!jv_is_valid(input)) {
    jv message = jv_invalid_get_msg(input);
    return Errorf("jq: the answer is no JSON: {}", TextOf(message));
  }
  jq_start(jq.get(), input, 0);
  std::vector<std::string> outputs;
  for (;;) {
    jv result = jq_next(jq.get());
    if (jv_is_valid(result)) {
      outputs.push_back(TextOf(result));
      continue;
    }
    // An invalid result with a message is an error; one without is the normal end of the outputs.
    if (jv_invalid_has_msg(jv_copy(result))) {
      jv message = jv_invalid_get_msg(result);
      return Errorf("jq: error: {}", TextOf(message));
    }
    jv_free(result);
    break;
  }
  return outputs;
}

}  // namespace quork::admin
