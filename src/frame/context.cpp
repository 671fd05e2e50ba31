/*
 * Keeps the pairs in a vector searched from the front; Set overwrites a match in place, so keys
 * stay unique and in order of first insertion.
 */
#include "frame/context.h"

#include <algorithm>

namespace quork {

void Context::Set(std::string_view key, std::string value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(value));
}

void Context::Erase(std::string_view key) {
  std::erase_if(values_, [&](const auto& kv) { return kv.first == key; });
}

// The pointer leads into values_, so a later Set or Erase may invalidate it.
const std::string* Context::Find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string Context::Get(std::string_view key) const {
  const std::string* v = Find(key);
  return v ? *v : std::string();
}

}  // namespace quork
