// The team audit log as the UI asks for it and receives it: the query record
// with its two ways of giving a time, the event kinds the service asks the
// backend for, and the reshaping of decoded events into the UI's form.
//
// All functions are pure and thread-safe, except AuditKinds, which reads the
// environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend/api_client.h"
#include "backend/codec.h"
#include "frame/error.h"

namespace quork::teams {

// The body of POST /team/auditTeam. Times are nanoseconds since the Unix
// epoch; 0 means "not given", in which case the RFC 3339 text of the same
// end is used when there is one.
struct AuditTeamQuery {
  static constexpr std::string_view kName = "auditTeamQuery";
  std::string team;
  int64_t not_before = 0;
  std::string not_before_rfc3339;
  int64_t not_after = 0;
  std::string not_after_rfc3339;
  int32_t limit = 0;
  static constexpr auto Fields() {
    return std::tuple{backend::Member("team", &AuditTeamQuery::team),
                      backend::Member("not_before", &AuditTeamQuery::not_before),
                      backend::Member("not_before_rfc3339", &AuditTeamQuery::not_before_rfc3339),
                      backend::Member("not_after", &AuditTeamQuery::not_after),
                      backend::Member("not_after_rfc3339", &AuditTeamQuery::not_after_rfc3339),
                      backend::Member("limit", &AuditTeamQuery::limit)};
  }
};

// Fills a zero not_before / not_after from its RFC 3339 text, when that is
// not empty; a time outside the range of 64-bit nanoseconds becomes the
// nearest end of that range. A non-zero number always wins over the text.
// Fails with the parse error of the first text that is not RFC 3339; the
// query may then be half changed. Nothing else is checked.
Status NormalizeAuditQuery(AuditTeamQuery& query);

// The event kinds the service shows, in the order they are sent.
const std::vector<std::string>& SupportedAuditKinds();

// The kinds to filter by: the supported kinds, or none when the environment
// variable TAVERNIX_DISABLE_EVENT_FILTER is set to a non-empty value.
std::vector<std::string> AuditKinds();

// The backend query: team, times and limit of the (normalised) request, and a
// filter only when `kinds` is not empty.
backend::TeamQuery BuildTeamQuery(const AuditTeamQuery& query, std::vector<std::string> kinds);

// One event as the UI receives it: subject, version (decimal text), kind,
// created (decimal text), author, payload [{key: detail name, value}]; each
// key left out when empty.
backend::Json AuditEventToJson(const backend::AuditEvent& event);

}  // namespace quork::teams
