// Small shared helpers of the service frame.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/error.h"
#include "server/router.h"
#include "frame/time.h"

namespace quork {

// "file:line" of the code `skip` frames above the caller of GetCaller
// (GetCaller(0) names the line that called it), the file's directory part
// removed; "???:0" when that frame cannot be determined. Reads debug
// information: for diagnostics, not for hot paths. Thread-safe.
std::string GetCaller(int skip);

// The distinct names of `headers`, sorted ascending by byte value (so
// "X-b" sorts before "x-a"). Names keep the letter case they arrived in.
std::vector<std::string> SortHeaderKeys(const http::Headers& headers);

// The JSON text of `value` indented by four blanks per level; the empty text
// when it cannot be serialised. Invalid UTF-8 in texts is written as U+FFFD.
std::string IndentedJSON(const nlohmann::json& value);
std::string IndentedJSON(const nlohmann::ordered_json& value);

// Reference layouts (the reference time is Mon Jan 2 15:04:05 MST 2006).
inline constexpr std::string_view kLayoutRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kLayoutRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";

// Parses `value` in `layout`, written with the elements of the reference time
// (2006 01 1 Jan January Mon Monday 02 2 _2 15 03 3 04 4 05 5 PM pm MST
// -0700 -07:00 -07 Z0700 Z07:00 and .000/.999 fractions; fractional seconds
// after the seconds are accepted even when the layout has none). Zone names:
// UTC and GMT are offset zero, the local zone's names its offset, any other
// name offset zero.
// Errors: empty `value`: "Can't get date from empty string"; otherwise
// "parsing time \"<value>\" as \"<layout>\": cannot parse \"<rest>\" as
// \"<element>\"" or an out-of-range / extra-text message of the same kind.
Result<Time> GetDateForString(std::string_view value, std::string_view layout);

// {"Authorization": "Basic " + Base64(user ":" password)} with the first two
// elements as user and password; both empty when fewer than two are given.
std::map<std::string, std::string> BasicAuth(const std::vector<std::string>& username_and_password);

}  // namespace quork
