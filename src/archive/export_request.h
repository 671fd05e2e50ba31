// The bodies of POST /archive/export and POST /archive/cancel, and the
// message query the export makes for each conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "backend/api_client.h"
#include "backend/codec.h"
#include "frame/error.h"
#include "frame/secret.h"
#include "frame/time.h"

namespace quork::archive {

// The body of POST /archive/export. Every member is optional.
struct ArchiveExportRequest {
  std::string user_id;     // "userID"
  std::string team_id;     // "teamID"
  Time start;              // "start", RFC 3339; zero time when absent
  Time end;                // "end"
  std::string path;        // "path"
  Secret passphrase;       // "passphrase"
  bool export_shares = false;  // "exportShares"
  // Additions (docs/exports.md): "jsonl", messages.jsonl beside each
  // transcript; "previous", continue the newest export of the member and
  // team under `path` that is whole and signed by this administrator.
  bool jsonl = false;
  bool previous = false;
  // "start" and "end" as the request wrote them (absent or null: nullopt).
  std::optional<std::string> start_text;
  std::optional<std::string> end_text;

  // Decoded by the records' codec (backend::Decode): members matched
  // exactly, else without regard to case; null or absent keeps the zero
  // value; a wrong JSON type fails. Finish then reads the times ("start",
  // "end" as RFC 3339; a bad time fails). Error texts never repeat the
  // passphrase. A body that is not an object, and a time member that is not
  // text, keep their own wording ("json: cannot unmarshal array into
  // ArchiveExportRequest", "... into field ArchiveExportRequest.start of
  // type time", with the JSON library's type names).
  static constexpr std::string_view kName = "ArchiveExportRequest";
  static constexpr auto Fields() {
    using backend::Member;
    using R = ArchiveExportRequest;
    return std::tuple{Member("userID", &R::user_id),         Member("teamID", &R::team_id),
                      Member("start", &R::start_text),       Member("end", &R::end_text),
                      Member("path", &R::path),              Member("passphrase", &R::passphrase),
                      Member("exportShares", &R::export_shares), Member("jsonl", &R::jsonl),
                      Member("previous", &R::previous)};
  }
  static Status CheckWhole(const backend::Json& body);
  static Status CheckMember(std::string_view key, const backend::Json& value);
  Status Finish();

  // First failing check: 1025 "passphrase is empty", 1028 "path is empty",
  // 1029 "invalid date range" (start after end), 1027 "invalid team ID",
  // 1008 "invalid user ID" (ids need their "tid:"/"uid:" prefix and more).
  Status Validate() const;

  // A copy of every member but the passphrase (which is never copied).
  ArchiveExportRequest WithoutPassphrase() const;
};

// The body of POST /archive/cancel: {"id": the export's id}.
struct ArchiveCancelRequest {
  static constexpr std::string_view kName = "ArchiveCancelRequest";
  std::string id;
  static constexpr auto Fields() { return std::tuple{backend::Member("id", &ArchiveCancelRequest::id)}; }
};

// The archive message query of one conversation. A zero start or end is left
// out; other times outside the range of int64 nanoseconds are clamped.
backend::ArchiveQuery BuildArchiveQuery(const ArchiveExportRequest& request, std::string_view conversation);

}  // namespace quork::archive
