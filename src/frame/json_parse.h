// Parsing JSON text that may carry secrets (request bodies, configuration
// files, backend answers, key material). The library's own error text quotes
// the last token it read, which can be a piece of a password or a key; the
// errors made here name the position only:
//   "invalid JSON: syntax error at byte 17"
//
// Nesting is bounded: a value whose objects and arrays nest deeper than
// kMaxJsonDepth levels fails as
//   "invalid JSON: nesting deeper than 128 levels"
// before anything deeper is built. The library's parser and destructor work
// without recursion, but copying, comparing and writing a value (and our own
// walks over values) recurse once per level; with the bound, no value of the
// process holds more levels than a thread's stack can take (1 MiB on Windows).
// Every JSON text that comes from outside the process is parsed here.
//
// The ordered value (members kept in the order read) finds each key among
// those before it, so that an object of n members costs n * n / 2 compares:
// ParseOrderedJson takes at most kMaxOrderedJsonMembers members per object
// (a record of the backend has a few dozen) and fails beyond as
//   "invalid JSON: an object of more than 1000 members"
//
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/error.h"

namespace quork {

// The deepest nesting of objects and arrays a parsed value may have: a bare
// value is at level 0, the members of a top-level object or array at level 1.
inline constexpr std::size_t kMaxJsonDepth = 128;
// The most members one object of an ordered value may have.
inline constexpr std::size_t kMaxOrderedJsonMembers = 1000;

Result<nlohmann::json> ParseJson(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// The same, for callers that only need to know that the text was not a valid
// value within the bound (the library's "discarded" value, with
// allow_exceptions = false).
nlohmann::json ParseJsonOrDiscarded(std::string_view text);
nlohmann::ordered_json ParseOrderedJsonOrDiscarded(std::string_view text);

}  // namespace quork
