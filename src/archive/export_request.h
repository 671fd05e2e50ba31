// The body of POST /archive/export and the message query it makes for each
// conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/api_client.h"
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

  // Members matched exactly, else without regard to case; null or absent
  // keeps the zero value; a wrong JSON type or a bad time fails. Error texts
  // never repeat the passphrase.
  static Result<ArchiveExportRequest> FromJson(const nlohmann::json& body);

  // First failing check: 1025 "passphrase is empty", 1028 "path is empty",
  // 1029 "invalid date range" (start after end), 1027 "invalid team ID",
  // 1008 "invalid user ID" (ids need their "tid:"/"uid:" prefix and more).
  Status Validate() const;

  // A copy of every member but the passphrase (which is never copied).
  ArchiveExportRequest WithoutPassphrase() const;
};

// The archive message query of one conversation. A zero start or end is left
// out; other times outside the range of int64 nanoseconds are clamped.
backend::ArchiveQuery BuildArchiveQuery(const ArchiveExportRequest& request, std::string_view conversation);

}  // namespace quork::archive
