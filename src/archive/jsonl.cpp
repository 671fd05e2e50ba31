/*
 * Turns transcript records and skipped messages into JSON lines, and the counts of an export into
 * one readable sentence. Both line builders fill an ordered JSON object, which keeps the keys in
 * the order written here, and pass it to Dump for the final text. Nothing is kept between calls.
 */
#include "archive/jsonl.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "frame/time.h"

namespace quork::archive {
namespace {

// Indent -1 puts the object on one line, and JSON escapes line feeds inside strings, so the one
// added here is the only one. The replace handler matters because the default one throws on
// invalid UTF-8.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string_view KindName(MessageType type) {
  switch (type) {
    case MessageType::kChat: return "chat";
    case MessageType::kShare: return "attachment";
    case MessageType::kGroupNameChanged: return "groupNameChanged";
    case MessageType::kGroupUsersAdded: return "membersAdded";
    case MessageType::kGroupUsersRemoved: return "membersRemoved";
    case MessageType::kGroupUserLeft: return "memberLeft";
    default: return "other";
  }
}

// `one` is used for a count of exactly 1, `many` for larger counts.
struct Phrase {
  std::string_view reason, one, many;
};
constexpr Phrase kPhrases[] = {
    {skip::kControlsUnreadable, "with an unreadable control block", "with an unreadable control block"},
    {skip::kDuplicateID, "duplicate", "duplicates"},
    {skip::kEmptyBody, "empty", "empty"},
    {skip::kGroupNameUndecryptable, "group name could not be decrypted", "group names could not be decrypted"},
    {skip::kShareUndecryptable, "attachment could not be decrypted", "attachments could not be decrypted"},
    {skip::kTextUndecodable, "text could not be decoded", "texts could not be decoded"},
    {skip::kTextUndecryptable, "text could not be decrypted", "texts could not be decrypted"},
    {skip::kUnknownType, "of unknown type", "of unknown type"},
    {skip::kUnsupportedType, "unsupported", "unsupported"},
};

}  // namespace

std::string SkippedLine(const SkippedMessage& s) {
  return Dump({{"conversation", s.conversation},
               {"messageID", s.message_id},
               {"time", Time::FromUnixNanos(s.timestamp).UTC().RFC3339Nano()},
               {"sender", s.sender},
               {"reason", s.reason}});
}

std::string RecordLine(const Export& r, std::string_view attachment_sha256) {
  const bool has_text = r.type == MessageType::kChat || r.type == MessageType::kGroupNameChanged;
  // Made an array explicitly, so that a record without an attachment shows [] and not null.
  nlohmann::ordered_json attachments = nlohmann::ordered_json::array();
  if (r.type == MessageType::kShare && !r.filename.empty()) {
    attachments.push_back({{"name", r.filename}, {"sha256", attachment_sha256}});
  }
  return Dump({{"time", Time::FromUnixNanos(r.timestamp).UTC().RFC3339Nano()},
               {"messageID", r.message_id},
               {"senderID", r.sender_id},
               {"senderName", r.sender_name},
               {"kind", KindName(r.type)},
               {"text", has_text ? r.body : std::string()},
               {"members", r.affected_names},
               {"attachments", std::move(attachments)}});
}

std::string CountsSentence(int64_t written, const std::map<std::string, int64_t>& reasons) {
  int64_t skipped = 0;
  for (const auto& [reason, n] : reasons) skipped += n;
  std::string text = fmt::format("{} message{} written, ", written, written == 1 ? "" : "s");
  if (skipped == 0) return text + "none skipped";
  text += fmt::format("{} skipped:", skipped);
  bool first = true;
  for (const auto& [reason, n] : reasons) {
    // A reason counted zero times would otherwise appear as "0 duplicates".
    if (n == 0) continue;
    // Stands when no phrase matches, so a new reason still shows without an entry in kPhrases.
    std::string_view phrase = reason;
    for (const Phrase& p : kPhrases) {
      if (p.reason == reason) phrase = n == 1 ? p.one : p.many;
    }
    // The space comes from the format and only the comma depends on `first`. With 1 written, 2
    // duplicates and 1 empty the result is "1 message written, 3 skipped: 2 duplicates, 1 empty;
    // see skipped.jsonl".
    text += fmt::format("{} {} {}", first ? "" : ",", n, phrase);
    first = false;
  }
  return text + fmt::format("; see {}", kSkippedName);
}

}  // namespace quork::archive
