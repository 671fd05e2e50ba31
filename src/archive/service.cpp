/*
 * Answers the four /archive endpoints. Each handler first asks auth_ for the request's headers and
 * stops with an auth error when that fails. Progress and cancel reach a running export through
 * runs_, the list that deps_ also hands to every ExportJob. The export handler stays in job.Run()
 * until the export is over and then turns the outcome into a status.
 */
#include "archive/service.h"

#include <algorithm>

#include "backend/backoff.h"
#include "frame/log.h"
#include "server/respond.h"
#include "backend/codec.h"

namespace quork::archive {
namespace {

// Fills in a retry and a line writer where the options have none, then bundles the options with
// the service's collaborators for Job to pass on.
ExportDeps MakeDeps(Env& env, session::Auth& auth, keys::MemberKeyOpener& keys, const ArchiveClient& client,
                    std::shared_ptr<ShareDownloader> share_downloader, Service::Options options, RunList& runs,
                    Ledger* ledger) {
  if (!options.exporter.retry) {
    options.exporter.retry = [](const std::function<Status()>& attempt) { return backend::Backoff(attempt); };
  }
  // One write per line, so lines of concurrent tasks never interleave.
  auto write_line = [&env](std::string_view line) { env.WriteStandardOutput(std::string(line) + "\n"); };
  return ExportDeps{.env = env,
                    .auth = auth,
                    .keys = keys,
                    .client = client,
                    .share_downloader = std::move(share_downloader),
                    .exporter = std::move(options.exporter),
                    .workers = options.workers,
                    .report = options.report ? std::move(options.report) : write_line,
                    .runs = runs,
                    .ledger = ledger};
}

}  // namespace

// Members are initialised in the order the header declares them, and deps_ has to stay last: its
// initialiser uses client_, runs_ and ledger_, and moves `options` away after ledger_ has read its
// paths from it. `client` must not be null, since it is dereferenced here.
Service::Service(Env& env, session::Auth& auth, keys::MemberKeyOpener& keys, std::shared_ptr<ArchiveClient> client,
                 std::shared_ptr<ShareDownloader> share_downloader, Options options)
    : auth_(auth),
      client_(std::move(client)),
      ledger_(options.ledger.empty() ? nullptr : std::make_unique<Ledger>(options.ledger, options.ledger_head)),
      deps_(MakeDeps(env, auth, keys, *client_, std::move(share_downloader), std::move(options), runs_, ledger_.get())) {}

// The handlers capture `this`, so the service must outlive the routes mounted on `group`.
void Service::ExportEndpoints(http::RouteGroup& group) {
  group.POST("/archive/export", [this](http::Ctx& c) { handleArchiveExport(c); });
  group.GET("/archive/progress", [this](http::Ctx& c) { handleArchiveProgress(c); });
  group.POST("/archive/cancel", [this](http::Ctx& c) { handleArchiveCancel(c); });
  group.GET("/archive/ledger", [this](http::Ctx& c) { handleArchiveLedger(c); });
}

// Without a ledger the answer is still 200, with an empty file name, no entries and a null head.
void Service::handleArchiveLedger(http::Ctx& c) {
  const Context* ctx = &c.values();
  if (Result<HeaderMap> headers = auth_.Get(ctx).Header(); !headers) {
    respond::AuthError(c, headers.error());
    return;
  }
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  nlohmann::ordered_json head = nullptr;
  std::string file;
  if (ledger_) {
    Result<std::optional<std::string>> kept = ledger_->Head();
    if (!kept) {
      log::Errorf(ctx, "Export ledger head cannot be read: {}", kept.error());
      c.AbortWithStatus(500);
      return;
    }
    // Two layers: an error means the head cannot be read, an empty optional that none is kept,
    // which leaves `head` null.
    if (*kept) head = **kept;
    Result<std::vector<std::string>> lines = ledger_->Lines();
    if (!lines) {
      log::Errorf(ctx, "Export ledger cannot be read: {}", lines.error());
      c.AbortWithStatus(500);
      return;
    }
    // Lines as text, so that their SHA-256 can be taken again; bytes that
    // are not UTF-8 are replaced in the answer (and then fail the check).
    for (std::string& line : *lines) entries.push_back(std::move(line));
    file = PathText(ledger_->path());
  }
  c.JSON(200, nlohmann::ordered_json{{"file", file}, {"entries", std::move(entries)}, {"head", std::move(head)}});
}

void Service::handleArchiveProgress(http::Ctx& c) {
  const Context* ctx = &c.values();
  if (Result<HeaderMap> headers = auth_.Get(ctx).Header(); !headers) {
    respond::AuthError(c, headers.error());
    return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // List() hands out shared pointers, so a run that ends meanwhile stays alive while its entry is
  // built.
  for (const auto& run : runs_.List()) list.push_back(run->ProgressJson());
  c.JSON(200, nlohmann::ordered_json{{"exports", std::move(list)}});
}

// Turns the run's switch and answers at once, without waiting for the tasks to stop. An export
// that has already left the list gets 404.
void Service::handleArchiveCancel(http::Ctx& c) {
  const Context* ctx = &c.values();
  if (Result<HeaderMap> headers = auth_.Get(ctx).Header(); !headers) {
    respond::AuthError(c, headers.error());
    return;
  }
  Result<ArchiveCancelRequest> bound = backend::Decode<ArchiveCancelRequest>(c.request().body);
  // An empty id becomes a bind failure, so it is answered like a body that does not decode.
  if (bound && bound->id.empty()) bound = std::unexpected(Error("no export id"));
  std::optional<ArchiveCancelRequest> request = respond::Bound(c, std::move(bound));
  if (!request) return;
  const std::string& id = request->id;
  std::shared_ptr<ExportRun> run = runs_.Cancel(id);
  if (!run) {
    log::Warningf(ctx, "Archive export to cancel not found: [{}]", id);
    c.JSON(404, nlohmann::json{{"error", "no running export with this id"}});
    c.Abort();
    return;
  }
  log::Infof(ctx, "Archive export [{}] of user [{}] cancelled on request", id, run->info().user_id);
  c.Status(202);
}

void Service::handleArchiveExport(http::Ctx& c) {
  const Context* ctx = &c.values();
  Result<HeaderMap> headers = auth_.Get(ctx).Header();
  if (!headers) {
    respond::AuthError(c, headers.error());
    return;
  }

  std::optional<ArchiveExportRequest> request =
      respond::Bound(c, backend::Decode<ArchiveExportRequest>(c.request().body));
  if (!request) return;
  if (Status valid = request->Validate(); !valid) {
    log::Errorf(ctx, "Invalid request data: {}.", valid.error());
    c.JSON(400, valid.error().RootJson());
    c.Abort();
    return;
  }

  // The headers and the request move into the job; neither may be read after this.
  ExportJob job = Job(ctx, std::move(*headers), std::move(*request));
  const ExportOutcome outcome = job.Run();
  // Each outcome but kDone is read through `outcome.error`, so Run must set it for those.
  switch (outcome.answer) {
    case ExportOutcome::Answer::kDone:
      c.Status(204);
      return;
    case ExportOutcome::Answer::kNotInTeam:
      // The log names the user and the team; the caller gets only code 1008, which Validate also
      // gives for a malformed user id.
      log::Errorf(ctx, "Invalid request data: {}.", *outcome.error);
      c.JSON(400, NewSimpleServiceError(1008, "invalid user ID").RootJson());
      c.Abort();
      return;
    case ExportOutcome::Answer::kBadFolder:
      log::Errorf(ctx, "Export path is not valid: {}", *outcome.error);
      c.JSON(403, records::AccessDeniedError().RootJson());
      c.Abort();
      return;
    case ExportOutcome::Answer::kFailed:
      // The status follows from the error itself: a wrong passphrase gives 401, a key not found
      // 404, a timed-out connection 504.
      respond::Error(c, *outcome.error);
      return;
  }
}

}  // namespace quork::archive
