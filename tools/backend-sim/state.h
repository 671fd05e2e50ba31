// The simulated backend: every account, team, conversation and attachment in
// memory behind one lock, and one method per backend operation.
//
// Operations take the authenticated caller and the decoded request and return
// the whole answer (status, headers, body); the HTTP layer (server.h) does the
// transport, the Bearer check and the request log. All public methods are
// thread-safe. Share content is streamed after the lock is released.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/error.h"
#include "frame/time.h"
#include "json_fields.h"

namespace quork::sim {

// The current time in UTC, as the backend stamps its records.
inline Time NowUtc() { return Time::Now().UTC(); }

// Sequential reader of a share's encrypted content.
class ContentStream {
 public:
  virtual ~ContentStream() = default;
  // Writes up to `max` next bytes into `out`; returns how many (0 at the end).
  virtual size_t Next(char* out, size_t max) = 0;
  // Content already in memory: the next up to `max` bytes in place, taken as
  // read; nullopt when the stream has to produce them with Next.
  virtual std::optional<std::string_view> NextInPlace(size_t /*max*/) { return std::nullopt; }
};
using ContentFactory = std::function<std::unique_ptr<ContentStream>()>;

// A complete answer of one backend operation.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Content of known length streamed in place of `body` (share downloads).
  ContentFactory stream;
  uint64_t stream_size = 0;

  static Reply Json(int status, const ojson& body);
  static Reply Empty(int status);
  // {"code": status, "message": message}
  static Reply Fail(int status, std::string_view message);
};

// Case-insensitive header lookup of the incoming request.
using HeaderLookup = std::function<std::string(std::string_view name)>;

// One call of a backend operation, as the HTTP layer decoded it.
struct Call {
  std::string user_id;                        // Bearer operations: the caller
  json body;                                  // JSON operations: the decoded body
  std::map<std::string, std::string> params;  // form fields and query parameters
  std::string path_value;                     // {key} or {registerRequestID}
  HeaderLookup header;
};

struct Metadata {
  std::string value;  // raw bytes
  Time modified_at;
};

struct Account {
  std::string user_id;
  std::string username;  // the login name: e-mail address in lower case
  std::string password;  // empty: cannot log in yet (invited)
  std::string email;
  std::string firstname;
  std::string lastname;
  std::string locale = "en";
  std::string status = "active";  // "active", "invited", "archived"
  Time created_at;
  Time modified_at;
  json keys = json::array();          // published public keys (`Key` records of /me)
  json private_keys = json::array();  // private keys the simulator holds for a simulated user (keyring form)
  std::map<std::string, Metadata> metadata;
};

struct Member {
  std::string user_id;
  std::string role;    // "team:admin", "team:member", "team:guest"
  std::string status;  // "invited", "active", "archived"
  Time created_at;
  Time modified_at;
  std::optional<int64_t> archived_at;  // nanoseconds since the epoch
  std::vector<std::string> pending_requests;
  std::vector<std::pair<std::string, std::string>> properties;
};

// A team's audit stream: append-only. Each element's line of the stream and
// the fields the query filters on are made once, when it is appended, and a
// running maximum of the creation times lets a query that starts at
// `not_before` skip the elements before it without looking at them, so that
// paging through the stream costs time linear in its length.
class AuditStream {
 public:
  struct Entry {
    std::string line;                // as sent (with its line feed unless raw)
    bool raw = false;                // a text element, sent as it is, never counted or filtered
    bool filtered = false;           // an event object: the query's filters apply
    std::string kind;                // with `filtered`
    std::optional<int64_t> created;  // with `filtered`, when it is a decimal number
  };

  // Text elements are sent as they are (damaged streams); others as JSON.
  void Append(const json& element);
  const std::vector<json>& elements() const { return elements_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The first position from which a query with `not_before` (0: none) may
  // send anything: every element before it is an event created before
  // `not_before`.
  size_t FirstFrom(int64_t not_before) const;

 private:
  std::vector<json> elements_;
  std::vector<Entry> entries_;
  // reach_[i]: the highest creation time among elements 0..i, INT64_MAX once
  // one of them is never skipped by `not_before` (not an event, no time).
  std::vector<int64_t> reach_;
};

struct Team {
  std::string team_id;
  std::string name;
  std::string customer_id;
  Time created_at;
  Time modified_at;
  json public_keys = json::array();     // CryptoKey records
  json protected_keys = json::array();  // CryptoProtectedKey records; `subject` = team or user id
  std::vector<Member> members;
  int total_seats = 10;
  json subscription = json::object();   // members that replace the generated subscription record
  std::map<std::string, json> restorations;  // TeamsKeyRestoration by user id
  AuditStream audit;                         // stream elements in order
};

struct ArchiveMessage {
  std::string id;
  int64_t timestamp = 0;  // nanoseconds since the epoch
  std::string sender;
  std::string recipient;
  std::string body;      // Base64 text of the armoured body, as archived
  std::string controls;  // Base64 text of the XML control block, as archived
  // Its line of the archive message stream, made once (when its group is put
  // in the state, else on the first listing) and reused: listing large
  // archives costs no JSON work. Groups of more than kCachedStreamLines
  // messages make the lines anew at each listing instead, so that a
  // conversation of millions of messages is not held twice.
  mutable std::string stream_line;
};
inline constexpr size_t kCachedStreamLines = 250000;

// The line of `m` in the archive message stream of `group_id`.
std::string StreamLineOf(const ArchiveMessage& m, const std::string& group_id);
// Fills `m.stream_line` unless it is made already.
void MakeStreamLine(const ArchiveMessage& m, const std::string& group_id);

// The chat messages of a generated conversation, made when they are listed
// (a conversation of millions of messages is never held): message i has the
// id "<group id without gid:>-<i>", the recipient `group_id`, the time
// first_timestamp + i, the sender senders[i % 2], the body
// bodies[i % bodies.size()] and the control block `controls`.
// Immutable once made; shared by the group and the listings that send it.
class GeneratedMessages {
 public:
  GeneratedMessages(int64_t count, int64_t first_timestamp, std::string group_id, std::array<std::string, 2> senders,
                    std::vector<std::string> bodies, std::string controls);

  int64_t count() const { return count_; }
  int64_t first_timestamp() const { return first_timestamp_; }
  ArchiveMessage At(int64_t i) const;
  // StreamLineOf(At(i), group_id) appended to `out`, and its length.
  void AppendLine(int64_t i, std::string& out) const;
  size_t LineSize(int64_t i) const;

 private:
  int64_t count_;
  int64_t first_timestamp_;
  std::string group_id_;
  std::string id_prefix_;
  std::array<std::string, 2> senders_;
  std::vector<std::string> bodies_;
  std::string controls_;
  // The line of message i without its id and time, which are plain digits and
  // letters that JSON writes as they are: `head_` + id + `middle_` + time +
  // tails_[i % bodies, i % 2]. Empty when some field needs JSON escapes; the
  // lines are then made by StreamLineOf.
  std::string head_, middle_;
  std::vector<std::string> tails_;
};

struct Group {
  std::string group_id;
  std::string group_type;  // "OneToOneGeneral", "Group", ...
  std::string team_id;
  std::vector<std::string> participants;
  std::map<std::string, std::string> names;  // the group name encrypted for each participant
  // Sent before `messages` (generated chat first, then the stored messages).
  std::shared_ptr<const GeneratedMessages> generated;
  std::vector<ArchiveMessage> messages;      // in the order they were sent
};

struct Share {
  std::string share_id;
  std::string team_id;
  std::vector<std::string> participants;
  std::vector<std::pair<std::string, std::string>> headers;  // the X-Tavernix-* answer headers
  std::string content;         // stored content, or
  ContentFactory generated;    // content produced on each download
  uint64_t generated_size = 0;
  json generator;              // how `generated` was made (for the state dump)
};

struct Settings {
  std::string client_id = "QuorkWorkStewardProduction1.0";
  std::string client_secret;
  int64_t token_lifetime = 3600;            // seconds
  int64_t permission_token_lifetime = 300;  // seconds
  int64_t max_upload_size = 104857600;      // bytes, the quotaInfo of every account
};

class State {
 public:
  explicit State(Settings settings);

  // ---- Backend operations (see the route table in server.cpp) ----
  Reply AuthToken(const Call& call);
  Reply AuthRevoke(const Call& call);
  Reply MeGetDetails(const Call& call);
  Reply MeAddKeys(const Call& call);
  Reply RegisterUser(const Call& call);
  Reply RegisterSendPin(const Call& call);
  Reply RegisterStatus(const Call& call);
  Reply MetadataGet(const Call& call);
  Reply MetadataSet(const Call& call);
  Reply CustomerCreate(const Call& call);
  Reply TeamsGet(const Call& call);
  Reply TeamsAddTeamPublicKeys(const Call& call);
  Reply TeamsAddProtectedKeys(const Call& call);
  Reply TeamsGetProtectedKeys(const Call& call);
  Reply TeamsMyTeams(const Call& call);
  Reply TeamsUpdate(const Call& call);
  Reply TeamsGetTeamMembers(const Call& call);
  Reply TeamsInviteMember(const Call& call);
  Reply TeamsReinviteMember(const Call& call);
  Reply TeamsRevokeInvitation(const Call& call);
  Reply TeamsGetLicenseInfo(const Call& call);
  Reply TeamsUpdateUserNames(const Call& call);
  Reply TeamsPermissionToken(const Call& call);
  Reply TeamsListGroups(const Call& call);
  Reply TeamsListMessages(const Call& call);
  Reply TeamAdminSubscriptionInfo(const Call& call);
  Reply TeamAdminArchiveMember(const Call& call);
  Reply TeamAdminGetKeyRestoration(const Call& call);
  Reply TeamAdminConfirmKeyRestoration(const Call& call);
  Reply TeamAdminRejectKeyRestoration(const Call& call);
  Reply TeamAdminAuditTeam(const Call& call);
  Reply SharingGetShare(const Call& call);

  // The user id behind an "Authorization: Bearer ..." value; an error for a
  // missing, unknown, revoked or expired token.
  Result<std::string> Authenticate(std::string_view authorization);
  // Checks "Authorization: Basic ..." against the OAuth client credentials.
  bool CheckClient(std::string_view authorization);

  // ---- Simulator control ----
  // Adds or replaces the accounts, teams, groups and shares of a seed (the
  // form of Dump()); settings present in the seed replace the current ones.
  Status LoadSeed(const json& seed);
  // Everything except passwords, secrets and tokens, in the seed form.
  ojson Dump();

  // Moves the clock that token lifetimes are measured with; returns the total shift.
  int64_t AdvanceClock(int64_t seconds);
  void SetTokenLifetime(int64_t seconds);
  void SetPermissionTokenLifetime(int64_t seconds);
  void SetMaxUploadSize(int64_t bytes);

  // Direct access for the simulator's generators (copies, taken under the lock).
  std::optional<Account> FindAccount(const std::string& user_id);
  std::optional<Account> FindAccountByName(const std::string& username);
  std::optional<Team> FindTeam(const std::string& team_id);
  std::optional<Group> FindGroup(const std::string& group_id);
  // Adds the account, or replaces the one with the same user id.
  void PutAccount(Account account);
  void PutTeam(Team team);
  void PutGroup(Group group);
  void PutShare(Share share);
  // Updates one account or team in place under the lock; NotFound when absent.
  Status UpdateAccount(const std::string& user_id, const std::function<void(Account&)>& change);
  Status UpdateTeam(const std::string& team_id, const std::function<void(Team&)>& change);
  // Appends an event of `kind` to the team's audit stream.
  void RecordAudit(const std::string& team_id, const std::string& kind, const std::string& author_id,
                   const std::string& subject, std::vector<std::pair<std::string, std::string>> payload);
  // Appends raw stream elements (any JSON values, or text sent as is).
  Status AppendAuditElements(const std::string& team_id, const json& elements);

  // A fresh identifier: prefix followed by 20 hexadecimal digits.
  std::string NewId(std::string_view prefix);

 private:
  using Lock = std::lock_guard<std::mutex>;

  int64_t ClockSeconds() const;  // wall clock plus the shift, seconds since the epoch
  // A new access token (and a new refresh token when `refresh` is empty).
  Reply IssueToken(const std::string& user_id, std::string refresh);

  Account* AccountById(const std::string& user_id);
  Team* TeamById(const std::string& team_id);
  Member* MemberOf(Team& team, const std::string& user_id);
  // The caller's role check: nullptr when the caller is an administrator of
  // the team, else the error answer (404 unknown team, 403 not an administrator).
  std::optional<Reply> RequireAdmin(const std::string& team_id, const std::string& caller);
  std::optional<Reply> RequireMember(const std::string& team_id, const std::string& caller);

  ojson UserRecord(const Account& account) const;   // `User` of /me/getDetails
  ojson UsersUser(const Account& account) const;    // `UsersUser` inside a member
  ojson MemberRecord(const Team& team, const Member& member) const;
  ojson TeamRecord(const Team& team) const;
  std::string TeamStatus(const Team& team) const;
  int FreeSeats(const Team& team) const;
  void AuditLocked(Team& team, const std::string& kind, const std::string& author_id, const std::string& subject,
                   std::vector<std::pair<std::string, std::string>> payload);

  std::mutex mu_;
  Settings settings_;
  int64_t clock_shift_ = 0;
  std::mt19937_64 rng_;

  std::map<std::string, Account> accounts_;
  std::map<std::string, Team> teams_;
  std::map<std::string, json> customers_;  // CustomerCustomer records by customer id
  struct Registration {
    std::string user_id;
    json request;
    bool pin_sent = false;
  };
  std::map<std::string, Registration> registrations_;
  std::map<std::string, Group> groups_;
  std::map<std::string, Share> shares_;

  struct AccessGrant {
    std::string user_id;
    std::string refresh_token;
    int64_t expires_at = 0;
  };
  std::map<std::string, AccessGrant> access_tokens_;
  std::map<std::string, std::string> refresh_tokens_;  // refresh token -> user id
  struct PermissionGrant {
    std::string admin_id;
    std::string team_id;
    std::string member_id;
    int64_t expires_at = 0;
  };
  std::map<std::string, PermissionGrant> permission_tokens_;
};

// Standard Base64 (padded) and its decoding; nullopt for invalid text.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// Converts a `Key` record of /me (camelCase, time stamps) into the team
// operations' `CryptoKey` (snake case, times as text) and back.
ojson ToCryptoKey(const json& key);

}  // namespace quork::sim
