/*
 * Turns a conversation name or a message record into the bytes of one transcript entry. The
 * factories at the end pair a template name with a formatting lambda inside a RecordTemplate; the
 * header has a class of its own because its data is a string view, not a record. Execute picks the
 * alternative it expects out of the ExportData variant, builds the entry in a local string and
 * passes it to the output in a single Write. The small helpers above the factories hold the
 * wording that several entries share.
 */
#include "archive/templates.h"

#include <fmt/format.h>

#include "frame/time.h"

namespace quork::archive {
namespace {

constexpr std::string_view kCrLf = "\r\n";

using RecordFormat = void (*)(std::string& out, const Export& record);

// A template over one record.
class RecordTemplate : public ExportWriter {
 public:
  // Keeps a view of the name, not a copy, so the text must outlive the template; the factories
  // below pass string literals.
  RecordTemplate(std::string_view name, RecordFormat format) : name_(name), format_(format) {}

  Status Execute(Output& out, const ExportData& data) const override {
    const Export* const* record = std::get_if<const Export*>(&data);
    // Two cases end here: the variant holds a name, so get_if gives null, or it holds a record
    // pointer that is itself null. Both fail before anything is written.
    if (record == nullptr || *record == nullptr) {
      return std::unexpected(Error(fmt::format("template {}: data is not a message record", name_)));
    }
    std::string text;
    format_(text, **record);
    return out.Write(text);
  }
  std::string_view name() const override { return name_; }

 private:
  std::string_view name_;
  // A plain function pointer: a lambda converts to it only when it captures nothing, which keeps
  // data of one call out of the template.
  RecordFormat format_;
};

class HeaderTemplate : public ExportWriter {
 public:
  Status Execute(Output& out, const ExportData& data) const override {
    const std::string_view* name = std::get_if<std::string_view>(&data);
    // Only the record alternative is refused. An empty name passes and gives "Conversation name: "
    // with nothing after it.
    if (name == nullptr) {
      return std::unexpected(Error("template header-txt: data is not a conversation name"));
    }
    std::string text = "Conversation name: ";
    text.append(*name).append(kCrLf).append(kCrLf);
    return out.Write(text);
  }
  std::string_view name() const override { return "header-txt"; }
};

// "<name> [(<id>) ]at <date>:" CR LF, the line that opens a chat or share record.
void SenderLine(std::string& out, const Export& r) {
  out.append(r.sender_name).append(" ");
  // An empty id drops the parentheses and the space after them: "Unknown at ...", not "Unknown ()
  // at ...".
  if (!r.sender_id.empty()) out.append("(").append(r.sender_id).append(") ");
  out.append("at ").append(TranscriptDate(r.timestamp)).append(":").append(kCrLf);
}

// "<name> (<id>)" of the control records, parentheses even for an empty id.
void ControlSender(std::string& out, const Export& r) {
  out.append(r.sender_name).append(" (").append(r.sender_id).append(")");
}

// An empty name keeps its separator, so {"Bob Roe", ""} gives "Bob Roe, "; an empty list adds
// nothing.
void JoinNames(std::string& out, const Export& r) {
  for (size_t i = 0; i < r.affected_names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(r.affected_names[i]);
  }
}

}  // namespace

std::string TranscriptDate(int64_t unix_nanos) {
  // RFC 3339 of the local wall clock starts with "YYYY-MM-DDTHH:MM"; every
  // int64 nanosecond instant has a four-digit year.
  std::string text = Time::FromUnixNanos(unix_nanos).Local().RFC3339();
  // Offset 10 is the "T", and 16 characters end right after the minutes. Seconds, fraction and
  // zone offset are cut off, not rounded, so 09:59:59.999 prints as 09:59.
  text[10] = ' ';
  text.resize(16);
  return text;
}

std::shared_ptr<const ExportWriter> TemplateTextMessage() {
  return std::make_shared<RecordTemplate>("msg-txt", [](std::string& out, const Export& r) {
    SenderLine(out, r);
    out.append(r.body).append(kCrLf).append(kCrLf);
  });
}

std::shared_ptr<const ExportWriter> TemplateShare() {
  return std::make_shared<RecordTemplate>("share-txt", [](std::string& out, const Export& r) {
    SenderLine(out, r);
    // An empty file name still writes its line ending, so the entry keeps its three line breaks.
    out.append(r.filename).append(kCrLf).append(kCrLf);
  });
}

std::shared_ptr<const ExportWriter> TemplateTextConversationName() { return std::make_shared<HeaderTemplate>(); }

std::shared_ptr<const ExportWriter> TemplateTextGroupNameChanged() {
  return std::make_shared<RecordTemplate>("groupname-change-txt", [](std::string& out, const Export& r) {
    ControlSender(out, r);
    out.append(" changed the group name to: ").append(r.body).append(kCrLf).append(kCrLf);
  });
}

std::shared_ptr<const ExportWriter> TemplateUserAdded() {
  return std::make_shared<RecordTemplate>("user-added-txt", [](std::string& out, const Export& r) {
    ControlSender(out, r);
    out.append(" added ");
    JoinNames(out, r);
    out.append(kCrLf).append(kCrLf);
  });
}

std::shared_ptr<const ExportWriter> TemplateUserRemoved() {
  return std::make_shared<RecordTemplate>("user-removed-txt", [](std::string& out, const Export& r) {
    ControlSender(out, r);
    out.append(" removed ");
    JoinNames(out, r);
    out.append(kCrLf).append(kCrLf);
  });
}

std::shared_ptr<const ExportWriter> TemplateUserLeft() {
  return std::make_shared<RecordTemplate>("user-left-txt", [](std::string& out, const Export& r) {
    ControlSender(out, r);
    out.append(" left the conversation").append(kCrLf).append(kCrLf);
  });
}

}  // namespace quork::archive
