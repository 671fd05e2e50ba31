// The JSON library's heaviest templates (parser, lexer, serializer and the most used members of both
// value types), declared here as compiled once, in json_instances.cpp. Every other file then calls
// that copy instead of generating its own, which was a large share of the build's time. Read by every
// file through the precompiled header; a file that misses it only compiles its own copy.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quork::json_instances {
using Plain = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using CharInput = nlohmann::detail::iterator_input_adapter<const char*>;
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
}  // namespace quork::json_instances

// X(declaration) for each class and member.
#define QUORK_JSON_CLASSES(X, J)                                                         \
  X(class nlohmann::detail::serializer<J>)                                               \
  X(class nlohmann::detail::json_sax_dom_parser<J>)                                      \
  X(class nlohmann::detail::json_sax_dom_callback_parser<J>)                             \
  X(class nlohmann::detail::lexer<J, quork::json_instances::CharInput>)                  \
  X(class nlohmann::detail::lexer<J, quork::json_instances::StringInput>)                \
  X(class nlohmann::detail::parser<J, quork::json_instances::CharInput>)                 \
  X(class nlohmann::detail::parser<J, quork::json_instances::StringInput>)               \
  X(J::basic_json(const J&))                                                             \
  X(J::basic_json(J::initializer_list_t, bool, nlohmann::detail::value_t))               \
  X(J::json_value::json_value(nlohmann::detail::value_t))                                \
  X(void J::json_value::destroy(nlohmann::detail::value_t))                              \
  X(J::string_t J::dump(int, char, bool, nlohmann::detail::error_handler_t) const)       \
  X(J::reference J::operator[](typename J::object_t::key_type))                          \
  X(J::reference J::operator[]<const char>(const char*))

#define QUORK_JSON_EXTERN(...) extern template __VA_ARGS__;
QUORK_JSON_CLASSES(QUORK_JSON_EXTERN, quork::json_instances::Plain)
QUORK_JSON_CLASSES(QUORK_JSON_EXTERN, quork::json_instances::Ordered)
#undef QUORK_JSON_EXTERN
