// Splits a byte stream of consecutive JSON values ("{...} {...}\n[...] 5") into one text per value as
// the bytes arrive, so that a long answer is decoded element by element without holding it whole.
// Only the value being read is buffered, and no more than a bound of it: a value longer than the bound
// (an endless string, say) stops the stream with an error before it is held. A value nested deeper than
// kMaxJsonDepth levels (frame/json_parse.h) stops the stream with the parser's error.
//
// Not thread-safe; one splitter per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "frame/error.h"
#include "frame/json_parse.h"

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
  // `max_depth`: the levels a value may nest (fewer for values that sit inside an answer).
  explicit JsonValueSplitter(Handler handler, size_t max_value_bytes = kMaxStreamValueBytes,
                             size_t max_depth = kMaxJsonDepth)
      : handler_(std::move(handler)), max_value_bytes_(max_value_bytes), max_depth_(max_depth) {}

  // Feeds the next bytes; calls the handler for every value completed by them.
  Status Feed(std::string_view data);
  // Feeds bytes only up to the end of the next value: returns how many bytes of `data` were taken (all
  // of them while the value is still open). A bare value ends before the byte that ends it.
  Result<size_t> FeedOne(std::string_view data);
  // Between values: the nesting the next value may have.
  void set_max_depth(size_t max_depth) { max_depth_ = max_depth; }
  // The end of the stream: delivers a trailing bare value (a number or literal); a value still open
  // (an unclosed object, array or string) is the error "unexpected EOF".
  Status Finish();

 private:
  enum class State { kBetween, kCompound, kString, kBare };
  // Feed, stopping after the first value completed when `one`; returns the bytes taken.
  Result<size_t> Scan(std::string_view data, bool one);
  // Hands `value` on and gets ready for the next one.
  Status Emit(std::string_view value);
  // Moves through the string that `data` continues at `j`, up to its closing
  // quote (returns the index after it) or the end of `data`.
  size_t SkipInString(std::string_view data, size_t j);
  // The error of a value that has grown past the bound.
  Status TooLarge() const;

  Handler handler_;
  size_t max_value_bytes_;
  size_t max_depth_;
  State state_ = State::kBetween;
  std::string buffer_;
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// Splits the answer {"<key>": [e1, e2, ...], ...} into the texts of e1, e2, ... as the bytes arrive: the
// list under one member of a top-level object, whose other members are read past and dropped. Only the
// element (or skipped value) being read is buffered, bounded as in JsonValueSplitter; the top-level object
// may have at most kMaxOrderedJsonMembers members, as when the answer is parsed whole. The key matches
// exactly or without regard to ASCII letter case, as the record decoder matches keys; a null value counts
// as absent, a second list under a matching key is the error "<key> listed twice". A matching member whose
// value is no list, and a top-level value that is no object, go whole (bounded) to `other` instead, for
// the decoder to refuse as it refuses that answer read whole. An empty body is an empty answer.
//
// Not thread-safe; one splitter per answer.
class JsonMemberListSplitter {
 public:
  using Handler = JsonValueSplitter::Handler;
  // `top_level`: the value is the whole answer (not an object); else the matching member's value.
  using OtherHandler = std::function<Status(std::string_view value, bool top_level)>;

  JsonMemberListSplitter(std::string key, Handler element, OtherHandler other,
                         size_t max_value_bytes = kMaxStreamValueBytes);
  JsonMemberListSplitter(const JsonMemberListSplitter&) = delete;  // inner_ calls back into this one
  JsonMemberListSplitter& operator=(const JsonMemberListSplitter&) = delete;

  Status Feed(std::string_view data);
  // The end of the answer: an object or list still open is the error "unexpected EOF".
  Status Finish();

 private:
  enum class State {
    kStart,         // before the answer's value
    kKeyOrClose,    // after "{"
    kKey,           // after "," between members: a key must follow
    kColon,         // after a key
    kValue,         // after ":"
    kFirstElement,  // after "[" of the list
    kNextElement,   // after "," in the list: an element must follow
    kAfterElement,  // "," or "]"
    kAfterMember,   // "," or "}"
    kDone,          // only white space may follow
    kInValue,       // inside a value that inner_ reads; then after_
  };
  // What the value inner_ reads is.
  enum class Inner { kKey, kElement, kSkip, kOther, kTopLevel };

  void Begin(Inner kind, State after);
  Status Take(std::string_view value);
  Status Syntax(size_t at) const;

  std::string key_;
  Handler element_;
  OtherHandler other_;
  JsonValueSplitter inner_;
  Inner inner_kind_ = Inner::kSkip;
  bool inner_done_ = false;
  State state_ = State::kStart;
  State after_ = State::kDone;
  std::string key_text_;  // the JSON text of the key just read
  bool matched_ = false;  // the current member's key matches
  bool listed_ = false;   // the matching member has been read
  size_t members_ = 0;    // of the answer's object
  uint64_t offset_ = 0;   // bytes of the earlier pieces, for error texts
};

}  // namespace quork::backend
