// Reading request records the way the backend does: keys matched exactly or,
// failing that, without regard to letter case; a missing key or null leaves
// the field empty; a value of the wrong JSON type is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quork::sim {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The member `key` of `obj` (exact match first, then any letter case), or
// nullptr when `obj` is no object, the key is absent or its value is null.
const json* FindMember(const json& obj, std::string_view key);

// The text with ASCII letters in lower case.
std::string LowerAscii(std::string_view text);

// Parses text as JSON; nullopt when it is not valid JSON.
std::optional<json> ParseJson(std::string_view text);

// Reads typed fields of one JSON object and remembers the first type error.
// Not thread-safe; one reader per request.
class FieldReader {
 public:
  explicit FieldReader(const json& obj);

  std::string Text(std::string_view key);
  int64_t Int(std::string_view key);
  bool Bool(std::string_view key);
  std::vector<std::string> TextList(std::string_view key);
  // The member as it is (null when absent); objects and lists are not checked.
  json Raw(std::string_view key);
  // A member that must be a JSON object (or absent: the empty object).
  json Object(std::string_view key);
  // A member that must be a JSON array (or absent: the empty array).
  json Array(std::string_view key);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void Fail(std::string_view key, std::string_view want);
  const json& obj_;
  std::string error_;
};

// The same value with its member order kept (for answers).
inline ojson Ordered(const json& value) { return ojson::parse(value.dump()); }

// Writes `key` into `out` unless `value` is empty (the backend's omission rule).
void PutText(ojson& out, const char* key, const std::string& value);
void PutInt(ojson& out, const char* key, int64_t value);
void PutBool(ojson& out, const char* key, bool value);

}  // namespace quork::sim
