#include "archive/export_request.h"

#include <cctype>

#include <fmt/format.h>

#include "session/bind.h"
#include "frame/unicode.h"

namespace quork::archive {
namespace {

constexpr std::string_view kRecord = "ArchiveExportRequest";

// The member `key` of an object: exact name first, else any letter case.
const nlohmann::json* FindTeamMember(const nlohmann::json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (unicode::EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Status BindTime(const nlohmann::json& body, std::string_view key, Time& out, std::optional<std::string>& text) {
  const nlohmann::json* value = FindTeamMember(body, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) {
    return std::unexpected(Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type time", value->type_name(),
                                             kRecord, key)));
  }
  Result<Time> parsed = Time::ParseRFC3339(value->get<std::string>());
  if (!parsed) return std::unexpected(parsed.error());
  out = *parsed;
  text = value->get<std::string>();
  return {};
}

}  // namespace

Result<ArchiveExportRequest> ArchiveExportRequest::FromJson(const nlohmann::json& body) {
  ArchiveExportRequest r;
  if (body.is_null()) return r;
  if (!body.is_object()) {
    return std::unexpected(Error(fmt::format("json: cannot unmarshal {} into {}", body.type_name(), kRecord)));
  }
  if (Status bound = session::BindObject(body, kRecord,
                                         {{"userID", &r.user_id},
                                          {"teamID", &r.team_id},
                                          {"path", &r.path},
                                          {"passphrase", &r.passphrase},
                                          {"exportShares", &r.export_shares},
                                          {"jsonl", &r.jsonl},
                                          {"previous", &r.previous}});
      !bound) {
    return std::unexpected(bound.error());
  }
  if (Status s = BindTime(body, "start", r.start, r.start_text); !s) return std::unexpected(s.error());
  if (Status s = BindTime(body, "end", r.end, r.end_text); !s) return std::unexpected(s.error());
  return r;
}

Status ArchiveExportRequest::Validate() const {
  if (passphrase.empty()) return std::unexpected(NewSimpleServiceError(1025, "passphrase is empty"));
  if (path.empty()) return std::unexpected(NewSimpleServiceError(1028, "path is empty"));
  if (start > end) return std::unexpected(NewSimpleServiceError(1029, "invalid date range"));
  if (team_id.size() <= 4 || !team_id.starts_with("tid:")) {
    return std::unexpected(NewSimpleServiceError(1027, "invalid team ID"));
  }
  if (user_id.size() <= 4 || !user_id.starts_with("uid:")) {
    return std::unexpected(NewSimpleServiceError(1008, "invalid user ID"));
  }
  return {};
}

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
  if (!request.start.IsZero()) q.start = std::to_string(request.start.UnixNanos());
  q.with = request.user_id;
  q.conversation = conversation;
  q.team_id = request.team_id;
  return q;
}

}  // namespace quork::archive
