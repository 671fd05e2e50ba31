/*
 * Checks the body of an export request and turns it into a backend query. CheckWhole and
 * CheckMember reject wrong JSON types, then Finish parses the date texts into start and end.
 * Validate and BuildArchiveQuery read those parsed times, so both give meaningful results only
 * after Finish has succeeded.
 */
#include "archive/export_request.h"

#include <utility>

#include <fmt/format.h>

namespace quork::archive {

Status ArchiveExportRequest::CheckWhole(const backend::Json& body) {
  // A null body passes like an empty object; Validate would then refuse it for its empty
  // passphrase.
  if (body.is_null() || body.is_object()) return {};
  return Errorf("json: cannot unmarshal {} into {}", body.type_name(), kName);
}

Status ArchiveExportRequest::CheckMember(std::string_view key, const backend::Json& value) {
  if ((key == "start" || key == "end") && !value.is_string()) {
    return Errorf("json: cannot unmarshal {} into field {}.{} of type time", value.type_name(), kName, key);
  }
  return {};
}

Status ArchiveExportRequest::Finish() {
  // The pairs hold pointers, so the loop writes to the members themselves.
  for (auto [text, time] : {std::pair{&start_text, &start}, std::pair{&end_text, &end}}) {
    // Only an absent text is skipped; an empty string still goes to the parser.
    if (!*text) continue;
    Result<Time> parsed = Time::ParseRFC3339(**text);
    if (!parsed) return std::unexpected(parsed.error());
    *time = *parsed;
  }
  return {};
}

Status ArchiveExportRequest::Validate() const {
  if (passphrase.empty()) return std::unexpected(NewSimpleServiceError(1025, "passphrase is empty"));
  if (path.empty()) return std::unexpected(NewSimpleServiceError(1028, "path is empty"));
  // Equal times pass, so both dates may be absent.
  if (start > end) return std::unexpected(NewSimpleServiceError(1029, "invalid date range"));
  // The prefix alone is 4 bytes: "tid:" fails, "tid:a" passes.
  if (team_id.size() <= 4 || !team_id.starts_with("tid:")) {
    return std::unexpected(NewSimpleServiceError(1027, "invalid team ID"));
  }
  if (user_id.size() <= 4 || !user_id.starts_with("uid:")) {
    return std::unexpected(NewSimpleServiceError(1008, "invalid user ID"));
  }
  return {};
}

// A member added to the struct must be listed here too, or the copy silently gets its default.
ArchiveExportRequest ArchiveExportRequest::WithoutPassphrase() const {
  return ArchiveExportRequest{.user_id = user_id,
                              .team_id = team_id,
                              .start = start,
                              .end = end,
                              .path = path,
                              .passphrase = {},
                              .export_shares = export_shares,
                              .jsonl = jsonl,
                              .previous = previous,
                              .start_text = start_text,
                              .end_text = end_text};
}

backend::ArchiveQuery BuildArchiveQuery(const ArchiveExportRequest& request, std::string_view conversation) {
  backend::ArchiveQuery q;
  // An absent date has no nanosecond form; leaving it out asks for no bound.
  if (!request.end.IsZero()) q.end = std::to_string(request.end.UnixNanos());
  // Sent as decimal text: one second after the Unix epoch becomes "1000000000".
  if (!request.start.IsZero()) q.start = std::to_string(request.start.UnixNanos());
  q.with = request.user_id;
  q.conversation = conversation;
  q.team_id = request.team_id;
  return q;
}

}  // namespace quork::archive
