#include "backend/codec.h"

#include <sodium.h>

#include "frame/json_parse.h"

namespace quork::backend {

std::string Base64Encode(const Bytes& data) {
  const size_t size = sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the encoded length counts the terminating NUL
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Errorf("illegal base64 data at input byte {}", end ? end - text.data() : 0);
  }
  out.resize(size);
  return out;
}

namespace codec_internal {

std::string_view JsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error TypeError(const Json& value, std::string_view record, std::string_view key, std::string_view type) {
  // The value itself is never part of the text: it may be a secret sent with the wrong type.
  std::string kind(JsonKindName(value));
  if (key.empty()) return Error(fmt::format("json: cannot unmarshal {} into value of type {}", kind, type));
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", kind, record, key, type));
}

Result<Json> ParseJson(std::string_view text) { return quork::ParseOrderedJson(text); }

std::string DumpJson(const Json& json) {
  // Texts that are not valid UTF-8 are written with U+FFFD in place of the bad bytes rather than failing.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace codec_internal
}  // namespace quork::backend
