// The shared API client and its two streamed operations: the team audit log and the archive message
// list. Both answers are a sequence of JSON values, one after the other, decoded as they arrive (the
// raw body is never held whole; only the element being read is buffered).
//
// These calls do not go through DefaultClient: they use default connections (a direct, pooled
// transport of each client's own), so a proxy change neither routes nor cancels them. They are sent once,
// without retry, with only the "Authorization: Bearer <token>" header set by the service.
//
// Thread-safety: APIClient is immutable after construction and safe to share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend/backoff.h"
#include "backend/client.h"
#include "backend/codec.h"
#include "frame/context.h"
#include "frame/error.h"

namespace quork::backend {

// ---- Audit records ----

struct AuditFilter {
  static constexpr std::string_view kName = "Filter";
  std::vector<std::string> kinds;
  static constexpr auto Fields() { return std::tuple{Member("kinds", &AuditFilter::kinds)}; }
  friend bool operator==(const AuditFilter&, const AuditFilter&) = default;
};

// The body of POST /teamadmin/auditTeam; every key left out when empty.
struct TeamQuery {
  static constexpr std::string_view kName = "TeamQuery";
  int64_t not_before = 0;  // nanoseconds since the Unix epoch; 0 = not given
  int64_t not_after = 0;
  int32_t limit = 0;
  std::string team;
  std::optional<AuditFilter> filter;
  static constexpr auto Fields() {
    return std::tuple{Member("not_before", &TeamQuery::not_before), Member("not_after", &TeamQuery::not_after),
                      Member("limit", &TeamQuery::limit), Member("team", &TeamQuery::team),
                      Member("filter", &TeamQuery::filter)};
  }
  friend bool operator==(const TeamQuery&, const TeamQuery&) = default;
};

struct AuditUserData {
  static constexpr std::string_view kName = "UserData";
  std::string identity;
  std::string first_name;
  std::string last_name;
  std::string team_role;
  std::string email;
  static constexpr auto Fields() {
    return std::tuple{Member("identity", &AuditUserData::identity), Member("first_name", &AuditUserData::first_name),
                      Member("last_name", &AuditUserData::last_name), Member("team_role", &AuditUserData::team_role),
                      Member("email", &AuditUserData::email)};
  }
  friend bool operator==(const AuditUserData&, const AuditUserData&) = default;
};

struct AuditTeamData {
  static constexpr std::string_view kName = "TeamData";
  std::string identity;
  std::string name;
  static constexpr auto Fields() {
    return std::tuple{Member("identity", &AuditTeamData::identity), Member("name", &AuditTeamData::name)};
  }
  friend bool operator==(const AuditTeamData&, const AuditTeamData&) = default;
};

// Whatever the backend sends under "origin" is reduced to an empty object.
struct AuditLocation {
  static constexpr std::string_view kName = "Location";
  static constexpr auto Fields() { return std::tuple{}; }
  friend bool operator==(const AuditLocation&, const AuditLocation&) = default;
};

// Each part left out when absent.
struct AuditAuthor {
  static constexpr std::string_view kName = "Author";
  std::optional<AuditUserData> user;
  std::optional<AuditUserData> agent;
  std::optional<AuditLocation> origin;
  std::optional<AuditTeamData> team;
  static constexpr auto Fields() {
    return std::tuple{Member("user", &AuditAuthor::user), Member("agent", &AuditAuthor::agent),
                      Member("origin", &AuditAuthor::origin), Member("team", &AuditAuthor::team)};
  }
  friend bool operator==(const AuditAuthor&, const AuditAuthor&) = default;
};

// Detail numbers of audit payload entries.
enum class AuditDetail : int {
  kUnknown = 0,
  kUserFirstname = 1,
  kUserLastname = 2,
  kUserEmail = 3,
  kUserOldFirstname = 4,
  kUserOldLastname = 5,
  kUserNewFirstname = 6,
  kUserNewLastname = 7,
  kTeamName = 8,
};
// "USER_EMAIL" -> kUserEmail; an unknown name gives kUnknown.
AuditDetail AuditDetailFromName(std::string_view name);
// kUserEmail -> "USER_EMAIL"; a number outside the table gives "UNKNOWN".
std::string_view AuditDetailName(AuditDetail detail);

struct AuditPayloadEntry {
  AuditDetail detail = AuditDetail::kUnknown;
  std::string value;
  friend bool operator==(const AuditPayloadEntry&, const AuditPayloadEntry&) = default;
};

// One decoded audit event.
struct AuditEvent {
  std::string subject;
  int64_t version = 0;
  std::string kind;
  int64_t created = 0;
  AuditAuthor author;
  std::vector<AuditPayloadEntry> payload;
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// The audit operation as the teams service reaches it.
class TeamAuditClient {
 public:
  virtual ~TeamAuditClient() = default;
  // POST /teamadmin/auditTeam. A non-2xx answer gives the error "Unexpected response <status>" with
  // the response; a transport failure gives the error with a made-up response of status 500; a stream
  // element that does not decode, or events past the client's bound of JSON text ("audit log larger
  // than <n> bytes"), fail the whole call (events read so far are dropped).
  virtual ApiResult<std::vector<AuditEvent>> AuditTeam(const Context* ctx, const TeamQuery& query,
                                                       const std::string& access_token) const = 0;
};

// ---- Archive records ----

// The body of POST /teams/archive/messages/list; every key left out when empty.
struct ArchiveQuery {
  static constexpr std::string_view kName = "ArchiveQuery";
  std::string end;  // nanoseconds since the Unix epoch, decimal text
  int32_t limit = 0;
  std::string start;
  std::string with;
  std::string conversation;
  std::string team_id;
  static constexpr auto Fields() {
    return std::tuple{Member("end", &ArchiveQuery::end), Member("limit", &ArchiveQuery::limit),
                      Member("start", &ArchiveQuery::start), Member("with", &ArchiveQuery::with),
                      Member("conversation", &ArchiveQuery::conversation),
                      Member("team_id", &ArchiveQuery::team_id)};
  }
  friend bool operator==(const ArchiveQuery&, const ArchiveQuery&) = default;
};

// One archived message, as the backend stores it.
struct Message {
  std::string id;
  int64_t timestamp = 0;  // nanoseconds since the Unix epoch
  std::string sender;
  std::string recipient;
  Bytes body;      // the Base64 text of the encrypted body, stored as received
  Bytes controls;  // the Base64 text of the control block, stored as received
  std::string conversation;
  friend bool operator==(const Message&, const Message&) = default;
};

// ---- The client ----

// The most bytes the messages of one conversation may hold in memory while its list is read (their
// texts and records); a longer list fails that conversation.
inline constexpr size_t kMaxConversationBytes = 64 * 1024 * 1024;
// The most bytes of JSON text one audit answer may bring (its events are all held for the UI's answer).
inline constexpr size_t kMaxAuditBytes = 64 * 1024 * 1024;
// The most bytes of message texts one conversation's list may bring when it is streamed (nothing of it
// held whole): room for about three million chat messages, and an end for a list that never ends.
inline constexpr uint64_t kMaxStreamedConversationBytes = uint64_t{2} << 30;

struct ApiConfig {
  std::string host;  // base URL; empty: the default host
  // The host used when `host` is empty, and always by AuditTeam: the environment's backend host
  // (the -apiURL text), filled by start-up.
  std::string default_host;
  // The stall limit of the client's default connections (the environment's backend defaults).
  std::chrono::seconds stall_limit = kDefaultStallLimit;
  // Where the generated clients built from this configuration take their transport (backend::
  // Configuration::default_client); not owned.
  DefaultClient* default_client = nullptr;
  int timeout_seconds = 0;
  std::string user_agent;
  std::vector<BackoffOption> retry_options;
  size_t max_conversation_bytes = kMaxConversationBytes;
  size_t max_audit_bytes = kMaxAuditBytes;
  uint64_t max_streamed_conversation_bytes = kMaxStreamedConversationBytes;
};

class APIClient : public TeamAuditClient {
 public:
  // `transport` nullptr: default connections of the client's own (a direct transport keeping
  // config.stall_limit).
  explicit APIClient(ApiConfig config, std::shared_ptr<const Transport> transport = nullptr);

  const ApiConfig& config() const { return config_; }

  // To the default host (with "http://" put in front when it does not begin with "http").
  ApiResult<std::vector<AuditEvent>> AuditTeam(const Context* ctx, const TeamQuery& query,
                                               const std::string& access_token) const override;

  // To the client's own host, or the default host when that is empty. Non-2xx: the error
  // "Unexpected response <status>". A stream element with a non-empty "error" member ends the call with
  // that member's text. An element past the splitter's bound, or messages past
  // config().max_conversation_bytes, end it with "stream element larger than <n> bytes" or
  // "conversation holds more than <n> bytes of messages".
  Result<std::vector<Message>> ListTeamArchiveMessages(const Context* ctx, const ArchiveQuery& query,
                                                       const std::string& access_token) const;
  // The same list handed to `each` message by message as the stream brings
  // them, none held here (the caller bounds what it keeps). Message texts
  // past config().max_streamed_conversation_bytes bytes in all end the call
  // with "conversation's message list longer than <n> bytes"; an error `each`
  // returns ends it with that error.
  Status StreamTeamArchiveMessages(const Context* ctx, const ArchiveQuery& query, const std::string& access_token,
                                   const std::function<Status(Message&&)>& each) const;

 private:
  ApiConfig config_;
  std::shared_ptr<const Transport> transport_;
};

// Stream readers, exposed for tests and for the simulator: each takes one JSON value of the stream.
// Returns the decoded event, or the error that fails the call.
Result<AuditEvent> DecodeAuditElement(const Json& element);
// Returns the message, or the error that ends the list (the element's own "error" text, a bad timestamp).
Result<Message> DecodeArchiveElement(const Json& element);
// The usual element, {"result": {...}} with members that are plain ASCII strings without escapes, read
// straight from its JSON text without a JSON tree (the message DecodeArchiveElement gives for it).
// nullopt for every other element, which DecodeArchiveElement then reads.
std::optional<Message> DecodePlainArchiveElement(std::string_view text);

}  // namespace quork::backend
