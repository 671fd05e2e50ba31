#include "backend/json_stream.h"

namespace quork::backend {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Bytes that end a bare value (a number or literal) without belonging to it.
bool EndsBare(char c) {
  return IsSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == '"' || c == ',';
}

}  // namespace

Status JsonValueSplitter::Emit() {
  std::string value;
  value.swap(buffer_);
  state_ = State::kBetween;
  depth_ = 0;
  in_string_ = false;
  escaped_ = false;
  return handler_(value);
}

Status JsonValueSplitter::Feed(std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    const char c = data[i];
    switch (state_) {
      case State::kBetween:
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        buffer_ += c;
        ++i;
        if (c == '{' || c == '[') {
          state_ = State::kCompound;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::kString;
        } else {
          state_ = State::kBare;
          // A stray closing bracket or comma is a value of its own, which the decoder then refuses.
          if (EndsBare(c)) {
            if (Status s = Emit(); !s) return s;
          }
        }
        continue;
      case State::kCompound: {
        // Copy the run of bytes that cannot change the nesting in one go.
        size_t j = i;
        while (j < data.size()) {
          const char d = data[j];
          if (in_string_) {
            if (escaped_) {
              escaped_ = false;
            } else if (d == '\\') {
              escaped_ = true;
            } else if (d == '"') {
              in_string_ = false;
            }
          } else if (d == '"') {
            in_string_ = true;
          } else if (d == '{' || d == '[') {
            ++depth_;
          } else if (d == '}' || d == ']') {
            if (--depth_ == 0) break;
          }
          ++j;
        }
        if (j < data.size()) {
          buffer_.append(data.substr(i, j + 1 - i));
          i = j + 1;
          if (Status s = Emit(); !s) return s;
        } else {
          buffer_.append(data.substr(i));
          i = data.size();
        }
        continue;
      }
      case State::kString:
        buffer_ += c;
        ++i;
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          if (Status s = Emit(); !s) return s;
        }
        continue;
      case State::kBare:
        if (EndsBare(c)) {
          if (Status s = Emit(); !s) return s;
          continue;  // the byte starts what follows
        }
        buffer_ += c;
        ++i;
        continue;
    }
  }
  return {};
}

Status JsonValueSplitter::Finish() {
  switch (state_) {
    case State::kBetween:
      return {};
    case State::kBare:
      return Emit();
    case State::kCompound:
    case State::kString:
      break;
  }
  return std::unexpected(Error("unexpected EOF"));
}

}  // namespace quork::backend
