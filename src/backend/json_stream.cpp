#include "backend/json_stream.h"

#include <cstring>

#include <fmt/format.h>
#include "frame/json_parse.h"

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
            if (Status s = Emit(buffer_); !s) return s;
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
            if (++depth_ > kMaxJsonDepth) return TooDeep();
          } else if (d == '}' || d == ']') {
            if (--depth_ == 0) break;
          }
          ++j;
        }
        // The value's bytes so far: what earlier pieces left in buffer_ and this piece's part.
        if (buffer_.size() + (j - start) + (j < data.size() ? 1 : 0) > max_value_bytes_) return TooLarge();
        if (j == data.size()) {
          i = j;  // kept below, to go on with the next piece
          continue;
        }
        i = j + 1;
        const std::string_view here = data.substr(start, i - start);
        if (buffer_.empty()) {
          if (Status s = Emit(here); !s) return s;
        } else {
          buffer_.append(here);
          if (Status s = Emit(buffer_); !s) return s;
        }
        continue;
      }
      case State::kString:
        if (buffer_.size() >= max_value_bytes_) return TooLarge();
        buffer_ += c;
        ++i;
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          if (Status s = Emit(buffer_); !s) return s;
        }
        continue;
      case State::kBare:
        if (EndsBare(c)) {
          if (Status s = Emit(buffer_); !s) return s;
          continue;  // the byte starts what follows
        }
        if (buffer_.size() >= max_value_bytes_) return TooLarge();
        buffer_ += c;
        ++i;
        continue;
    }
  }
  if (state_ == State::kCompound) buffer_.append(data.substr(start));
  return {};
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
