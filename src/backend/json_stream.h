// Splits a byte stream of consecutive JSON values ("{...} {...}\n[...] 5") into one text per value as
// the bytes arrive, so that a long answer is decoded element by element without holding it whole.
// Only the value being read is buffered.
//
// Not thread-safe; one splitter per stream.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork::backend {

class JsonValueSplitter {
 public:
  // Receives the text of one complete top-level value; an error stops the stream.
  using Handler = std::function<Status(std::string_view value)>;

  explicit JsonValueSplitter(Handler handler) : handler_(std::move(handler)) {}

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

  Handler handler_;
  State state_ = State::kBetween;
  std::string buffer_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace quork::backend
