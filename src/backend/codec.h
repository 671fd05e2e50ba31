// The generic JSON codec of the backend records.
//
// A record is a plain struct that declares its JSON form once:
//
//   struct Address {
//     static constexpr std::string_view kName = "Address";
//     std::string city;
//     std::string country;
//     static constexpr auto Fields() {
//       return std::tuple{Member("city", &Address::city), Member("country", &Address::country)};
//     }
//   };
//
// Encoding (ToJson / Encode) writes the fields in table order under their keys and leaves out empty
// values: the empty text, the number 0, false, an empty list, empty bytes and an absent optional record.
// A nested record and a time stamp are always written (an unset time as "0001-01-01T00:00:00Z").
// Bytes are standard Base64 text.
//
// Decoding (FromJson / Decode) matches each key of the object to a field exactly or, failing that,
// without regard to ASCII letter case; unknown keys are ignored; a missing key or null leaves the field
// empty. A value of the wrong JSON type, a number that does not fit the field (a fraction, out of range),
// a time stamp that is not RFC 3339 text or bytes that are not Base64 fail the whole decoding with an
// error naming the record and key.
//
// A record may word some failures itself (UI request records whose texts are older than this codec);
// each hook is optional:
//   static Status CheckWhole(const Json& value);   // called first on the whole value given to
//                                                  // FromJson; may refuse null or a non-object
//   static Status CheckMember(std::string_view key, const Json& value);
//                                                  // called for each member matched to the field
//                                                  // `key` (not null) before it is decoded
//   Status Finish();                               // called on the decoded record last; derives
//                                                  // members from others (parses a text member)
//
// Supported field types: std::string, quork::Secret (a string that wipes itself; passwords and
// passphrases), bool, int32_t, int64_t, quork::Time, Bytes, std::vector of any
// supported type, nested records and std::optional of a record. All functions are thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/error.h"
#include "frame/secret.h"
#include "frame/time.h"
#include "frame/unicode.h"

namespace quork::backend {

// JSON values keep their member order (records are written in table order).
using Json = nlohmann::ordered_json;
// Binary data; Base64 text in JSON.
using Bytes = std::vector<std::uint8_t>;

// One row of a record's field table: the JSON key and the member it maps to.
template <typename R, typename M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <typename R, typename M>
constexpr Field<R, M> Member(std::string_view key, M R::*member) {
  return Field<R, M>{key, member};
}

template <typename T>
concept Record = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::Fields();
};

// Standard Base64 (RFC 4648, padded).
std::string Base64Encode(const Bytes& data);
// Accepts standard Base64 with padding; fails on anything else.
Result<Bytes> Base64Decode(std::string_view text);

namespace codec_internal {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// "string", "number", "object", ... as decoding errors name them.
std::string_view JsonKindName(const Json& value);
using unicode::EqualFoldAscii;
Error TypeError(const Json& value, std::string_view record, std::string_view key, std::string_view type);

template <typename T>
std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Secret>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, Time>) return "time";
  else if constexpr (std::is_same_v<T, Bytes>) return "bytes";
  else if constexpr (IsVector<T>::value) return "list";
  else if constexpr (IsOptional<T>::value) return TypeName<typename T::value_type>();
  else return T::kName;
}

template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Secret> || std::is_same_v<T, Bytes> ||
                IsVector<T>::value) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_integral_v<T>) {
    return value == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else {
    return false;  // time stamps and nested records are always written
  }
}

template <Record R>
Json RecordToJson(const R& record);

template <typename T>
Json ValueToJson(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, Secret>) {
    return Json(std::string(value.view()));
  } else if constexpr (std::is_same_v<T, Time>) {
    return Json(value.RFC3339Nano());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Json(Base64Encode(value));
  } else if constexpr (IsVector<T>::value) {
    Json array = Json::array();
    for (const auto& element : value) array.push_back(ValueToJson(element));
    return array;
  } else if constexpr (IsOptional<T>::value) {
    return value ? ValueToJson(*value) : Json(nullptr);
  } else {
    return RecordToJson(value);
  }
}

template <Record R>
Json RecordToJson(const R& record) {
  Json object = Json::object();
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto put = [&](const auto& f) {
          const auto& value = record.*(f.member);
          if (!IsEmpty(value)) object[std::string(f.key)] = ValueToJson(value);
        };
        (put(field), ...);
      },
      R::Fields());
  return object;
}

template <Record R>
Status RecordFromJson(const Json& json, R& out);

// Decodes `json` (not null) into `out`. `record` and `key` name the field for error texts.
template <typename T>
Status ValueFromJson(const Json& json, T& out, std::string_view record, std::string_view key) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!json.is_string()) return std::unexpected(TypeError(json, record, key, TypeName<T>()));
    out = json.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, Secret>) {
    if (!json.is_string()) return std::unexpected(TypeError(json, record, key, TypeName<T>()));
    out = Secret::CopyOf(json.template get_ref<const std::string&>());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!json.is_boolean()) return std::unexpected(TypeError(json, record, key, TypeName<T>()));
    out = json.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (json.is_number_integer() && !json.is_number_unsigned()) {
      const int64_t v = json.template get<int64_t>();
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return std::unexpected(TypeError(json, record, key, TypeName<T>()));
      }
      out = static_cast<T>(v);
    } else if (json.is_number_unsigned()) {
      const uint64_t v = json.template get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(TypeError(json, record, key, TypeName<T>()));
      }
      out = static_cast<T>(v);
    } else {
      return std::unexpected(TypeError(json, record, key, TypeName<T>()));
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!json.is_string()) return std::unexpected(TypeError(json, record, key, TypeName<T>()));
    Result<Time> t = Time::ParseRFC3339(json.template get_ref<const std::string&>());
    if (!t) return std::unexpected(t.error());
    out = *t;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!json.is_string()) return std::unexpected(TypeError(json, record, key, TypeName<T>()));
    Result<Bytes> b = Base64Decode(json.template get_ref<const std::string&>());
    if (!b) return std::unexpected(b.error().Wrapf("field {}.{}", record, key));
    out = std::move(*b);
  } else if constexpr (IsVector<T>::value) {
    if (!json.is_array()) return std::unexpected(TypeError(json, record, key, TypeName<T>()));
    out.clear();
    out.reserve(json.size());
    for (const Json& element : json) {
      typename T::value_type item{};
      if (!element.is_null()) {
        if (Status s = ValueFromJson(element, item, record, key); !s) return s;
      }
      out.push_back(std::move(item));
    }
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type item{};
    if (Status s = ValueFromJson(json, item, record, key); !s) return s;
    out = std::move(item);
  } else {
    if (!json.is_object()) return std::unexpected(TypeError(json, record, key, TypeName<T>()));
    return RecordFromJson(json, out);
  }
  return {};
}

template <Record R>
Status RecordFromJson(const Json& json, R& out) {
  if (!json.is_object()) return std::unexpected(TypeError(json, R::kName, "", R::kName));
  constexpr auto fields = R::Fields();
  for (auto it = json.begin(); it != json.end(); ++it) {
    const std::string& name = it.key();
    const Json& value = it.value();
    // Exact key first; only when no field has it, the first field equal without regard to case.
    bool matched = false;
    Status status;
    [[maybe_unused]] auto try_field = [&](const auto& f, bool fold) {
      if (matched) return;
      if (fold ? !EqualFoldAscii(f.key, name) : f.key != name) return;
      matched = true;
      auto& member = out.*(f.member);
      if (value.is_null()) {
        if constexpr (IsOptional<std::remove_reference_t<decltype(member)>>::value) member.reset();
        return;
      }
      if constexpr (requires(std::string_view k, const Json& v) {
                      { R::CheckMember(k, v) } -> std::same_as<Status>;
                    }) {
        status = R::CheckMember(f.key, value);
        if (!status) return;
      }
      status = ValueFromJson(value, member, R::kName, f.key);
    };
    std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
    if (!matched) std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
    if (!status) return status;
  }
  return {};
}

Result<Json> ParseJson(std::string_view text);
std::string DumpJson(const Json& json);

}  // namespace codec_internal

// The record as a JSON object.
template <Record R>
Json ToJson(const R& record) {
  return codec_internal::RecordToJson(record);
}

// The record as compact JSON text.
template <Record R>
std::string Encode(const R& record) {
  return codec_internal::DumpJson(ToJson(record));
}

// Decodes a JSON value into a record; null gives the empty record. Fails as described at the top.
template <Record R>
Result<R> FromJson(const Json& json) {
  R record{};
  if constexpr (requires(const Json& v) {
                  { R::CheckWhole(v) } -> std::same_as<Status>;
                }) {
    if (Status s = R::CheckWhole(json); !s) return std::unexpected(s.error());
  }
  if (json.is_null()) return record;
  if (Status s = codec_internal::RecordFromJson(json, record); !s) return std::unexpected(s.error());
  if constexpr (requires(R& r) {
                  { r.Finish() } -> std::same_as<Status>;
                }) {
    if (Status s = record.Finish(); !s) return std::unexpected(s.error());
  }
  return record;
}

// Parses (frame/json_parse.h: bounded; an error names a position, never the text) and decodes JSON
// text; text that is not one JSON value fails. This is the one binder of the UI's request bodies:
// every route decodes its body with Decode<R> and answers a failure with respond::Bound/BindFailed.
template <Record R>
Result<R> Decode(std::string_view text) {
  Result<Json> json = codec_internal::ParseJson(text);
  if (!json) return std::unexpected(json.error());
  return FromJson<R>(*json);
}

}  // namespace quork::backend
