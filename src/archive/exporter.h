// The export folder and its transcripts.
//
// Layout under the export folder (every name part cleaned by safeFileName):
//   <kind>/<name>[(n)]/messages.txt   one transcript per conversation; two
//                                     conversations of one kind and name get
//                                     <name> and <name>(1), ...
//   <kind>/<name>[(n)]/messages.jsonl the same records as JSON lines, when
//                                     asked (jsonl.h)
//   <kind>/<name>/<file>              the attachments, always in the folder of
//                                     the plain name; a name already taken in
//                                     that folder gets <stem>(n)<ext>
// Transcripts are UTF-8, CR LF line ends, written from the last record to the
// first, one record per message id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "archive/export_file.h"
#include "archive/message.h"
#include "archive/run.h"
#include "archive/templates.h"
#include "crypto/keys.h"
#include "crypto/saltpack.h"
#include "frame/env.h"
#include "frame/error.h"
#include "frame/time.h"

namespace quork::archive {

// Replaces each of < > : " / \ | ? * by "_". Nothing else changes.
std::string safeFileName(std::string_view name);

// safeFileName, and also a name part that can never leave its folder nor
// show another name than its own: each control character (U+0000 to U+001F,
// U+007F to U+009F) and each bidirectional override, embedding or isolate
// (U+202A to U+202E, U+2066 to U+2069) becomes "_", and "", "." and ".."
// become "_", "_" and "__". A name
// Windows reserves for a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9,
// with any extension, in any letter case) or one ending in dots or blanks
// gets "_" in front, and those trailing dots and blanks become "_", on every
// platform, so that exports made on Linux and on Windows have equal names.
std::string safePathPart(std::string_view name);

// Whether Windows takes `name` (its part before the first dot, trailing
// blanks dropped) for a device.
bool WindowsReservedName(std::string_view name);

// `path` itself when nothing exists there, else the first of path(1) ...
// path(10000) where nothing exists; path(10000) when all exist. A candidate
// that cannot be looked at (a name too long) is the answer: creating it fails
// as no other number would.
std::filesystem::path uniquePath(const std::filesystem::path& path);

// "name(n).ext" for "name.ext" (the extension from the last dot; a name
// whose only dot leads it has none); "name" for n == 0. A result that would be
// longer than a file name may be (255 bytes, cleaned) loses the end of its
// stem, at a UTF-8 character boundary; number and extension stay.
std::string NumberedFileName(std::string_view name, int n);

class OpenQueue;

// Opens attachment files in the export folder (the exporter implements it).
class ShareFiles {
 public:
  struct Opened {
    std::unique_ptr<ExportFile> file;
    std::string name;  // the file's name as the transcript prints it
  };
  virtual ~ShareFiles() = default;
  // Creates <export>/<kind>/<name>/ and a new file in it for `file_name`: the
  // cleaned name, or the first free "(n)" variant when it is taken. Fails when
  // the folder or the file cannot be created.
  virtual Result<Opened> shareFile(std::string_view kind, std::string_view name, std::string_view file_name) = 0;
};

// What the download step needs to know about one share record.
struct ShareJob {
  std::string_view kind;
  std::string_view name;
  std::string_view id;  // the conversation's group id
  std::string_view team_id;
  std::string_view user_id;
  const Export* record = nullptr;
  const crypto::Key* key = nullptr;  // the member's messaging key
  crypto::saltpack::SharedSecretCache* cache = nullptr;  // of this export, may be null
  // The export's cancel switch, may be null: once on, the download stops at
  // the next piece of content with an error.
  const std::atomic<bool>* cancel = nullptr;
};

// The attachment download step (download, decrypt, write with `files`).
class ShareDownloader {
 public:
  virtual ~ShareDownloader() = default;
  // Returns the file name the transcript prints, or an error; leaves no open
  // file behind on any way out. Thread-safe.
  virtual Result<std::string> DownloadShare(const ShareJob& job, ShareFiles& files) = 0;
};

// One conversation's transcript while its message list arrives
// (ConversationExporter::StartTranscript): the records come in the order of
// the archive messages (newest first) and are kept aside (RecordSpill);
// Finish writes the transcript from the last record to the first, once per
// message id, downloading attachments on the way, exactly as
// ExportConversation writes a whole conversation.
//
// Not thread-safe: one conversation task uses it.
class TranscriptSink {
 public:
  virtual ~TranscriptSink() = default;
  virtual Status Add(const Export& record) = 0;
  // Errors as ExportConversation's.
  virtual Status Finish(const crypto::Key& key) = 0;
  // After the last Add: when Finish would wait for the conversations before
  // this one in the list to choose their folders, keeps `ready` and returns
  // true; `ready` is called once Finish can run without that wait, on the
  // thread that made the choice and with the exporter's lock held, so it must
  // only hand the Finish on (queue it). False: call Finish now.
  virtual bool Park(std::function<void()> ready) {
    (void)ready;
    return false;
  }
};

class ConversationExporter {
 public:
  virtual ~ConversationExporter() = default;
  // The streamed form of ExportConversation for `conversation` (its fields,
  // without messages): the folder is chosen and the transcript made now, as
  // ExportConversation does, and the records follow through the sink.
  // Thread-safe.
  virtual std::unique_ptr<TranscriptSink> StartTranscript(const Conversation& conversation) = 0;
  // The writer for records of `type`; a later binding replaces an earlier one.
  // Bind before the first ExportConversation.
  virtual void BindExportWriter(MessageType type, std::shared_ptr<const ExportWriter> writer) = 0;
  // Writes one conversation (and its attachments when asked). Thread-safe.
  // Same-named conversations take their "(n)" in the order of the list: the
  // folder of the conversation at `conversation.order` is chosen once every
  // conversation before it in the list has chosen its own or is settled, and
  // its attachments, which share the folder of the plain name, are written
  // once the same-named conversations before it are written.
  virtual Status ExportConversation(const Conversation& conversation, const crypto::Key& key) = 0;
  // The conversation at `order` in the list chooses no (further) folder: call
  // it when its task ends, whatever the outcome (a second call is harmless).
  // Tasks start in list order, so that a wait never waits on a later one.
  virtual void Settle(size_t order) = 0;
  // The absolute path of the export folder.
  virtual const std::filesystem::path& GetPath() const = 0;
  // Removes the export folder and everything below it; a folder already gone
  // counts as removed. Call only when no ExportConversation is running. (The
  // files, not memory: secrets zero themselves, frame/secret.h.)
  virtual Status Wipe() = 0;
};

// Knobs of the file-system exporter; the defaults are the service's.
struct FSExporterOptions {
  // Its clock gives the local time that names the export folder; required,
  // not owned.
  const Env* env = nullptr;
  // Runs one attempt of the folder creation with retries (the backend's
  // Backoff with its defaults in the service).
  std::function<Status(const std::function<Status()>&)> retry;
  // Shared-secret cache for opening attachment keys, may be null; not owned.
  crypto::saltpack::SharedSecretCache* cache = nullptr;
  // Also write messages.jsonl beside each messages.txt (jsonl.h).
  bool jsonl = false;
};

class FSExporter : public ConversationExporter, public ShareFiles {
 public:
  FSExporter(const FSExporter&) = delete;
  FSExporter& operator=(const FSExporter&) = delete;

  void BindExportWriter(MessageType type, std::shared_ptr<const ExportWriter> writer) override;
  Status ExportConversation(const Conversation& conversation, const crypto::Key& key) override;
  const std::filesystem::path& GetPath() const override { return path_; }
  Status Wipe() override;
  void Settle(size_t order) override;
  std::unique_ptr<TranscriptSink> StartTranscript(const Conversation& conversation) override;

  // The records source of a transcript: hands each record to its argument in
  // transcript order, encoded as the spill keeps it (spill.h, DecodeRecord).
  using RecordWalk = std::function<Status(const std::function<Status(std::string_view)>&)>;
  // A conversation's folder chosen and its transcript made (Begin); its
  // records written (Complete); the same-named conversations after it let go
  // (Written, also when Complete never runs).
  struct Begun {
    Result<std::unique_ptr<ExportFile>> file = std::unexpected(Error("not begun"));
    bool shares_folder = false;
    std::vector<size_t> before;  // same-named conversations earlier in the list
    bool written = false;
  };
  Begun Begin(const Conversation& conversation);
  // A conversation's folder choice, made in list order by whichever thread
  // settles the order before it (Begin does not wait for a wake-up to make
  // its own choice: the list-order chain never waits for a thread to run).
  struct Choice {
    std::string kind, plain;     // cleaned
    std::string folder;          // the chosen name, once made
    std::vector<size_t> before;  // same-named conversations earlier in the list (with shares)
    bool shares_folder = false;
    bool made = false;
    bool at_once = false;        // made by Propose itself (read by its caller only)
    std::condition_variable cv;  // made
    std::function<void()> ready;  // called once made (see TranscriptSink::Park)
  };
  // Begin in steps: the choice asked for (made now when the conversations
  // before it have chosen, else by the thread whose Settle lets it go), waited
  // for, and the folder and transcript made.
  std::shared_ptr<Choice> Propose(const Conversation& conversation);
  void AwaitChoice(Choice& choice);
  // True: `ready` is called once `choice` is made (see TranscriptSink::Park);
  // false: it is made already.
  bool ParkUntilChosen(Choice& choice, std::function<void()> ready);
  Begun Create(Choice& choice, const Conversation& conversation);
  bool export_shares() const { return export_shares_; }
  // `duplicate` tells a message id written already.
  Status Complete(Begun& begun, const Conversation& conversation, const crypto::Key& key, const RecordWalk& records,
                  const std::function<bool(std::string_view)>& duplicate);
  void Written(Begun& begun, size_t order);

  // Counts what is written into `run`, hashes every file into its manifest,
  // and stops at the next record or attachment piece once it is cancelled
  // ("export cancelled"). Call before the first ExportConversation; `run`
  // must outlive the exporter's work.
  void Track(ExportRun* run) { run_ = run; }
  // Transcript records are formatted by the threads of `queue` (not owned;
  // null: by the writing thread) while the writing thread writes the records
  // before them; the bytes are the same. Set while no transcript is written.
  void FormatOn(OpenQueue* queue) { format_queue_ = queue; }

  Result<Opened> shareFile(std::string_view kind, std::string_view name, std::string_view file_name) override;
  // Chooses the conversation's folder, once the conversations before `order`
  // are settled (see Settle), creates it and opens a new transcript in it.
  // The name is taken in memory, without a file-system call while other
  // conversations wait: "(n)" as on a disk that holds the folders of the
  // conversations that chose before it.
  Result<std::unique_ptr<ExportFile>> conversationFile(std::string_view kind, std::string_view name,
                                                      size_t order = 0);

 private:
  friend Result<std::unique_ptr<FSExporter>> NewFSExporter(const std::filesystem::path&, std::string_view,
                                                           std::shared_ptr<ShareDownloader>, bool,
                                                           FSExporterOptions);
  FSExporter(std::filesystem::path path, std::shared_ptr<ShareDownloader> downloader, bool export_shares,
             crypto::saltpack::SharedSecretCache* cache, bool jsonl);
  // `jsonl` may be null (not asked for).
  // `duplicate` tells a message id written already.
  Status WriteRecords(const Conversation& conversation, const crypto::Key& key, ExportFile& file, ExportFile* jsonl,
                      const RecordWalk& records, const std::function<bool(std::string_view)>& duplicate);
  Manifest* manifest() const { return run_ != nullptr ? &run_->manifest() : nullptr; }
  bool cancelled() const { return run_ != nullptr && run_->cancelled(); }

  std::filesystem::path path_;
  std::map<MessageType, std::shared_ptr<const ExportWriter>> type_fmts_;  // filled before the tasks start
  std::shared_ptr<ShareDownloader> share_downloader_;
  bool export_shares_;
  crypto::saltpack::SharedSecretCache* cache_;
  bool jsonl_;
  // The free name for `name` in the folder of `kind` (both cleaned): `name`,
  // else `name(1)`, `name(2)`, ... (the last one tried when all are taken),
  // taken for the caller. Call with folders_mu_ held.
  std::string ReserveFolder(const std::string& kind, const std::string& name);
  // Creates the folder of `kind` and in it the conversation folder `name`
  // (reserved), which nothing may hold yet, and a new transcript in it. Where
  // the disk holds something there all the same (a file system that takes
  // names differing in case for one), the next free name is taken.
  Result<std::unique_ptr<ExportFile>> CreateTranscript(const std::string& kind, const std::string& plain,
                                                       std::string name);

  std::mutex folders_mu_;  // guards the choosing of conversation folders and the fields below
  // The conversation folders chosen, by kind folder.
  std::map<std::string, std::unordered_set<std::string>, std::less<>> reserved_;
  // Waits with `lock` (of folders_mu_) held until every order below `order` is settled.
  void AwaitTurn(std::unique_lock<std::mutex>& lock, size_t order);

  // Makes `choice` for `order` (its turn has come). With folders_mu_ held.
  void ChooseLocked(Choice& choice, size_t order);
  // Settles `order` and every order after it that can settle now, making
  // the waiting choices in order. With folders_mu_ held.
  void SettleLocked(size_t order);
  std::condition_variable settled_cv_;  // the written_ orders changed
  // The conversations waiting for their turn to choose (see AwaitTurn), by
  // order; guarded by folders_mu_. Each is woken alone once its turn has
  // come, not by every Settle.
  std::multimap<size_t, std::condition_variable*> turn_waiters_;
  std::map<size_t, std::shared_ptr<Choice>> choices_;  // waiting for their turn, by order; guarded by folders_mu_
  size_t settled_below_ = 0;        // every order below it is settled; guarded by folders_mu_
  std::set<size_t> settled_above_;  // settled orders beyond settled_below_; guarded by folders_mu_
  // The orders of the conversations whose attachments go to each plain-name
  // folder, and the orders whose conversation is written; guarded by folders_mu_.
  std::map<std::filesystem::path, std::vector<size_t>> attachment_folders_;
  std::set<size_t> written_;
  ExportRun* run_ = nullptr;
  OpenQueue* format_queue_ = nullptr;
};

// The export folder's path: <absolute base>/<label>_<YYYY-MM-DDTHHMMSS.mmm>,
// created with its missing parents, retried (new time each attempt) while
// something exists there or creation fails. Returns the last attempt's error.
Result<std::filesystem::path> composePath(const std::filesystem::path& base, std::string_view label,
                                          const FSExporterOptions& options);

// Creates the export folder (composePath) and returns the exporter with no
// template bound. `downloader` may be null when `export_shares` is false.
Result<std::unique_ptr<FSExporter>> NewFSExporter(const std::filesystem::path& path, std::string_view label,
                                                  std::shared_ptr<ShareDownloader> downloader, bool export_shares,
                                                  FSExporterOptions options = {});

}  // namespace quork::archive
