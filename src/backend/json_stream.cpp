#include "backend/json_stream.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>
#include "frame/json_parse.h"
#include "frame/unicode.h"

namespace quork::backend {
namespace {

// An element nested deeper than its decoder would take ends the stream at the
// byte that opens the level too many, before the rest of it is buffered.
Status TooDeep() { return Errorf("invalid JSON: nesting deeper than {} levels", kMaxJsonDepth); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Bytes that end a bare value (a number or literal) without belonging to it.
bool EndsBare(char c) {
  return IsSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == '"' || c == ',';
}

}  // namespace

Status JsonValueSplitter::TooLarge() const {
  return Errorf("stream element larger than {} bytes", max_value_bytes_);
}

Status JsonValueSplitter::Emit(std::string_view value) {
  state_ = State::kBetween;
  depth_ = 0;
  in_string_ = false;
  escaped_ = false;
  Status handled = handler_(value);
  buffer_.clear();  // `value` may be the buffer; its room is kept for the next value
  return handled;
}

size_t JsonValueSplitter::SkipInString(std::string_view data, size_t j) {
  // The contents of strings (Base64 bodies, mostly) are nearly all of a
  // stream: jump from quote to backslash with memchr instead of looking at
  // every byte. The next quote is searched once and kept while it lies ahead.
  const char* const begin = data.data();
  const char* const end = begin + data.size();
  const char* quote = nullptr;
  while (j < data.size()) {
    if (escaped_) {
      escaped_ = false;
      ++j;
      continue;
    }
    const char* from = begin + j;
    if (quote == nullptr || quote < from) {
      quote = static_cast<const char*>(std::memchr(from, '"', static_cast<size_t>(end - from)));
      if (quote == nullptr) quote = end;
    }
    const char* stop = quote;
    if (const void* slash = std::memchr(from, '\\', static_cast<size_t>(quote - from))) {
      stop = static_cast<const char*>(slash);
    }
    j = static_cast<size_t>(stop - begin);
    if (stop == end) return j;
    ++j;
    if (*stop == '"') {
      in_string_ = false;
      return j;
    }
    escaped_ = true;
  }
  return j;
}

Status JsonValueSplitter::Feed(std::string_view data) {
  Result<size_t> taken = Scan(data, false);
  if (!taken) return std::unexpected(taken.error());
  return {};
}

Result<size_t> JsonValueSplitter::FeedOne(std::string_view data) { return Scan(data, true); }

Result<size_t> JsonValueSplitter::Scan(std::string_view data, bool one) {
  size_t i = 0;
  // Where the object or array being read starts in `data` (0 when it began
  // in an earlier piece, whose part of it is in buffer_): one that lies in
  // this piece whole reaches the handler without a copy.
  size_t start = 0;
  while (i < data.size()) {
    const char c = data[i];
    switch (state_) {
      case State::kBetween:
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        if (c == '{' || c == '[') {
          state_ = State::kCompound;
          depth_ = 1;
          start = i++;
          continue;
        }
        buffer_ += c;
        ++i;
        if (c == '"') {
          state_ = State::kString;
        } else {
          state_ = State::kBare;
          // A stray closing bracket or comma is a value of its own, which the decoder then refuses.
          if (EndsBare(c)) {
            if (Status s = Emit(buffer_); !s) return std::unexpected(s.error());
            if (one) return i;
          }
        }
        continue;
      case State::kCompound: {
        size_t j = i;
        while (j < data.size()) {
          if (in_string_) {
            j = SkipInString(data, j);
            continue;
          }
          const char d = data[j];
          if (d == '"') {
            in_string_ = true;
          } else if (d == '{' || d == '[') {
            if (++depth_ > max_depth_) return std::unexpected(TooDeep().error());
          } else if (d == '}' || d == ']') {
            if (--depth_ == 0) break;
          }
          ++j;
        }
        // The value's bytes so far: what earlier pieces left in buffer_ and this piece's part.
        if (buffer_.size() + (j - start) + (j < data.size() ? 1 : 0) > max_value_bytes_) {
          return std::unexpected(TooLarge().error());
        }
        if (j == data.size()) {
          i = j;  // kept below, to go on with the next piece
          continue;
        }
        i = j + 1;
        const std::string_view here = data.substr(start, i - start);
        if (buffer_.empty()) {
          if (Status s = Emit(here); !s) return std::unexpected(s.error());
        } else {
          buffer_.append(here);
          if (Status s = Emit(buffer_); !s) return std::unexpected(s.error());
        }
        if (one) return i;
        continue;
      }
      case State::kString:
        if (buffer_.size() >= max_value_bytes_) return std::unexpected(TooLarge().error());
        buffer_ += c;
        ++i;
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          if (Status s = Emit(buffer_); !s) return std::unexpected(s.error());
          if (one) return i;
        }
        continue;
      case State::kBare:
        if (EndsBare(c)) {
          if (Status s = Emit(buffer_); !s) return std::unexpected(s.error());
          if (one) return i;
          continue;  // the byte starts what follows
        }
        if (buffer_.size() >= max_value_bytes_) return std::unexpected(TooLarge().error());
        buffer_ += c;
        ++i;
        continue;
    }
  }
  if (state_ == State::kCompound) buffer_.append(data.substr(start));
  return i;
}

Status JsonValueSplitter::Finish() {
  switch (state_) {
    case State::kBetween:
      return {};
    case State::kBare:
      return Emit(buffer_);
    case State::kCompound:
    case State::kString:
      break;
  }
  return std::unexpected(Error("unexpected EOF"));
}

}  // namespace quork::backend

namespace quork::backend {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of a JSON string token, or nullopt when it is no valid string.
std::optional<std::string> StringValue(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' && text.find('\\') == std::string_view::npos) {
    return std::string(text.substr(1, text.size() - 2));
  }
  Result<nlohmann::ordered_json> parsed = ParseOrderedJson(text);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

}  // namespace

JsonMemberListSplitter::JsonMemberListSplitter(std::string key, Handler element, OtherHandler other,
                                               size_t max_value_bytes)
    : key_(std::move(key)), element_(std::move(element)), other_(std::move(other)),
      inner_([this](std::string_view value) { return Take(value); }, max_value_bytes) {}

Status JsonMemberListSplitter::Take(std::string_view value) {
  inner_done_ = true;
  switch (inner_kind_) {
    case Inner::kKey:
      key_text_.assign(value);
      return {};
    case Inner::kElement:
      return element_(value);
    case Inner::kOther:
      if (value == "null") return {};  // as absent
      listed_ = true;
      return other_(value, false);
    case Inner::kTopLevel:
      return other_(value, true);
    case Inner::kSkip: {
      // Dropped, but checked as the answer read whole would be.
      Result<nlohmann::ordered_json> parsed = ParseOrderedJson(value);
      if (!parsed) return std::unexpected(parsed.error());
      return {};
    }
  }
  return {};
}

void JsonMemberListSplitter::Begin(Inner kind, State after) {
  inner_kind_ = kind;
  inner_done_ = false;
  after_ = after;
  state_ = State::kInValue;
  // The levels the value may still nest: the answer's object holds the list, the list its elements.
  const size_t above = kind == Inner::kElement ? 2 : kind == Inner::kTopLevel ? 0 : 1;
  inner_.set_max_depth(kMaxJsonDepth - above);
}

Status JsonMemberListSplitter::Syntax(size_t at) const {
  return Errorf("invalid JSON: syntax error at byte {}", offset_ + at + 1);
}

Status JsonMemberListSplitter::Feed(std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    const char c = data[i];
    if (state_ == State::kInValue) {
      Result<size_t> taken = inner_.FeedOne(data.substr(i));
      if (!taken) return std::unexpected(taken.error());
      i += *taken;
      if (inner_done_) state_ = after_;
      continue;
    }
    if (IsJsonSpace(c)) {
      ++i;
      continue;
    }
    // Where a value must begin, a separator is out of place (the inner splitter would take it for one).
    const bool separator = c == ',' || c == ':' || c == ']' || c == '}';
    switch (state_) {
      case State::kStart:
        if (c == '{') {
          state_ = State::kKeyOrClose;
          ++i;
        } else if (separator) {
          return Syntax(i);
        } else {
          Begin(Inner::kTopLevel, State::kDone);
        }
        continue;
      case State::kKeyOrClose:
        if (c == '}') {
          state_ = State::kDone;
          ++i;
          continue;
        }
        [[fallthrough]];
      case State::kKey:
        if (c != '"') return Syntax(i);
        if (++members_ > kMaxOrderedJsonMembers) {
          return Errorf("invalid JSON: an object of more than {} members", kMaxOrderedJsonMembers);
        }
        Begin(Inner::kKey, State::kColon);
        continue;
      case State::kColon: {
        if (c != ':') return Syntax(i);
        std::optional<std::string> key = StringValue(key_text_);
        if (!key) return Syntax(i - 1);
        matched_ = *key == key_ || unicode::EqualFoldAscii(*key, key_);
        state_ = State::kValue;
        ++i;
        continue;
      }
      case State::kValue:
        if (separator) return Syntax(i);
        if (matched_ && c == '[') {
          if (listed_) return Errorf("{} listed twice", key_);
          listed_ = true;
          state_ = State::kFirstElement;
          ++i;
        } else if (matched_) {
          if (listed_) return Errorf("{} listed twice", key_);
          Begin(Inner::kOther, State::kAfterMember);
        } else {
          Begin(Inner::kSkip, State::kAfterMember);
        }
        continue;
      case State::kFirstElement:
        if (c == ']') {
          state_ = State::kAfterMember;
          ++i;
          continue;
        }
        [[fallthrough]];
      case State::kNextElement:
        if (separator) return Syntax(i);
        Begin(Inner::kElement, State::kAfterElement);
        continue;
      case State::kAfterElement:
        if (c != ',' && c != ']') return Syntax(i);
        state_ = c == ',' ? State::kNextElement : State::kAfterMember;
        ++i;
        continue;
      case State::kAfterMember:
        if (c != ',' && c != '}') return Syntax(i);
        state_ = c == ',' ? State::kKey : State::kDone;
        ++i;
        continue;
      case State::kDone:
        return Syntax(i);
      case State::kInValue:
        break;  // handled above
    }
  }
  offset_ += data.size();
  return {};
}

Status JsonMemberListSplitter::Finish() {
  if (state_ == State::kStart) return {};  // an empty body: an empty answer
  if (state_ == State::kInValue) {
    if (Status s = inner_.Finish(); !s) return s;
    if (inner_done_) state_ = after_;
  }
  if (state_ != State::kDone) return std::unexpected(Error("unexpected EOF"));
  return {};
}

}  // namespace quork::backend
