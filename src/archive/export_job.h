// One archive export from the checked request to its outcome: the steps of
// POST /archive/export, in order, each a member function.
//
//   members, isMember      the team's member list; the member must be in it
//   keys                   the member's messaging key and the administrator's
//                          identity signing key, in one call of the key
//                          service (the administrator's other keys stay there)
//   predecessor            with "previous": the export this one continues
//   folder                 NewFSExporter makes the export folder; from here the
//                          export is a run in the service's list
//   groups                 the member's conversations
//   doExport               one task per conversation (ExportOne) on a pool
//                          whose threads also open the messages of the long
//                          conversations (OpenQueue); every result collected
//   Finish                 skipped.jsonl closed, SHA256SUMS, export.json.sig,
//                          then export.json
//   ledger                 one entry once a folder was made: finished, failed
//                          or cancelled
//   Wipe                   the rollback: the export folder removed
//
// The job owns what it opens: the member's keys (dropped as soon as the
// conversations are written), the export folder's exporter, its run and the
// shared-secret cache. Run() returns an ExportOutcome; the handler only maps
// it to an answer. Every failure after the conversation tasks have started
// goes through one rollback (RollBack: Wipe, and the error answered).
//
// Thread-safety: one job per request, run on the request thread; its
// conversation tasks share the job's keys, keyring, cache and run, which are
// read-only or thread-safe while they run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_client.h"
#include "archive/compose.h"
#include "archive/conversation_list.h"
#include "archive/custody.h"
#include "archive/export_request.h"
#include "archive/exporter.h"
#include "archive/ledger.h"
#include "archive/run.h"
#include "crypto/saltpack.h"
#include "frame/context.h"
#include "frame/env.h"
#include "frame/error.h"
#include "keys/key_service.h"
#include "session/auth.h"

namespace quork::archive {

class OpenQueue;
class FinishHandoffs;

using HeaderMap = backend::HeaderMap;

// What every job of one service borrows; all of it outlives the jobs.
struct ExportDeps {
  Env& env;  // the clock of the run, the folder's name and the ledger
  session::Auth& auth;
  keys::MemberKeyOpener& keys;
  const ArchiveClient& client;
  std::shared_ptr<ShareDownloader> share_downloader;  // may be null: no attachments
  FSExporterOptions exporter;  // `env`, `cache` and `jsonl` are set per job
  size_t workers = 0;          // threads of one export; 0: one per usable core, 2 to 8
  // Where "having error on export: ..." lines go.
  std::function<void(std::string_view line)> report;
  RunList& runs;
  Ledger* ledger = nullptr;  // the export ledger, may be null
};

// How an export ended, for the handler to answer.
struct ExportOutcome {
  enum class Answer {
    kDone,       // 204
    kNotInTeam,  // 400, code 1008 "invalid user ID"; `error` is what is logged
    kBadFolder,  // 403 Access Denied; `error` is why the folder could not be made
    kFailed,     // `error` answered through respond::Error
  };
  Answer answer = Answer::kDone;
  std::optional<Error> error;
};

class ExportJob {
 public:
  // `request` has passed Validate(); `headers` are the session's.
  ExportJob(const ExportDeps& deps, const Context* ctx, HeaderMap headers, ArchiveExportRequest request);
  ExportJob(const ExportJob&) = delete;
  ExportJob& operator=(const ExportJob&) = delete;
  ~ExportJob();

  // Every step in order; see the top of this file.
  ExportOutcome Run();

  // The team's members. 403: "Could not list members: forbidden" (root
  // ErrForbidden()); other statuses: "Unexpected status code while calling
  // /teams/getMembers: <status>"; transport: "Could not get team members: ...".
  Result<Members> members() const;
  // The member's conversations, read as the list arrives into a compact
  // list (beyond a few MiB a file in the export folder, once it is made);
  // errors as members() with "Could not list groups",
  // "/teams/archive/groups/list" and "Could not get groups".
  Result<std::unique_ptr<ConversationList>> groups() const;
  static bool isMember(std::string_view user_id, const Members& members);

  // Runs one task per conversation on up to `workers` threads and collects
  // every result. Returns the combined error "[0] <first> [1] <second> ..." in
  // arrival order (its own root cause), or success. Needs the keys and the
  // folder; a cancelled run starts no further conversation.
  Status doExport(const ConversationList& conversations);

  // Removes the export folder and everything below it (the rollback). Call
  // only when no conversation task is running.
  Status Wipe();

 private:
  // The member's keys, in one call of the key service.
  Status OpenKeys();
  // The span this export covers: from the request, or from one nanosecond
  // after its predecessor's end; an open end is the export's start.
  void ChooseSpan();
  // The ledger's entry of this export; logs when it cannot be written.
  void Record(std::string_view result, const std::optional<Error>& error, const std::string& digest);
  // The export folder, its templates and its run, listed from here on.
  Status OpenFolder();
  // One conversation, streamed: its messages opened by the export's threads
  // through `queue` as they arrive, its records kept aside and its
  // transcript written once the list has ended; no place holds the
  // conversation whole. `order`: the group's place in the list.
  // Returns nothing when its transcript's Finish was handed on (it waited for
  // the conversations before it to choose their folders): that one hands its
  // result to `record` itself, on whichever thread runs it.
  std::optional<Status> ExportOne(const backend::TeamsGroup& group, size_t order, OpenQueue& queue,
                                  FinishHandoffs& handoffs, const std::function<void(Status)>& record);
  // A conversation's result: its error reported and wrapped, or counted as
  // written when it `started` a transcript.
  Status Concluded(Status exported, bool started);
  // skipped.jsonl closed, SHA256SUMS, the signature, then export.json
  // (written under a temporary name and renamed); sets `digest` to the
  // SHA-256 of export.json.
  Status Finish(std::string& digest);
  // Wipe, and the error to answer.
  ExportOutcome RollBack(const Error& error);
  // Zeroes and forgets the member's keys.
  void DropKeys();

  const ExportDeps& deps_;
  const Context* ctx_;
  const HeaderMap headers_;
  const ArchiveExportRequest request_;

  Members members_;
  std::optional<keys::MemberKeys> keys_;
  Result<crypto::saltpack::Keyring> keyring_;  // made from the member's key once for all conversations
  crypto::saltpack::SharedSecretCache cache_;  // lives for this export only
  std::unique_ptr<FSExporter> exporter_;
  std::shared_ptr<ExportRun> run_;
  bool listed_ = false;  // run_ is in deps_.runs
  std::string admin_;  // the administrator, once the keys are open
  std::optional<ExportSummary> predecessor_;  // with "previous", when one was found
  ArchiveExportRequest span_;  // request_ with the span actually used, for the queries
};

}  // namespace quork::archive
