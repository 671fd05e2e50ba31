// The records of an archive export: an archived message as the backend keeps
// it (the shared API client's record), a transcript record made from it, and
// a composed conversation.
//
// Plain values; thread-safe for concurrent const use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api_client.h"

namespace quork::archive {

// One archived message; body and controls hold Base64 texts as received.
using Message = backend::Message;

// A byte field of a message as text.
inline std::string_view AsText(const backend::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The kind of a transcript record.
enum class MessageType : int {
  kUnknown = 0,
  kChat = 1,
  kShare = 2,
  kContactRequest = 3,  // defined, never produced by the classification
  kGroupNameChanged = 4,
  kGroupUsersAdded = 5,
  kGroupUsersRemoved = 6,
  kGroupUserLeft = 7,
  kGroupAvatarChanged = 8,
  // Not a message: the key of the transcript's header-line template.
  kConversationName = 1000,
};

// Why a message was left out of its transcript, as export.json names it.
namespace skip {
inline constexpr std::string_view kControlsUnreadable = "controlsUnreadable";
inline constexpr std::string_view kUnknownType = "unknownType";
inline constexpr std::string_view kTextUndecodable = "textUndecodable";
inline constexpr std::string_view kTextUndecryptable = "textUndecryptable";
inline constexpr std::string_view kEmptyBody = "emptyBody";
inline constexpr std::string_view kShareUndecryptable = "shareUndecryptable";
inline constexpr std::string_view kGroupNameUndecryptable = "groupNameUndecryptable";
inline constexpr std::string_view kUnsupportedType = "unsupportedType";
inline constexpr std::string_view kDuplicateID = "duplicateID";
}  // namespace skip

// One message left out of its transcript.
struct SkippedMessage {
  std::string conversation;  // the backend's group id
  std::string message_id;
  int64_t timestamp = 0;     // nanoseconds since 1970, UTC
  std::string sender;        // the sender's user id as the backend sent it
  std::string_view reason;   // one of skip::k...
};

// One transcript record.
struct Export {
  std::string sender_name;  // as shown, or "Unknown"
  std::string sender_id;    // empty when the sender is shown as "Unknown"
  std::string body;         // what the transcript prints for the record
  int64_t timestamp = 0;    // nanoseconds since 1970-01-01T00:00:00Z
  MessageType type = MessageType::kUnknown;
  std::string share_id;  // the decrypted share id of a share record
  std::string filename;  // the attachment's file name, set after its download
  std::vector<std::string> affected_names;  // members added or removed
  std::string message_id;
};

// A composed conversation, ready to be written.
struct Conversation {
  std::string user_id;  // the exported member
  std::string team_id;
  std::string name;  // display name
  std::string id;    // the backend's group id
  std::string kind;  // the backend's group type
  std::vector<Export> messages;  // in the order of the archive messages
  std::map<std::string_view, int64_t> skipped;  // messages left out, by reason (skip::k...)
  size_t order = 0;  // its place in the conversation list (ConversationExporter::Settle)
  std::vector<SkippedMessage> left_out;         // each of them, in the order of the archive messages
};

}  // namespace quork::archive
