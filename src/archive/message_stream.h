// The backend's archive message stream: JSON objects one after another
// (white space between them allowed), each {"result": {...}, "error": ...}.
//
// Rules:
//  - an `error` member that is neither null nor an empty string ends the list
//    with an error whose text is the member's raw JSON text with leading and
//    trailing double quotes removed;
//  - the members of `result` are read as texts: a string gives its content,
//    an absent (or null) member gives "<nil>", other values their JSON text;
//  - `timestamp` must be a signed 64-bit decimal;
//  - member names match exactly or, failing that, without regard to case;
//    the last occurrence of a name wins.
// Any error drops the list collected so far.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/message.h"
#include "frame/error.h"

namespace quork::archive {

// Push-style reader: feed the body in pieces of any size as it arrives.
// Holds at most one undecoded object besides the messages read. Not
// thread-safe.
class MessageStreamReader {
 public:
  // Takes the next bytes. After the first failure it keeps failing with it;
  // the caller may stop feeding.
  Status Feed(std::string_view bytes);
  // The body ended: the messages read (possibly none), or the failure
  // ("unexpected EOF" when it ended inside an object).
  Result<std::vector<Message>> Finish();

 private:
  Status TakeObject();

  std::vector<Message> messages_;
  std::string pending_;  // the object being collected
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  std::optional<Error> failure_;
};

// Reads a whole body.
Result<std::vector<Message>> UnmarshalMessages(std::string_view body);

// Reads one stream element's object text into a message, or its error.
Result<Message> DecodeStreamElement(std::string_view object_text);

}  // namespace quork::archive
