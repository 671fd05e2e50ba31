// POST /archive/export: exports one member's message archive for a span of
// time into a new folder, one transcript per conversation, attachments
// beside them when asked. Every conversation runs as a task on a bounded
// pool; all results are collected before the answer. When any conversation
// fails, the whole export folder is removed and the combined error answered.
// A finished export gets SHA256SUMS and, last, export.json (integrity.h).
//
// GET /archive/progress lists the exports running now; POST /archive/cancel
// stops one of them: its tasks stop at the next record or attachment piece,
// its folder is removed, and the export answers "export cancelled".
//
// Thread-safety: the service is shared by all request threads; it holds only
// thread-safe collaborators, which must outlive it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/archive_client.h"
#include "archive/compose.h"
#include "archive/exporter.h"
#include "archive/run.h"
#include "frame/error.h"
#include "frame/router.h"
#include "frame/time.h"
#include "keys/key_service.h"
#include "session/auth.h"

namespace quork::archive {

using HeaderMap = session::HeaderMap;

// The body of POST /archive/export. Every member is optional.
struct ArchiveExportRequest {
  std::string user_id;     // "userID"
  std::string team_id;     // "teamID"
  Time start;              // "start", RFC 3339; zero time when absent
  Time end;                // "end"
  std::string path;        // "path"
  std::string passphrase;  // "passphrase"
  bool export_shares = false;  // "exportShares"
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
};

// The archive message query of one conversation. A zero start or end is left
// out; other times outside the range of int64 nanoseconds are clamped.
backend::ArchiveQuery BuildArchiveQuery(const ArchiveExportRequest& request, std::string_view conversation);

class Service {
 public:
  struct Options {
    size_t workers = 8;                 // conversation tasks running at once
    FSExporterOptions exporter;         // retry defaults to the backend's Backoff
    // Where "having error on export: ..." lines go; default standard output.
    std::function<void(std::string_view line)> report;
  };

  Service(session::Auth& auth, keys::KeyServiceProvider& keys, std::shared_ptr<ArchiveClient> client,
          std::shared_ptr<ShareDownloader> share_downloader, Options options);
  Service(session::Auth& auth, keys::KeyServiceProvider& keys, std::shared_ptr<ArchiveClient> client,
          std::shared_ptr<ShareDownloader> share_downloader)
      : Service(auth, keys, std::move(client), std::move(share_downloader), Options{}) {}

  // Mounts POST /archive/export, GET /archive/progress and POST
  // /archive/cancel on `group` (the "/" group).
  void ExportEndpoints(http::RouteGroup& group);
  void handleArchiveExport(http::Ctx& c);
  // 200 {"exports": [ExportRun::ProgressJson(), ...]}, oldest first.
  void handleArchiveProgress(http::Ctx& c);
  // {"id": ...}: 202 without body once the run is told to stop; 404
  // {"error": "no running export with this id"}; 400 without body for a
  // body without a text id.
  void handleArchiveCancel(http::Ctx& c);

  // The team's members. 403: "Could not list members: forbidden" (root
  // ErrForbidden()); other statuses: "Unexpected status code while calling
  // /teams/getMembers: <status>"; transport: "Could not get team members: ...".
  Result<Members> members(const HeaderMap& headers, std::string_view team_id) const;
  // The member's conversations; errors as members() with "Could not list
  // groups", "/teams/archive/groups/list" and "Could not get groups".
  Result<std::vector<backend::TeamsGroup>> groups(const HeaderMap& headers, std::string_view team_id,
                                                  std::string_view user_id) const;
  static bool isMember(std::string_view user_id, const Members& members);

  // Runs one task per conversation and collects every result. Returns the
  // combined error "[0] <first> [1] <second> ..." in arrival order (its own
  // root cause), or success. `cache` and `run` may be null; with a run, the
  // tasks count into it and a cancelled run starts no further conversation.
  Status doExport(const Context* ctx, const ArchiveExportRequest& request, const crypto::Key& key,
                  const Members& members, ConversationExporter& exporter,
                  const std::vector<backend::TeamsGroup>& conversations, crypto::saltpack::SharedSecretCache* cache,
                  ExportRun* run = nullptr);

 private:
  // `keyring`: made from `key` once for all conversations.
  Status ExportOne(const Context* ctx, const ArchiveExportRequest& request, const crypto::Key& key,
                   const Result<crypto::saltpack::Keyring>& keyring, const Members& members,
                   ConversationExporter& exporter, const backend::TeamsGroup& group,
                   crypto::saltpack::SharedSecretCache* cache, ExportRun* run);
  // Writes SHA256SUMS and then export.json into the run's folder.
  Status Seal(const Context* ctx, const ArchiveExportRequest& request, const ExportRun& run) const;
  void Register(std::shared_ptr<ExportRun> run);
  // Removes the run from the list; true when it was cancelled before that.
  bool Unregister(const ExportRun& run);

  session::Auth& auth_;
  keys::KeyServiceProvider& keys_;
  std::shared_ptr<ArchiveClient> client_;
  std::shared_ptr<ShareDownloader> share_downloader_;
  Options options_;
  std::mutex runs_mu_;
  std::map<std::string, std::shared_ptr<ExportRun>> runs_;  // running exports by id; guarded by runs_mu_
};

}  // namespace quork::archive
