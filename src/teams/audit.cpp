/*
 * Answers a request for a team's audit events by querying the backend and reshaping the reply as
 * JSON. The handler obtains the session token, binds the query, turns its text times into
 * nanoseconds, adds the event kind filter and makes the call under a fresh context. Each returned
 * event then becomes one object in the answer's array.
 */
#include "teams/audit.h"

#include <cstdlib>
#include <utility>

#include "frame/log.h"
#include "server/respond.h"
#include "frame/time.h"
#include "teams/handler_support.h"
#include "teams/service.h"

namespace quork::teams {
namespace {

using backend::Json;

// The request's log fields, the only part of its context the audit call takes.
constexpr std::string_view kCanonicalKeys[] = {"host",   "build_date", "build_version", "client_id", "user_id",
                                               "uri",    "method",     "user_agent",    "path"};

// Zero stands for "not given": a nonzero number wins and the text is then not even parsed. With
// `nanos` 0, "1970-01-01T00:00:01Z" gives 1000000000, empty text leaves 0, and malformed text
// returns the parse error with `nanos` unchanged.
Status FillFromText(int64_t& nanos, const std::string& text) {
  if (nanos != 0 || text.empty()) return {};
  Result<Time> t = Time::ParseRFC3339(text);
  if (!t) return std::unexpected(t.error());
  nanos = t->UnixNanos();
  return {};
}

}  // namespace

Status NormalizeAuditQuery(AuditTeamQuery& query) {
  if (Status ok = FillFromText(query.not_before, query.not_before_rfc3339); !ok) return ok;
  return FillFromText(query.not_after, query.not_after_rfc3339);
}

// The list is built once, on first use, and the reference stays valid for later calls; AuditKinds
// hands out a copy.
const std::vector<std::string>& SupportedAuditKinds() {
  static const std::vector<std::string> kinds = {
      "event.users.UserCreatedEvent",
      "event.teams.TeamCreated",
      "event.teams.TeamMemberArchivedEvent",
      "event.teams.TeamMemberKeyRestorationRequestEvent",
      "event.teams.TeamMemberKeyRestored",
      "event.teams.TeamMemberInvitedEvent",
      "event.teams.TeamMemberActivationEvent",
      "event.teams.TeamMemberArchiveAccessedEvent",
      "event.teams.TeamMemberInvitationRevokedEvent",
      "event.teams.TeamAdminChangedNameEvent",
  };
  return kinds;
}

std::vector<std::string> AuditKinds() {
  // The variable is read on each call. Any non-empty value turns the filter off, even "0"; an
  // empty value counts as unset.
  const char* off = std::getenv("TAVERNIX_DISABLE_EVENT_FILTER");
  if (off != nullptr && *off != '\0') return {};
  return SupportedAuditKinds();
}

backend::TeamQuery BuildTeamQuery(const AuditTeamQuery& query, std::vector<std::string> kinds) {
  backend::TeamQuery out;
  out.team = query.team;
  out.not_before = query.not_before;
  out.not_after = query.not_after;
  out.limit = query.limit;
  // No kinds means no filter at all, not a filter with an empty list.
  if (!kinds.empty()) out.filter = backend::AuditFilter{.kinds = std::move(kinds)};
  return out;
}

Json AuditEventToJson(const backend::AuditEvent& event) {
  Json out = Json::object();
  if (!event.subject.empty()) out["subject"] = event.subject;
  // Version and creation time are written as decimal text, even when 0, which keeps every digit
  // for readers that parse JSON numbers as doubles.
  out["version"] = std::to_string(event.version);
  if (!event.kind.empty()) out["kind"] = event.kind;
  out["created"] = std::to_string(event.created);
  if (event.author != backend::AuditAuthor{}) out["author"] = backend::ToJson(event.author);
  if (!event.payload.empty()) {
    Json payload = Json::array();
    // An array of key and value pairs keeps the entries' order and lets a key occur more than
    // once.
    for (const backend::AuditPayloadEntry& entry : event.payload) {
      payload.push_back(Json{{"key", backend::AuditDetailName(entry.detail)}, {"value", entry.value}});
    }
    out["payload"] = std::move(payload);
  }
  return out;
}

void Service::handleAuditTeam(http::Ctx& c) {
  Result<std::string> token = auth_.Get(&c.values()).Token();
  if (!token) return respond::AuthError(c, token.error());

  std::optional<AuditTeamQuery> query = internal::Bind<AuditTeamQuery>(c, respond::BindAnswer::kDescribed);
  if (!query) return;
  // A malformed time gets a bare 400; the reason appears only in the log.
  if (Status ok = NormalizeAuditQuery(*query); !ok) {
    log::Infof(&c.values(), "bad request: {}", ok.error());
    return c.AbortWithStatus(400);
  }

  // The backend call gets the request's log fields and nothing else of the
  // request, so that it does not end with the request's own context.
  Context call_ctx;
  // Fields that the request's context lacks are skipped, not set to empty text.
  for (std::string_view key : kCanonicalKeys) {
    if (const std::string* value = c.values().Find(key)) call_ctx.Set(key, *value);
  }
  auto reply = audit_.AuditTeam(&call_ctx, BuildTeamQuery(*query, AuditKinds()), *token);
  if (!reply.ok()) return respond::Error(c, *reply.error);

  // Starting from an explicit array makes a reply without events come out as [] and not null.
  Json events = Json::array();
  for (const backend::AuditEvent& event : reply.result) events.push_back(AuditEventToJson(event));
  c.JSON(200, events);
}

}  // namespace quork::teams
