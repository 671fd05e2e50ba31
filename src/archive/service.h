// POST /archive/export: exports one member's message archive for a span of
// time into a new folder, one transcript per conversation, attachments
// beside them when asked. Every conversation runs as a task on a bounded
// pool; all results are collected before the answer. When any conversation
// fails, the whole export folder is removed and the combined error answered.
// A finished export gets SHA256SUMS and, last, export.json (integrity.h).
// The handler binds and checks the request; an ExportJob (export_job.h)
// does the work and the handler maps its outcome to the answer.
//
// GET /archive/progress lists the exports running now; POST /archive/cancel
// stops one of them: its tasks stop at the next record or attachment piece,
// its folder is removed, and the export answers "export cancelled".
//
// Thread-safety: the service is shared by all request threads; it holds only
// thread-safe collaborators, which must outlive it.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "archive/archive_client.h"
#include "archive/export_job.h"
#include "archive/export_request.h"
#include "archive/exporter.h"
#include "archive/run.h"
#include "server/router.h"
#include "keys/key_service.h"
#include "session/auth.h"

namespace quork::archive {

class Service final : public http::EndpointExporter {
 public:
  struct Options {
    // Threads of one export: they run its conversations and open the
    // messages of its long ones. 0: one per core the export may run on
    // (counted when it starts, so that a pinned service counts its cores),
    // at least 2, at most 8.
    size_t workers = 0;
    FSExporterOptions exporter;         // retry defaults to the backend's Backoff
    // Where "having error on export: ..." lines go; default the standard
    // output of the environment.
    std::function<void(std::string_view line)> report;
    // The export ledger's file (ledger.h); empty: no ledger.
    std::filesystem::path ledger;
    // Where the ledger's head is kept (ledger.h); empty: nowhere.
    LedgerHeadStore ledger_head;
  };

  // `env`, `auth`, `keys` and `client` must outlive the service; `env`
  // gives the exports their clock and standard output.
  Service(Env& env, session::Auth& auth, keys::MemberKeyOpener& keys, std::shared_ptr<ArchiveClient> client,
          std::shared_ptr<ShareDownloader> share_downloader, Options options);
  Service(Env& env, session::Auth& auth, keys::MemberKeyOpener& keys, std::shared_ptr<ArchiveClient> client,
          std::shared_ptr<ShareDownloader> share_downloader)
      : Service(env, auth, keys, std::move(client), std::move(share_downloader), Options{}) {}

  // Mounts POST /archive/export, GET /archive/progress, POST
  // /archive/cancel and GET /archive/ledger on `group` (the "/" group).
  void ExportEndpoints(http::RouteGroup& group) override;
  void handleArchiveExport(http::Ctx& c);
  // 200 {"exports": [ExportRun::ProgressJson(), ...]}, oldest first.
  void handleArchiveProgress(http::Ctx& c);
  // {"id": ...}: 202 without body once the run is told to stop; 404
  // {"error": "no running export with this id"}; 400 without body for a
  // body without a text id.
  void handleArchiveCancel(http::Ctx& c);
  // 200 {"file": <path>, "entries": [<each ledger line as text>], "head":
  // <SHA-256 of the last line written, or null when none is kept>}; 500 when
  // the ledger or its head cannot be read.
  void handleArchiveLedger(http::Ctx& c);

  // A job for one checked request, with this service's collaborators.
  ExportJob Job(const Context* ctx, HeaderMap headers, ArchiveExportRequest request) const {
    return ExportJob(deps_, ctx, std::move(headers), std::move(request));
  }

 private:
  session::Auth& auth_;
  std::shared_ptr<ArchiveClient> client_;  // kept alive for deps_
  RunList runs_;
  std::unique_ptr<Ledger> ledger_;  // null without a ledger file
  ExportDeps deps_;
};

}  // namespace quork::archive
