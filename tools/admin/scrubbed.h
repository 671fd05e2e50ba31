// Secrets in buffers that quork-admin and the console do not own.
//
// What this code owns it holds in quork::Secret (frame/secret.h). Some
// secrets pass through buffers of other types on their way: the strings of
// a JSON document a request is built from or an answer is read into,
// httplib's request body, the line a prompt reads. Scrubbed ties such a
// buffer to a scope: when the scope ends, its bytes are overwritten with
// zeros (quork::ScrubMemory) and the text or document is emptied. Declare it
// right after the buffer, so that every way out of the scope scrubs.
//
// JsonSecret builds a document's JSON text straight into a Secret.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "frame/secret.h"

namespace quork::admin {

class Scrubbed {
 public:
  explicit Scrubbed(std::string& text) : target_(&text) {}
  explicit Scrubbed(std::wstring& text) : target_(&text) {}
  explicit Scrubbed(nlohmann::json& doc) : target_(&doc) {}
  explicit Scrubbed(nlohmann::ordered_json& doc) : target_(&doc) {}
  Scrubbed(const Scrubbed&) = delete;
  Scrubbed& operator=(const Scrubbed&) = delete;
  ~Scrubbed() {
    std::visit([](auto* target) { Scrub(*target); }, target_);
  }

  // Zeroes every string of `doc` (the values; names are not secret) and
  // empties it. Documents come from the bounded parser or from this code,
  // so the depth is bounded.
  template <typename Json>
  static void ScrubStrings(Json& doc) {
    if (doc.is_string()) {
      auto& text = doc.template get_ref<typename Json::string_t&>();
      ScrubMemory(text.data(), text.size());
    } else if (doc.is_structured()) {
      for (auto& item : doc) ScrubStrings(item);
    }
  }

 private:
  template <typename Char>
  static void Scrub(std::basic_string<Char>& text) {
    ScrubMemory(text.data(), text.size() * sizeof(Char));
    text.clear();
  }
  template <typename Json>
    requires requires(Json j) { j.is_structured(); }
  static void Scrub(Json& doc) {
    ScrubStrings(doc);
    doc = nullptr;
  }

  std::variant<std::string*, std::wstring*, nlohmann::json*, nlohmann::ordered_json*> target_;
};

// The JSON text of `doc` as a Secret (the temporary text is zeroed). Throws
// as nlohmann::json::dump does on text that is no UTF-8.
template <typename Json>
Secret JsonSecret(const Json& doc) {
  return Secret(doc.dump());
}

}  // namespace quork::admin
