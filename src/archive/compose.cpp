/*
 * Builds a conversation's transcript by walking its messages in order, decoding each control
 * block, and branching on the message type it yields. Each branch opens what ciphertext it needs
 * through one Opener and then appends a record or notes the message as left out with a reason. The
 * compose entry points fill in the conversation's identity first, because left-out entries copy
 * its id, and choose the display name last. Failures stay local to their message or to the name,
 * so the loop runs on to the end. The keyring and cache are borrowed throughout and must outlive
 * the call.
 */
#include "archive/compose.h"

#include "crypto/bytes.h"
#include "crypto/protect.h"
#include "frame/log.h"
#include "frame/unicode.h"

namespace quork::archive {
namespace {

// Compared with the chat body before any decoding, so such a message is counted as having an empty
// body rather than as undecodable, and writes no log line.
constexpr std::string_view kAbsentBody = "<nil>";

// Counts a message left out and keeps what skipped.jsonl says of it.
void LeaveOut(Conversation& conversation, const Message& message, std::string_view reason) {
  // A reason seen for the first time starts from zero here, so the totals and the left_out list
  // grow in step.
  ++conversation.skipped[reason];
  conversation.left_out.push_back(
      SkippedMessage{conversation.id, message.id, message.timestamp, message.sender, reason});
}

std::string_view TrimSpace(std::string_view s) { return unicode::TrimSpace(s); }

// Linear scan in which the first match wins if an id occurs twice. The result points into
// `members`, so it is valid only while that vector is left unchanged.
const backend::TeamsTeamMember* FindMember(std::string_view user_id, const Members& members) {
  for (const backend::TeamsTeamMember& m : members) {
    if (m.user_id == user_id) return &m;
  }
  return nullptr;
}

// Empty pieces are kept: "a,b" gives "a" and "b", "a," gives "a" and "", and an empty list gives
// one empty string.
std::vector<std::string> SplitComma(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    // After a trailing comma `start` equals the list's size, which substr accepts and answers with
    // an empty view.
    out.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Opens Saltpack armour with the member's keyring, or fails as making the
// keyring did.
class Opener {
 public:
  Opener(const Result<crypto::saltpack::Keyring>& keyring, crypto::saltpack::SharedSecretCache* cache)
      : keyring_(keyring), cache_(cache) {}

  Result<std::string> Open(std::string_view armor) const {
    if (!keyring_) return std::unexpected(keyring_.error());
    Result<crypto::saltpack::Opened> opened = crypto::DecryptArmor85(armor, *keyring_, cache_);
    if (!opened) return std::unexpected(opened.error());
    return crypto::ToString(opened->plaintext);
  }
  // An empty keyring, which opens nothing, when it could not be made.
  const crypto::saltpack::Keyring& keyring() const { return keyring_ ? *keyring_ : kNone; }

 private:
  // Static, so the reference keyring() hands out stays valid after a temporary Opener is gone.
  static inline const crypto::saltpack::Keyring kNone{};
  // Held by reference, failure included: the caller's Result must outlive this object.
  const Result<crypto::saltpack::Keyring>& keyring_;
  crypto::saltpack::SharedSecretCache* cache_;
};

}  // namespace

const backend::UsersUser* findSender(std::string_view user_id, const Members& members) {
  const backend::TeamsTeamMember* member = FindMember(user_id, members);
  return member ? &member->user : nullptr;
}

// Untrimmed, so a member with only the last name "Lee" comes out as " Lee".
std::string getName(std::string_view user_id, const Members& members) {
  const backend::TeamsTeamMember* member = FindMember(user_id, members);
  if (member == nullptr) return "";
  return member->user.firstname + " " + member->user.lastname;
}

std::string userLabel(std::string_view user_id, const Members& members) {
  const backend::TeamsTeamMember* member = FindMember(user_id, members);
  if (member == nullptr) return std::string(user_id);
  return member->user.firstname + "_" + member->user.lastname;
}

Export New(const Message& message, const backend::UsersUser* sender, MessageType type) {
  Export e;
  e.message_id = message.id;
  // The body as it arrived, possibly still encrypted. The chat and group-name branches overwrite
  // it with the opened text; the other record types keep it.
  e.body = AsText(message.body);
  e.timestamp = message.timestamp;
  e.type = type;
  // One name is enough. With an empty first name and the last name "Lee", the joined " Lee" is
  // trimmed to "Lee".
  if (sender != nullptr && (!sender->firstname.empty() || !sender->lastname.empty())) {
    e.sender_name = std::string(TrimSpace(sender->firstname + " " + sender->lastname));
    e.sender_id = sender->user_id;
  } else {
    e.sender_name = "Unknown";
  }
  return e;
}

Export NewShare(const Message& message, const backend::UsersUser* sender, std::string share_id) {
  Export e = New(message, sender, MessageType::kShare);
  e.share_id = std::move(share_id);
  return e;
}

Export NewControl(const Message& message, const backend::UsersUser* sender, MessageType type,
                  std::vector<std::string> affected_names) {
  Export e = New(message, sender, type);
  e.affected_names = std::move(affected_names);
  return e;
}

std::string conversationName(const backend::TeamsGroup& group, std::string_view user_id,
                             const std::vector<Message>& messages, const Members& members,
                             const crypto::saltpack::Keyring& keyring, crypto::saltpack::SharedSecretCache* cache) {
  if (group.group_type == "OneToOneGeneral" && !messages.empty()) {
    const Message& first = messages.front();
    // The first message may have gone either way: if the user received it, the other party is its
    // sender, otherwise its recipient.
    const std::string& other = first.recipient == user_id ? first.sender : first.recipient;
    std::string label = userLabel(other, members);
    // userLabel returns the id itself for a non-member, so a label starting with "uid:" means no
    // name was found and the group id is used below.
    if (!label.empty() && !label.starts_with("uid:")) return label;
  } else if (group.group_type == "Group" && !group.name.empty()) {
    Result<crypto::saltpack::Opened> opened = crypto::DecryptArmor85(group.name, keyring, cache);
    // A name that does not open is not reported; control falls through to the group id.
    if (opened) return crypto::ToString(opened->plaintext);
  }
  std::string_view id = group.group_id;
  // For example, "gid:42" is shown as "42".
  if (id.starts_with("gid:")) id.remove_prefix(4);
  return std::string(id);
}

Conversation decryptAndComposeConversation(const Context* ctx, const backend::TeamsGroup& group,
                                           std::string_view user_id, const std::vector<Message>& messages,
                                           const crypto::Key& key, const Members& members, std::string_view team_id,
                                           crypto::saltpack::SharedSecretCache* cache) {
  // A keyring result made in this argument list lives until the full call returns, long enough for
  // the references kept to it.
  return decryptAndComposeConversation(ctx, group, user_id, messages, key.SaltpackKeyring(), members, team_id, cache);
}

Conversation decryptAndComposeConversation(const Context* ctx, const backend::TeamsGroup& group,
                                           std::string_view user_id, const std::vector<Message>& messages,
                                           const Result<crypto::saltpack::Keyring>& keyring, const Members& members,
                                           std::string_view team_id, crypto::saltpack::SharedSecretCache* cache) {
  Conversation conversation;
  conversation.user_id = user_id;
  conversation.team_id = team_id;
  conversation.id = group.group_id;
  conversation.kind = group.group_type;
  // A message yields at most one record, so this capacity is enough for the whole list.
  conversation.messages.reserve(messages.size());
  composeRecords(ctx, messages, keyring, members, cache, conversation);
  // Looks at the full message list, including messages that were left out. If the keyring could
  // not be made, an empty one is passed and a group's name falls back to its id.
  conversation.name = conversationName(group, user_id, messages, members, Opener(keyring, cache).keyring(), cache);
  return conversation;
}

void composeRecords(const Context* ctx, std::span<const Message> messages,
                    const Result<crypto::saltpack::Keyring>& keyring, const Members& members,
                    crypto::saltpack::SharedSecretCache* cache, Conversation& conversation, SkipLogBudget* budget) {
  Opener opener(keyring, cache);
  // Whether this message's skip is logged: always without a budget, else
  // while the conversation's budget lasts (the line after the last says so).
  auto logged = [&] {
    if (budget == nullptr) return true;
    // The atomic increment gives every caller its own number, so exactly one thread sees n ==
    // lines. With lines = 3, the values 0 to 2 log, 3 writes the closing notice and later ones
    // stay silent. Relaxed order suffices because no other data is published through the counter.
    const int64_t n = budget->logged.fetch_add(1, std::memory_order_relaxed);
    if (n == budget->lines) {
      log::Errorf(ctx, "Further messages of conversation [{}] left out are not logged; skipped.jsonl lists them",
                  conversation.id);
    }
    return n < budget->lines;
  };
  // The messages of a conversation mostly carry the same control block (a
  // chat message's names only the conversation): the same text gives the
  // same record, so a repeat of the last block is not decoded again.
  std::string_view last_block;
  Result<XMPPControls> controls = std::unexpected(Error("no control block read yet"));
  // Tells "nothing read yet" from an empty block. Without it, a first message with empty controls
  // would match the empty last_block and be given the placeholder error.
  bool have_last = false;
  for (const Message& message : messages) {
    if (!have_last || AsText(message.controls) != last_block) {
      controls = ControlHeaders(message);
      // Recorded even when decoding failed, so a repeat of an unreadable block reuses the same
      // error while each message is still counted on its own.
      last_block = AsText(message.controls);
      have_last = true;
    }
    if (!controls) {
      if (logged()) log::Errorf(ctx, "Message type could not be determined, skipping: {}", controls.error());
      LeaveOut(conversation, message, skip::kControlsUnreadable);
      continue;
    }
    // Runs for every message, even when the controls are reused, because the type also depends on
    // the message itself.
    switch (Classify(*controls, message)) {
      case MessageType::kUnknown:
        if (logged()) log::Error(ctx, "Unknown message type, skipping.");
        LeaveOut(conversation, message, skip::kUnknownType);
        break;
      case MessageType::kChat: {
        const backend::UsersUser* sender = findSender(message.sender, members);
        if (AsText(message.body) == kAbsentBody) {
          LeaveOut(conversation, message, skip::kEmptyBody);
          break;
        }
        // A chat body is armour wrapped in base64, so it takes two steps, each with its own skip
        // reason. Shares and group names are passed to the opener directly.
        Result<crypto::Bytes> armor = crypto::Base64DecodePublic(AsText(message.body));
        if (!armor) {
          if (logged()) log::Errorf(ctx, "Text message could not be decoded, skipping: {}", armor.error());
          LeaveOut(conversation, message, skip::kTextUndecodable);
          break;
        }
        Result<std::string> text = opener.Open(AsText(*armor));
        if (!text) {
          if (logged()) log::Errorf(ctx, "Text message could not be decrypted, skipping: {}", text.error());
          LeaveOut(conversation, message, skip::kTextUndecryptable);
          break;
        }
        Export record = New(message, sender, MessageType::kChat);
        record.body = std::move(*text);
        conversation.messages.push_back(std::move(record));
        break;
      }
      case MessageType::kShare: {
        const backend::UsersUser* sender = findSender(message.sender, members);
        Result<std::string> share_id = opener.Open(controls->share);
        if (!share_id) {
          if (logged()) log::Errorf(ctx, "share could not be decrypted, skipping: {}", share_id.error());
          LeaveOut(conversation, message, skip::kShareUndecryptable);
          break;
        }
        conversation.messages.push_back(NewShare(message, sender, std::move(*share_id)));
        break;
      }
      case MessageType::kGroupNameChanged: {
        Result<std::string> name = opener.Open(controls->group_name_changed);
        if (!name) {
          if (logged()) {
            log::Errorf(ctx, "Group name change control message could not be decrypted, skipping: {}", name.error());
          }
          LeaveOut(conversation, message, skip::kGroupNameUndecryptable);
          break;
        }
        // For group changes the person named is the one in the control block's on_behalf, not
        // message.sender.
        Export record = New(message, findSender(controls->on_behalf, members), MessageType::kGroupNameChanged);
        record.body = std::move(*name);
        conversation.messages.push_back(std::move(record));
        break;
      }
      case MessageType::kGroupUsersAdded:
      case MessageType::kGroupUsersRemoved: {
        // The two cases share this body, so the type is worked out again from the same inputs to
        // choose the id list and label the record.
        MessageType type = Classify(*controls, message);
        const std::string& ids =
            type == MessageType::kGroupUsersAdded ? controls->group_users_added : controls->group_users_removed;
        std::vector<std::string> names;
        // Names keep the order and number of the ids; an id that is not a member's adds an empty
        // string rather than being dropped.
        for (const std::string& id : SplitComma(ids)) names.push_back(getName(id, members));
        conversation.messages.push_back(
            NewControl(message, findSender(controls->on_behalf, members), type, std::move(names)));
        break;
      }
      case MessageType::kGroupUserLeft:
        conversation.messages.push_back(
            New(message, findSender(controls->on_behalf, members), MessageType::kGroupUserLeft));
        break;
      case MessageType::kGroupAvatarChanged:
        // Logged as information rather than an error, yet it draws on the same budget and is
        // counted as left out.
        if (logged()) log::Info(ctx, "unsupported message type, skipping.");
        LeaveOut(conversation, message, skip::kUnsupportedType);
        break;
      case MessageType::kContactRequest:
      // These two types produce neither a record nor a left-out entry, so the two lists together
      // can be shorter than the input.
      case MessageType::kConversationName:
        break;
    }
  }
}

}  // namespace quork::archive
