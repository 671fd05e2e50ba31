#include "frame/json_parse.h"

#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace quork {
namespace {

// The library's own tree builder with a count of open objects and arrays:
// one past the bound stops the parse (a callback returning false ends it).
template <typename J>
class BoundedDomBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  explicit BoundedDomBuilder(J& result) : Base(result, /*allow_exceptions_=*/true) {}

  bool start_object(std::size_t elements) {
    if (!Open()) return false;
    members_.push_back(0);
    return Base::start_object(elements);
  }
  bool start_array(std::size_t elements) { return Open() && Base::start_array(elements); }
  bool key(typename J::string_t& name) {
    // The ordered value finds each new key by a linear search among those
    // before it: members cost the square of their count.
    if (kOrdered && ++members_.back() > kMaxOrderedJsonMembers) {
      too_wide_ = true;
      return false;
    }
    return Base::key(name);
  }
  bool end_object() {
    --depth_;
    members_.pop_back();
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  bool too_deep() const { return too_deep_; }
  bool too_wide() const { return too_wide_; }

 private:
  static constexpr bool kOrdered = std::is_same_v<J, nlohmann::ordered_json>;

  bool Open() {
    if (depth_ == kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::vector<std::size_t> members_;  // of each open object
  bool too_deep_ = false;
  bool too_wide_ = false;
};

template <typename J>
Result<J> ParseText(std::string_view text) {
  try {
    J result;
    BoundedDomBuilder<J> builder(result);
    const bool complete = J::sax_parse(text.begin(), text.end(), &builder);
    if (builder.too_deep()) return Errorf("invalid JSON: nesting deeper than {} levels", kMaxJsonDepth);
    if (builder.too_wide()) return Errorf("invalid JSON: an object of more than {} members", kMaxOrderedJsonMembers);
    if (!complete) return Errorf("invalid JSON");
    return result;
  } catch (const nlohmann::json::parse_error& e) {
    return Errorf("invalid JSON: syntax error at byte {}", e.byte);
  } catch (const nlohmann::json::exception&) {
    return Errorf("invalid JSON");
  }
}

template <typename J>
J ParseOrDiscarded(std::string_view text) {
  Result<J> parsed = ParseText<J>(text);
  if (!parsed) return J(nlohmann::detail::value_t::discarded);
  return *std::move(parsed);
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) { return ParseText<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) { return ParseText<nlohmann::ordered_json>(text); }
nlohmann::json ParseJsonOrDiscarded(std::string_view text) { return ParseOrDiscarded<nlohmann::json>(text); }
nlohmann::ordered_json ParseOrderedJsonOrDiscarded(std::string_view text) {
  return ParseOrDiscarded<nlohmann::ordered_json>(text);
}

}  // namespace quork
