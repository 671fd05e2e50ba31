// The per-request key/value store (and the immutable root context made at
// start-up). Handlers, the logger and backend calls read it. Not thread-safe:
// a request's context belongs to the request's thread; the root context is
// written only during start-up.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quork {

class Context {
 public:
  // Stores `value` under `key`, replacing an earlier value.
  void Set(std::string_view key, std::string value);
  // Removes the value under `key` (a key "stored with no value").
  void Erase(std::string_view key);
  // The value under `key`, or nullptr.
  const std::string* Find(std::string_view key) const;
  // The value under `key`, or the empty text.
  std::string Get(std::string_view key) const;

  const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace quork
