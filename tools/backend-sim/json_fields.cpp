/*
 * Turns JSON text into values and reads typed members out of one object. The typed reads go
 * through FindMember, which picks the member; the reader then checks its type, hands back an empty
 * value on a mismatch and records the first error through Fail. A caller can therefore read all
 * the fields it wants and ask ok() once before using them. The Put helpers serve the other
 * direction and leave out empty, zero and false values.
 */
#include "json_fields.h"

#include "frame/json_parse.h"
#include <algorithm>
#include <cctype>

namespace quork::sim {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The result points into `obj`, so it is valid only while `obj` lives unchanged. json keeps its
// keys sorted, so among keys that differ only in case the first in byte order wins: for "team_id",
// "TEAM_ID" comes before "Team_id".
const json* FindMember(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  const json* found = it != obj.end() ? &*it : nullptr;
  if (found == nullptr) {
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (EqualFold(i.key(), key)) {
        found = &i.value();
        break;
      }
    }
  }
  // The null test comes after both searches: an exact match holding null counts as absent and does
  // not fall back to a key in another case.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<json> ParseJson(std::string_view text) {
  json out = ParseJsonOrDiscarded(text);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

// Keeps a reference, so the object must outlive the reader.
FieldReader::FieldReader(const json& obj) : obj_(obj) {}

void FieldReader::Fail(std::string_view key, std::string_view want) {
  if (error_.empty()) error_ = "json: cannot unmarshal member " + std::string(key) + ", want " + std::string(want);
}

std::string FieldReader::Text(std::string_view key) {
  const json* v = FindMember(obj_, key);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    Fail(key, "string");
    return {};
  }
  return v->get<std::string>();
}

int64_t FieldReader::Int(std::string_view key) {
  const json* v = FindMember(obj_, key);
  if (v == nullptr) return 0;
  // Signed and unsigned integers both pass; 3.0 is parsed as a floating-point number and is
  // refused.
  if (!v->is_number_integer()) {
    Fail(key, "integer");
    return 0;
  }
  return v->get<int64_t>();
}

bool FieldReader::Bool(std::string_view key) {
  const json* v = FindMember(obj_, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    Fail(key, "boolean");
    return false;
  }
  return v->get<bool>();
}

std::vector<std::string> FieldReader::TextList(std::string_view key) {
  std::vector<std::string> out;
  const json* v = FindMember(obj_, key);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    Fail(key, "list of strings");
    return out;
  }
  for (const json& item : *v) {
    if (!item.is_string()) {
      Fail(key, "list of strings");
      // One wrong item discards the items gathered so far, so a caller never gets a partial list.
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

json FieldReader::Raw(std::string_view key) {
  const json* v = FindMember(obj_, key);
  return v == nullptr ? json() : *v;
}

json FieldReader::Object(std::string_view key) {
  const json* v = FindMember(obj_, key);
  if (v == nullptr) return json::object();
  if (!v->is_object()) {
    Fail(key, "object");
    return json::object();
  }
  return *v;
}

json FieldReader::Array(std::string_view key) {
  const json* v = FindMember(obj_, key);
  if (v == nullptr) return json::array();
  if (!v->is_array()) {
    Fail(key, "list");
    return json::array();
  }
  return *v;
}

void PutText(ojson& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

void PutInt(ojson& out, const char* key, int64_t value) {
  if (value != 0) out[key] = value;
}

void PutBool(ojson& out, const char* key, bool value) {
  if (value) out[key] = true;
}

}  // namespace quork::sim
