// Splits a byte stream of consecutive JSON values ("{...} {...}\n[...] 5") into one text per value as
// the bytes arrive, so that a long answer is decoded element by element without holding it whole.
// Only the value being read is buffered, and no more than a bound of it: a value longer than the bound
// (an endless string, say) stops the stream with an error before it is held. A value nested deeper than
// kMaxJsonDepth levels (frame/json_parse.h) stops the stream with the parser's error.
//
// Not thread-safe; one splitter per stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork::backend {

// The most bytes one value of a stream may take (its JSON text): far above any element the backend
// sends (a message's Base64 body, an audit event), far below what would strain the service.
inline constexpr size_t kMaxStreamValueBytes = 16 * 1024 * 1024;

class JsonValueSplitter {
 public:
  // Receives the text of one complete top-level value; an error stops the stream.
  using Handler = std::function<Status(std::string_view value)>;

  // A value longer than `max_value_bytes` stops the stream with the error
  // "stream element larger than <n> bytes".
  explicit JsonValueSplitter(Handler handler, size_t max_value_bytes = kMaxStreamValueBytes)
      : handler_(std::move(handler)), max_value_bytes_(max_value_bytes) {}

  // Feeds the next bytes; calls the handler for every value completed by them.
  Status Feed(std::string_view data);
  // The end of the stream: delivers a trailing bare value (a number or literal); a value still open
  // (an unclosed object, array or string) is the error "unexpected EOF".
  Status Finish();

 private:
  enum class State { kBetween, kCompound, kString, kBare };
  // Hands `value` on and gets ready for the next one.
  Status Emit(std::string_view value);
  // Moves through the string that `data` continues at `j`, up to its closing
  // quote (returns the index after it) or the end of `data`.
  size_t SkipInString(std::string_view data, size_t j);
  // The error of a value that has grown past the bound.
  Status TooLarge() const;

  Handler handler_;
  size_t max_value_bytes_;
  State state_ = State::kBetween;
  std::string buffer_;
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace quork::backend
