// The export's JSON-lines files: skipped.jsonl (one line per message left out
// of the transcripts: conversation, message id, time, sender, reason, never
// its content) and, when asked, messages.jsonl beside a transcript (one line
// per written record, in transcript order). Lines are JSON objects ending in
// a line feed; times are RFC 3339 UTC with the fraction of the second.
//
// The writers are per-record sinks: a transcript writer calls them once per
// record as it writes the record, whether it has the whole conversation or
// receives it piece by piece. Not thread-safe: one writer per file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "archive/message.h"
#include "archive/templates.h"
#include "frame/error.h"

namespace quork::archive {

inline constexpr std::string_view kSkippedName = "skipped.jsonl";
inline constexpr std::string_view kRecordsJsonlName = "messages.jsonl";

// {"conversation", "messageID", "time", "sender", "reason"} and a line feed.
std::string SkippedLine(const SkippedMessage& skipped);

// {"time", "messageID", "senderID", "senderName", "kind", "text",
// "members", "attachments": [{"name", "sha256"}]} and a line feed. `kind` is
// "chat", "attachment", "groupNameChanged", "membersAdded",
// "membersRemoved" or "memberLeft"; `text` the chat text or the new group
// name (else ""), `members` the names a membership change names, and
// `attachments` the file written for an attachment record (empty when
// attachments were not exported). Invalid UTF-8 is replaced, not refused.
std::string RecordLine(const Export& record, std::string_view attachment_sha256);

// Writes RecordLine for each record handed to it.
class RecordJsonl {
 public:
  explicit RecordJsonl(Output& out) : out_(out) {}
  Status Write(const Export& record, std::string_view attachment_sha256 = {}) {
    return out_.Write(RecordLine(record, attachment_sha256));
  }

 private:
  Output& out_;
};

// "18 messages written, 2 skipped: 1 attachment could not be decrypted, 1
// unsupported; see skipped.jsonl", or "18 messages written, none skipped".
// Reasons in the order of `reasons` (by name); an unknown reason is shown by
// its name.
std::string CountsSentence(int64_t written, const std::map<std::string, int64_t>& reasons);

}  // namespace quork::archive
