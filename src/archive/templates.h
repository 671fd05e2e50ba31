// The transcript's line templates: one small writer per kind of record.
//
// Every line ends in CR LF; values are printed as they are, without escaping.
// Dates are the record's timestamp in the machine's local zone as
// "YYYY-MM-DD HH:MM" (24-hour, zero-padded).
//
// Templates keep no state: one instance may be used by many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "archive/message.h"
#include "frame/error.h"

namespace quork::archive {

// Where a template writes. Implementations decide about buffering.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

// Output that appends to a string (tests, in-memory use).
class StringOutput : public Output {
 public:
  Status Write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A template's data: the conversation's name for the header template, one
// record for the others. Neither is owned.
using ExportData = std::variant<std::string_view, const Export*>;

class ExportWriter {
 public:
  virtual ~ExportWriter() = default;
  // Writes the formatted data. Fails with the output's error, or with
  // "template <name>: ..." when given the other kind of data.
  virtual Status Execute(Output& out, const ExportData& data) const = 0;
  virtual std::string_view name() const = 0;
};

// "<SenderName> [(<SenderID>) ]at <date>:" CR LF <Body> CR LF CR LF ("msg-txt").
std::shared_ptr<const ExportWriter> TemplateTextMessage();
// As the chat template, with the record's file name in place of the body ("share-txt").
std::shared_ptr<const ExportWriter> TemplateShare();
// "Conversation name: <name>" CR LF CR LF ("header-txt"); takes the name.
std::shared_ptr<const ExportWriter> TemplateTextConversationName();
// "<SenderName> (<SenderID>) changed the group name to: <Body>" CR LF CR LF ("groupname-change-txt").
std::shared_ptr<const ExportWriter> TemplateTextGroupNameChanged();
// "<SenderName> (<SenderID>) added <names joined by ", ">" CR LF CR LF ("user-added-txt").
std::shared_ptr<const ExportWriter> TemplateUserAdded();
// As the added template with " removed " ("user-removed-txt").
std::shared_ptr<const ExportWriter> TemplateUserRemoved();
// "<SenderName> (<SenderID>) left the conversation" CR LF CR LF ("user-left-txt").
std::shared_ptr<const ExportWriter> TemplateUserLeft();

// The record date as the templates print it: local "YYYY-MM-DD HH:MM".
std::string TranscriptDate(int64_t unix_nanos);

}  // namespace quork::archive
