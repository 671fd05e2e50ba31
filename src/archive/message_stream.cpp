/*
 * Cuts a byte stream into JSON objects and turns them into messages. Feed tracks nesting and
 * strings across pieces until an object closes, then TakeObject passes the collected text to
 * DecodeStreamElement. That function validates the text with the JSON library and walks it again
 * by hand, because the error member must be reported as its raw text. The first failure is stored
 * and empties the list, and Finish hands out either that failure or the messages.
 */
#include "archive/message_stream.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quork::archive {
namespace {

// Stands in for a missing or null member. It is not a decimal, so a message without a timestamp
// fails in ParseInt64 instead of getting time zero.
constexpr std::string_view kAbsent = "<nil>";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipSpace(std::string_view t, size_t pos) {
  while (pos < t.size() && IsSpace(t[pos])) ++pos;
  return pos;
}

// `pos` at an opening quote; returns the position after the closing one.
size_t SkipString(std::string_view t, size_t pos) {
  for (++pos; pos < t.size(); ++pos) {
    if (t[pos] == '\\') {
      ++pos;
    } else if (t[pos] == '"') {
      return pos + 1;
    }
  }
  return pos;
}

// `pos` at the first character of a value of valid JSON; returns the position
// after it.
size_t SkipValue(std::string_view t, size_t pos) {
  if (pos >= t.size()) return pos;
  if (t[pos] == '"') return SkipString(t, pos);
  if (t[pos] == '{' || t[pos] == '[') {
    // One counter serves both kinds of bracket, which is enough because valid JSON pairs them. For
    // {"a":[1]} it runs 1, 2, 1, 0 and the position after the last brace is returned.
    int depth = 0;
    while (pos < t.size()) {
      char c = t[pos];
      // Strings are passed over whole, since a brace or bracket inside one must not change the
      // depth.
      if (c == '"') {
        pos = SkipString(t, pos);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return pos + 1;
      }
      ++pos;
    }
    return pos;
  }
  while (pos < t.size() && !IsSpace(t[pos]) && t[pos] != ',' && t[pos] != '}' && t[pos] != ']') ++pos;
  // A number, true, false or null has no closing mark; the delimiter that ended it is left for the
  // caller.
  return pos;
}

// Calls `member` with each top-level member's decoded name and raw value
// text, in order, of a valid JSON object.
void ForEachMember(std::string_view t, const std::function<void(const std::string&, std::string_view)>& member) {
  size_t pos = SkipSpace(t, 0);
  if (pos >= t.size() || t[pos] != '{') return;
  pos = SkipSpace(t, pos + 1);
  while (pos < t.size() && t[pos] == '"') {
    size_t key_end = SkipString(t, pos);
    std::string key = nlohmann::json::parse(t.substr(pos, key_end - pos), nullptr, false).get<std::string>();
    pos = SkipSpace(t, key_end);
    pos = SkipSpace(t, pos + 1);  // the colon
    size_t value_end = SkipValue(t, pos);
    // The value is a view into `t` and lives only as long as that text.
    member(key, t.substr(pos, value_end - pos));
    pos = SkipSpace(t, value_end);
    if (pos < t.size() && t[pos] == ',') pos = SkipSpace(t, pos + 1);
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower is undefined for negative values, which a plain char may hold for
    // bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::boolean: return "bool";
    default: return "number";
  }
}

// The plain text of a result member: a string's content, "<nil>" for null or
// absent, the JSON text of anything else.
std::string MemberText(const nlohmann::json& result, std::string_view name) {
  if (!result.is_object()) return std::string(kAbsent);
  auto it = result.find(name);
  if (it == result.end() || it->is_null()) return std::string(kAbsent);
  // Dumping a string would put its quotes and escapes back, so its content is taken directly.
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Accepts one optional sign followed by decimal digits and nothing else: blanks, fractions and
// exponents are invalid syntax.
Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(Error(fmt::format("timestamp: parsing \"{}\": invalid syntax", text)));
  }
  // Accumulate as a negative number so that the minimum value fits.
  int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tested before multiplying, because signed overflow is undefined. With value at
    // -922337203685477580, digit 8 gives that same number as the bound and passes, reaching the
    // minimum; digit 9 gives -922337203685477579 and is refused.
    if (value < (std::numeric_limits<int64_t>::min() + d) / 10) {
      return std::unexpected(Error(fmt::format("timestamp: parsing \"{}\": value out of range", text)));
    }
    value = value * 10 - d;
  }
  if (!negative) {
    // Reached by 9223372036854775808 without a minus sign; its positive counterpart does not fit
    // in 64 bits.
    if (value == std::numeric_limits<int64_t>::min()) {
      return std::unexpected(Error(fmt::format("timestamp: parsing \"{}\": value out of range", text)));
    }
    value = -value;
  }
  return value;
}

}  // namespace

Result<Message> DecodeStreamElement(std::string_view object_text) {
  nlohmann::json element;
  try {
    // Parsing the whole element first establishes the valid JSON that ForEachMember relies on.
    element = nlohmann::json::parse(object_text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  if (!element.is_object()) {
    return std::unexpected(Error(fmt::format("cannot decode archive message: the element is a {}, not an object",
                                             TypeName(element))));
  }

  // Exact names first, then any letter case; the last occurrence wins.
  std::optional<std::string_view> raw_error, raw_result, folded_error, folded_result;
  ForEachMember(object_text, [&](const std::string& key, std::string_view value) {
    if (key == "error") raw_error = value;
    else if (key == "result") raw_result = value;
    else if (EqualFold(key, "error")) folded_error = value;
    else if (EqualFold(key, "result")) folded_result = value;
  });
  if (!raw_error) raw_error = folded_error;
  if (!raw_result) raw_result = folded_result;

  // Compares raw text, so only a bare null counts as no error. The string "null" still has its
  // quotes here and is reported.
  if (raw_error && *raw_error != "null") {
    std::string_view text = *raw_error;
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (!text.empty()) return std::unexpected(Error(std::string(text)));
  }

  nlohmann::json result;  // null: every member absent
  if (raw_result) {
    // Needs no exception handling, as this is a slice of text already parsed successfully.
    result = nlohmann::json::parse(*raw_result, nullptr, false);
    if (!result.is_null() && !result.is_object()) {
      return std::unexpected(Error(
          fmt::format("cannot decode archive message: result is a {}, not an object", TypeName(result))));
    }
  }

  Message m;
  Result<int64_t> timestamp = ParseInt64(MemberText(result, "timestamp"));
  if (!timestamp) return std::unexpected(timestamp.error());
  m.timestamp = *timestamp;
  m.id = MemberText(result, "id");
  m.sender = MemberText(result, "sender");
  m.recipient = MemberText(result, "recipient");
  m.body = MemberText(result, "body");
  m.controls = MemberText(result, "controls");
  m.conversation = MemberText(result, "conversation");
  return m;
}

Status MessageStreamReader::Feed(std::string_view bytes) {
  if (failure_) return std::unexpected(*failure_);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    if (depth_ == 0) {
      char c = bytes[i];
      if (IsSpace(c)) {
        ++i;
        continue;
      }
      if (c != '{') {
        failure_ = Error(fmt::format("invalid character '{}' looking for the beginning of an archive message", c));
        messages_.clear();
        return std::unexpected(*failure_);
      }
      // Counts the opening brace here, while `start` still points at it so that it is collected
      // too.
      depth_ = 1;
      ++i;
    }
    // Find where the object ends; its text is parsed only once it is whole.
    for (; i < bytes.size() && depth_ > 0; ++i) {
      char d = bytes[i];
      if (in_string_) {
        if (escaped_) escaped_ = false;
        else if (d == '\\') escaped_ = true;
        else if (d == '"') in_string_ = false;
      } else if (d == '"') {
        in_string_ = true;
      } else if (d == '{' || d == '[') {
        // Bracket kinds are not told apart: {] also brings the depth to zero, and the parser then
        // rejects the text.
        ++depth_;
      } else if (d == '}' || d == ']') {
        --depth_;
      }
    }
    // When the piece ends inside an object, its text stays in pending_ and the depth and string
    // flags carry over to the next call.
    pending_.append(bytes.substr(start, i - start));
    if (depth_ == 0) {
      if (Status taken = TakeObject(); !taken) return taken;
    }
  }
  return {};
}

Status MessageStreamReader::TakeObject() {
  Result<Message> message = DecodeStreamElement(pending_);
  // Cleared only after decoding, which reads through views into this buffer.
  pending_.clear();
  if (!message) {
    failure_ = message.error();
    messages_.clear();
    return std::unexpected(*failure_);
  }
  messages_.push_back(std::move(*message));
  return {};
}

Result<std::vector<Message>> MessageStreamReader::Finish() {
  // Checked before the depth, so a stored failure wins over "unexpected EOF". On success the list
  // is moved out, so the result can be taken once.
  if (failure_) return std::unexpected(*failure_);
  if (depth_ != 0) return std::unexpected(Error("unexpected EOF"));
  return std::move(messages_);
}

// The status of Feed can be dropped because the reader keeps the failure and Finish returns it.
Result<std::vector<Message>> UnmarshalMessages(std::string_view body) {
  MessageStreamReader reader;
  (void)reader.Feed(body);
  return reader.Finish();
}

}  // namespace quork::archive
