// Turning the archived messages of one conversation into transcript records:
// classify each message by its control block, decrypt what the transcript
// shows with the exported member's messaging key, name the sender and the
// members a group change affects, and choose the conversation's display name.
//
// A message that cannot be classified or decrypted is logged and left out;
// nothing here fails its caller. Every function is thread-safe for
// concurrent use with shared read-only inputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/controls.h"
#include "archive/message.h"
#include "backend/records.h"
#include "crypto/keys.h"
#include "crypto/saltpack.h"
#include "frame/context.h"

namespace quork::archive {

using Members = std::vector<backend::TeamsTeamMember>;

// The `user` record of the first member whose userID equals `user_id` byte for
// byte, or nullptr.
const backend::UsersUser* findSender(std::string_view user_id, const Members& members);

// "<firstname> <lastname>" of that member (not trimmed), or "" for a non-member.
std::string getName(std::string_view user_id, const Members& members);

// "<firstname>_<lastname>" of that member, or `user_id` itself for a non-member.
std::string userLabel(std::string_view user_id, const Members& members);

// Records. The sender's name is "<firstname> <lastname>" trimmed and its id the
// user record's user_id, when a sender was found with either name set;
// otherwise "Unknown" and an empty id.
Export New(const Message& message, const backend::UsersUser* sender, MessageType type);
Export NewShare(const Message& message, const backend::UsersUser* sender, std::string share_id);
Export NewControl(const Message& message, const backend::UsersUser* sender, MessageType type,
                  std::vector<std::string> affected_names);

// The display name: for "OneToOneGeneral", the label of the other party of
// the first message when it is a member with a name; for "Group", the group
// name opened with the member's key; otherwise (and as a fallback) the group
// id without a leading "gid:".
std::string conversationName(const backend::TeamsGroup& group, std::string_view user_id,
                             const std::vector<Message>& messages, const Members& members,
                             const crypto::saltpack::Keyring& keyring,
                             crypto::saltpack::SharedSecretCache* cache = nullptr);

// Composes the conversation. `ctx` only carries the log fields (may be null);
// `cache` (may be null, not owned) keeps shared secrets with senders seen
// before for the length of an export.
Conversation decryptAndComposeConversation(const Context* ctx, const backend::TeamsGroup& group,
                                           std::string_view user_id, const std::vector<Message>& messages,
                                           const crypto::Key& key, const Members& members, std::string_view team_id,
                                           crypto::saltpack::SharedSecretCache* cache = nullptr);
// The same with the member's keyring made beforehand (key.SaltpackKeyring(),
// which costs an X25519 multiplication): an export makes it once for all its
// conversations. A failure to make it fails each opening as it would there.
Conversation decryptAndComposeConversation(const Context* ctx, const backend::TeamsGroup& group,
                                           std::string_view user_id, const std::vector<Message>& messages,
                                           const Result<crypto::saltpack::Keyring>& keyring, const Members& members,
                                           std::string_view team_id,
                                           crypto::saltpack::SharedSecretCache* cache = nullptr);

// How many of a conversation's left-out messages are logged, one line each
// (thread-safe: the parts of one conversation share it). A list from outside
// may hold millions of unreadable messages; past the budget they are still
// counted and listed in skipped.jsonl, and one line says that the log stops.
struct SkipLogBudget {
  int64_t lines = 10000;
  std::atomic<int64_t> logged{0};
};

// The records of `messages` (consecutive messages of one conversation's list,
// in its order) appended to `into.messages`, and the messages left out to
// `into.skipped` and `into.left_out` (naming `into.id`), as
// decryptAndComposeConversation makes them: each message is on its own, so
// parts of a list composed apart and put together give the whole. `budget`
// may be null (every skip logged).
void composeRecords(const Context* ctx, std::span<const Message> messages,
                    const Result<crypto::saltpack::Keyring>& keyring, const Members& members,
                    crypto::saltpack::SharedSecretCache* cache, Conversation& into, SkipLogBudget* budget = nullptr);

}  // namespace quork::archive
