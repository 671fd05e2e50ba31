#include "archive/export_job.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "archive/jsonl.h"
#include "archive/open_queue.h"
#include "archive/templates.h"
#include "crypto/bytes.h"
#include "crypto/random.h"
#include "crypto/sshsig.h"
#include "frame/log.h"
#include "frame/path.h"
#include "frame/system.h"

namespace quork::archive {
namespace {

// "+01:00", "-05:30", "+00:00": a UTC offset in seconds east.
std::string OffsetText(int32_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const int32_t minutes = (seconds < 0 ? -seconds : seconds) / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

nlohmann::ordered_json OrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

ExportJob::ExportJob(const ExportDeps& deps, const Context* ctx, HeaderMap headers, ArchiveExportRequest request)
    : deps_(deps), ctx_(ctx), headers_(std::move(headers)), request_(std::move(request)) {}

ExportJob::~ExportJob() {
  if (listed_) deps_.runs.Remove(*run_);
  DropKeys();
}

void ExportJob::DropKeys() { keys_.reset(); }

ExportOutcome ExportJob::Run() {
  using Answer = ExportOutcome::Answer;
  Result<Members> team = members();
  if (!team) return {Answer::kFailed, team.error()};
  members_ = std::move(*team);
  if (!isMember(request_.user_id, members_)) {
    return {Answer::kNotInTeam, Error(fmt::format("user [{}] not in team [{}]", request_.user_id, request_.team_id))};
  }
  if (Status opened = OpenKeys(); !opened) return {Answer::kFailed, opened.error()};
  if (request_.previous) {
    Result<Secret> seed = keys_->signing->GetRawKey();
    if (seed && seed->size() == crypto::sshsig::kSecretKeySize) {
      const crypto::Bytes public_key(seed->bytes().begin() + 32, seed->bytes().end());
      predecessor_ = LatestSigned(Utf8Path(request_.path), request_.user_id, request_.team_id, public_key);
    }
  }
  if (Status made = OpenFolder(); !made) {
    DropKeys();
    return {Answer::kBadFolder, made.error()};
  }
  ChooseSpan();

  Result<std::unique_ptr<ConversationList>> conversations = groups();
  if (!conversations) {
    // Nothing has been written: the empty folder stays.
    deps_.runs.Remove(*run_);
    listed_ = false;
    DropKeys();
    Record("failed", conversations.error(), "");
    return {Answer::kFailed, conversations.error()};
  }
  run_->conversations_total = static_cast<int64_t>((*conversations)->size());

  Status exported = doExport(**conversations);
  conversations->reset();  // its file is gone before the export is sealed
  listed_ = false;
  bool cancelled = false;
  std::string digest;
  if (deps_.runs.Remove(*run_)) {
    cancelled = true;
    exported = std::unexpected(Error(std::string(kCancelledText)));
  } else if (exported) {
    exported = Finish(digest);
  }
  DropKeys();
  if (!exported) {
    ExportOutcome outcome = RollBack(exported.error());
    Record(cancelled ? "cancelled" : "failed", outcome.error, "");
    return outcome;
  }
  Record("finished", std::nullopt, digest);
  return {};
}

void ExportJob::ChooseSpan() {
  span_ = request_.WithoutPassphrase();
  if (predecessor_ && predecessor_->end) span_.start = predecessor_->end->Add(std::chrono::nanoseconds(1)).UTC();
  if (span_.end.IsZero()) span_.end = run_->info().started;
}

void ExportJob::Record(std::string_view result, const std::optional<Error>& error, const std::string& digest) {
  if (deps_.ledger == nullptr) return;
  LedgerEntry entry;
  entry.time = deps_.env.Now().UTC().RFC3339Nano();
  entry.admin = keys_ ? keys_->admin : std::string();
  if (entry.admin.empty()) entry.admin = admin_;
  entry.user_id = run_->info().user_id;
  entry.firstname = run_->info().firstname;
  entry.lastname = run_->info().lastname;
  entry.team_id = run_->info().team_id;
  if (!span_.start.IsZero()) entry.start = span_.start.UTC().RFC3339Nano();
  if (!span_.end.IsZero()) entry.end = span_.end.UTC().RFC3339Nano();
  entry.folder = PathText(run_->info().folder);
  if (!digest.empty()) entry.export_json = digest;
  entry.result = std::string(result);
  if (error) entry.error = error->text();
  if (Status written = deps_.ledger->Append(entry); !written) {
    log::Errorf(ctx_, "Export ledger entry could not be written: {}", written.error());
  }
}

ExportOutcome ExportJob::RollBack(const Error& error) {
  Error answer = error.Wrap("Archive export failed");
  if (Status wiped = Wipe(); !wiped) {
    answer = error.Wrap(fmt::format("Archive export failed and wipe as well: {}", wiped.error().TraceText()));
  }
  return {ExportOutcome::Answer::kFailed, std::move(answer)};
}

Result<Members> ExportJob::members() const {
  backend::TeamsGetTeamMembersRequest request;
  request.team_id = request_.team_id;
  backend::ApiResult<backend::TeamsGetTeamMembersResponse> answer = deps_.client.GetTeamMembers(headers_, request);
  if (answer.error) return std::unexpected(answer.error->Wrap("Could not get team members"));
  if (answer.response.status_code == 403) return std::unexpected(ErrForbidden().Wrap("Could not list members"));
  if (answer.response.status_code != 200) {
    return Errorf("Unexpected status code while calling /teams/getMembers: {}", answer.response.status_code);
  }
  return std::move(answer.result.members);
}

Result<std::unique_ptr<ConversationList>> ExportJob::groups() const {
  backend::TeamsGroupQuery query;
  query.team_id = request_.team_id;
  query.user_id = request_.user_id;
  auto list = std::make_unique<ConversationList>(run_ ? run_->info().folder : std::filesystem::path());
  backend::ApiResult<backend::Empty> answer = deps_.client.StreamGroups(
      headers_, query, [&](backend::TeamsGroup&& group) { return list->Append(group); }, [&] { list->Clear(); });
  if (answer.error) return std::unexpected(answer.error->Wrap("Could not get groups"));
  if (answer.response.status_code == 403) return std::unexpected(ErrForbidden().Wrap("Could not list groups"));
  if (answer.response.status_code != 200) {
    return Errorf("Unexpected status code while calling /teams/archive/groups/list: {}", answer.response.status_code);
  }
  if (Status sealed = list->Seal(); !sealed) return std::unexpected(sealed.error().Wrap("Could not get groups"));
  return list;
}

bool ExportJob::isMember(std::string_view user_id, const Members& members) {
  for (const backend::TeamsTeamMember& m : members) {
    if (m.user_id == user_id) return true;
  }
  return false;
}

Status ExportJob::OpenKeys() {
  Result<keys::MemberKeys> opened =
      deps_.keys.OpenMemberKeys(ctx_, headers_, request_.team_id, request_.user_id, request_.passphrase);
  if (!opened) return std::unexpected(opened.error());
  keys_ = std::move(*opened);
  admin_ = keys_->admin;
  if (!keys_->signing) {
    DropKeys();
    return std::unexpected(Error("the key backup holds no identity signing key to sign the export with"));
  }
  keyring_ = keys_->messaging.SaltpackKeyring();
  return {};
}

Status ExportJob::OpenFolder() {
  FSExporterOptions options = deps_.exporter;
  options.env = &deps_.env;
  options.cache = &cache_;
  options.jsonl = request_.jsonl;
  Result<std::unique_ptr<FSExporter>> exporter = NewFSExporter(
      Utf8Path(request_.path), userLabel(request_.user_id, members_), deps_.share_downloader, request_.export_shares,
      options);
  if (!exporter) return std::unexpected(exporter.error());
  exporter_ = std::move(*exporter);
  exporter_->BindExportWriter(MessageType::kChat, TemplateTextMessage());
  exporter_->BindExportWriter(MessageType::kConversationName, TemplateTextConversationName());
  exporter_->BindExportWriter(MessageType::kGroupNameChanged, TemplateTextGroupNameChanged());
  exporter_->BindExportWriter(MessageType::kShare, TemplateShare());
  exporter_->BindExportWriter(MessageType::kGroupUsersAdded, TemplateUserAdded());
  exporter_->BindExportWriter(MessageType::kGroupUsersRemoved, TemplateUserRemoved());
  exporter_->BindExportWriter(MessageType::kGroupUserLeft, TemplateUserLeft());

  // From here the export is listed by GET /archive/progress and can be cancelled.
  const backend::UsersUser* member = findSender(request_.user_id, members_);
  Result<crypto::Bytes> id = crypto::GetRandomBytes(12);
  run_ = std::make_shared<ExportRun>(ExportRun::Info{
      .id = id ? crypto::HexEncode(*id) : fmt::format("{}", static_cast<const void*>(exporter_.get())),
      .user_id = request_.user_id,
      .team_id = request_.team_id,
      .firstname = member != nullptr ? member->firstname : "",
      .lastname = member != nullptr ? member->lastname : "",
      .folder = exporter_->GetPath(),
      .started = deps_.env.Now().UTC()});
  exporter_->Track(run_.get());
  deps_.runs.Add(run_);
  listed_ = true;
  return {};
}

namespace {

// A conversation's messages are opened per batch of up to kBatchMessages
// messages or kBatchBytes bytes. At most kWindowBatches batches of one
// conversation, and kWindowBytes of their messages, are out at once, so a
// conversation's memory is bounded whatever its length. The window is wide
// enough that a thread held up on one batch (preempted on a busy machine)
// does not stop the others: the list goes on being read past it.
constexpr size_t kBatchMessages = 64;
constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kWindowBatches = 32;
constexpr size_t kWindowBytes = 8 << 20;

size_t MessageBytes(const Message& m) {
  return sizeof(Message) + m.id.size() + m.sender.size() + m.recipient.size() + m.conversation.size() +
         m.body.size() + m.controls.size();
}

// What every batch of one conversation opens with.
struct Opening {
  const Context* ctx;
  const Result<crypto::saltpack::Keyring>& keyring;
  const Members& members;
  crypto::saltpack::SharedSecretCache* cache;
  SkipLogBudget* budget;  // of the one conversation
};

class MessageBatch : public OpenQueue::Batch {
 public:
  MessageBatch(const Opening& opening, const std::string& group_id) : opening_(opening) { part.id = group_id; }
  void Add(Message&& m) {
    bytes += MessageBytes(m);
    messages.push_back(std::move(m));
  }
  bool full() const { return messages.size() >= kBatchMessages || bytes >= kBatchBytes; }
  void Run() override {
    composeRecords(opening_.ctx, messages, opening_.keyring, opening_.members, opening_.cache, part, opening_.budget);
    messages = {};
  }

  std::vector<Message> messages;
  size_t bytes = 0;  // of the messages, as added
  Conversation part;  // the records and the messages left out

 private:
  const Opening& opening_;
};

// The keyring as the composition uses it: empty when it could not be made.
const crypto::saltpack::Keyring& KeyringOrNone(const Result<crypto::saltpack::Keyring>& keyring) {
  static const crypto::saltpack::Keyring kNone{};
  return keyring ? *keyring : kNone;
}

// One conversation while its message list arrives: the messages go out in
// batches to the export's threads, and their records, taken back in list
// order, into the conversation's transcript. The folder and the name are
// known from the conversation's record and its first message.
class ConversationStream {
 public:
  ConversationStream(size_t order, const backend::TeamsGroup& group, const ArchiveExportRequest& request,
                     const Opening& opening, ConversationExporter& exporter, OpenQueue& queue, ExportRun& run)
      : order_(order), group_(group), request_(request), opening_(opening), exporter_(exporter), queue_(queue),
        run_(run) {}
  // Waits for the batches still out (each queued one is done once run).
  ~ConversationStream() {
    for (const std::unique_ptr<MessageBatch>& batch : out_) queue_.Await(*batch);
  }
  ConversationStream(const ConversationStream&) = delete;
  ConversationStream& operator=(const ConversationStream&) = delete;

  Status Add(Message&& message) {
    if (run_.cancelled()) return Fail(Error(std::string(kCancelledText)));
    if (!transcript_) {
      Conversation header;
      header.user_id = request_.user_id;
      header.team_id = request_.team_id;
      header.id = group_.group_id;
      header.kind = group_.group_type;
      header.order = order_;
      header.name = conversationName(group_, request_.user_id, std::vector<Message>{message}, opening_.members,
                                     KeyringOrNone(opening_.keyring), opening_.cache);
      transcript_ = exporter_.StartTranscript(header);
    }
    if (!filling_) filling_ = std::make_unique<MessageBatch>(opening_, group_.group_id);
    filling_->Add(std::move(message));
    if (filling_->full()) Send();
    return TakeBack(kWindowBatches, kWindowBytes);
  }

  // After the whole list: every record in the transcript, which is then
  // ready for its Finish (none when the list was empty).
  Status Drain() {
    if (filling_ && out_.empty()) {
      // The whole list in one batch (a short conversation): opened on this
      // thread, which would only wait for it, without a hand-off.
      filling_->Run();
      if (Status taken = TakeRecords(*filling_); !taken) return taken;
      filling_.reset();
    }
    if (filling_) Send();
    return TakeBack(0, 0);
  }
  // The transcript, after Drain.
  std::unique_ptr<TranscriptSink> TakeTranscript() { return std::move(transcript_); }

  bool started() const { return transcript_ != nullptr; }
  // The error Add returned, which ended the list.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  Status Fail(Error err) {
    failure_ = err;
    return std::unexpected(std::move(err));
  }

  void Send() {
    out_bytes_ += filling_->bytes;
    queue_.Push(*filling_);
    out_.push_back(std::move(filling_));
  }

  // Takes the records of the finished batches at the front, waiting (and
  // opening meanwhile) while more than `batches` batches or `bytes` bytes
  // are out.
  Status TakeBack(size_t batches, size_t bytes) {
    while (!out_.empty() && (out_.size() > batches || out_bytes_ > bytes || queue_.Done(*out_.front()))) {
      MessageBatch& batch = *out_.front();
      queue_.Await(batch);
      if (Status taken = TakeRecords(batch); !taken) return taken;
      out_bytes_ -= batch.bytes;
      out_.pop_front();
    }
    return {};
  }

  // The records of an opened batch into the transcript.
  Status TakeRecords(const MessageBatch& batch) {
    for (const SkippedMessage& left_out : batch.part.left_out) run_.LeaveOut(left_out);
    for (const Export& record : batch.part.messages) {
      if (Status added = transcript_->Add(record); !added) return Fail(added.error());
    }
    return {};
  }

  const size_t order_;
  const backend::TeamsGroup& group_;
  const ArchiveExportRequest& request_;
  const Opening& opening_;
  ConversationExporter& exporter_;
  OpenQueue& queue_;
  ExportRun& run_;
  std::unique_ptr<TranscriptSink> transcript_;
  std::unique_ptr<MessageBatch> filling_;
  std::deque<std::unique_ptr<MessageBatch>> out_;  // queued or running, in list order
  size_t out_bytes_ = 0;                         // of the batches in out_
  std::optional<Error> failure_;
};

}  // namespace

// The transcripts whose Finish waits for the conversations before them in the
// list to choose their folders (TranscriptSink::Park): each runs as a queued
// batch once its turn has come, on whichever thread of the pool, while the
// thread of its conversation task goes on to the next conversation. At most
// `most` wait at once (each holds its records); beyond, a task waits on its
// own thread.
class FinishHandoffs {
 public:
  FinishHandoffs(OpenQueue& queue, size_t most) : queue_(queue), most_(most) {}

  // Hands the Finish of `transcript` (`finish`, whose result goes to `done`)
  // on when it would wait; gives the transcript back when it would not, or
  // when `most` wait already.
  std::unique_ptr<TranscriptSink> HandOn(std::unique_ptr<TranscriptSink> transcript,
                                         std::function<Status(TranscriptSink&)> finish,
                                         std::function<void(Status)> done) {
    if (waiting_.load() >= most_) return transcript;
    // Counted before Park: the Finish may run on another thread at once.
    waiting_.fetch_add(1);
    queue_.Enter();
    auto handed = std::make_unique<Handed>(*this, std::move(transcript), std::move(finish), std::move(done));
    Handed* raw = handed.get();
    if (raw->transcript->Park([this, raw] { queue_.Push(*raw); })) {
      Keep(std::move(handed));
      return nullptr;
    }
    waiting_.fetch_sub(1);
    queue_.Leave();
    return std::move(raw->transcript);
  }

 private:
  class Handed : public OpenQueue::Batch {
   public:
    Handed(FinishHandoffs& owner, std::unique_ptr<TranscriptSink> transcript,
           std::function<Status(TranscriptSink&)> finish, std::function<void(Status)> done)
        : transcript(std::move(transcript)), owner_(owner), finish_(std::move(finish)), done_(std::move(done)) {}
    void Run() override {
      Status finished = finish_(*transcript);
      transcript.reset();  // its spill removed before the export counts it done
      done_(std::move(finished));
      owner_.waiting_.fetch_sub(1);
      owner_.queue_.Leave();  // last: the pool may end once every task has left
    }
    std::unique_ptr<TranscriptSink> transcript;

   private:
    FinishHandoffs& owner_;
    std::function<Status(TranscriptSink&)> finish_;
    std::function<void(Status)> done_;
  };

  // Owns a handed-on Finish until it is done (the queue does not own its
  // batches); those done are let go meanwhile.
  void Keep(std::unique_ptr<Handed> handed) {
    std::lock_guard lock(mu_);
    std::erase_if(kept_, [&](const std::unique_ptr<Handed>& h) { return queue_.Done(*h); });
    kept_.push_back(std::move(handed));
  }

  OpenQueue& queue_;
  const size_t most_;
  std::atomic<size_t> waiting_ = 0;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handed>> kept_;  // guarded by mu_
};

Status ExportJob::Concluded(Status exported, bool started) {
  if (!exported) {
    // A cancel is no fault of the conversation; the request reports it.
    if (!run_->cancelled()) deps_.report(fmt::format("having error on export: {}", exported.error()));
    return std::unexpected(exported.error().Wrap("Error exporting conversation"));
  }
  if (started) run_->conversations_written.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::optional<Status> ExportJob::ExportOne(const backend::TeamsGroup& group, size_t order, OpenQueue& queue,
                                           FinishHandoffs& handoffs, const std::function<void(Status)>& record) {
  SkipLogBudget budget;
  const Opening opening{ctx_, keyring_, members_, &cache_, &budget};
  ConversationStream stream(order, group, request_, opening, *exporter_, queue, *run_);
  if (run_->cancelled()) return std::unexpected(Error(std::string(kCancelledText)));
  Result<HeaderMap> headers = deps_.auth.Get(ctx_).Header();
  if (!headers) return std::unexpected(headers.error().Wrap("cannot get auth"));
  auto auth = headers->find("Authorization");
  if (auth == headers->end()) return std::unexpected(Error("cannot get auth header from map"));
  std::string token = auth->second;
  if (size_t at = token.find("Bearer "); at != std::string::npos) token.erase(at, 7);

  Status listed = deps_.client.StreamTeamArchiveMessages(ctx_, BuildArchiveQuery(span_, group.group_id), token,
                                                         [&](Message&& m) { return stream.Add(std::move(m)); });
  Status exported = stream.failure() ? Status(std::unexpected(*stream.failure())) : Status();
  if (exported && !listed) return std::unexpected(listed.error().Wrap("Error obtaining conversation messages"));
  if (exported) exported = stream.Drain();
  if (!exported || !stream.started()) return Concluded(std::move(exported), false);
  const crypto::Key& key = keys_->messaging;
  auto finish = [&key](TranscriptSink& transcript) { return transcript.Finish(key); };
  std::unique_ptr<TranscriptSink> transcript =
      handoffs.HandOn(stream.TakeTranscript(), finish,
                      [this, record](Status finished) { record(Concluded(std::move(finished), true)); });
  if (!transcript) return std::nullopt;
  return Concluded(finish(*transcript), true);
}

Status ExportJob::doExport(const ConversationList& conversations) {
  std::mutex results_mu;
  std::vector<Error> errors;  // in arrival order; guarded by results_mu
  std::atomic<size_t> next = 0;
  OpenQueue queue;
  // Every thread of the pool, also where there are fewer conversations: the
  // threads without one open the messages of those that run.
  const size_t n = conversations.empty() ? 0
                   : deps_.workers > 0 ? deps_.workers
                                       : std::clamp<size_t>(sys::UsableCores(), 2, 8);
  FinishHandoffs handoffs(queue, 2 * n);
  const std::function<void(Status)> record = [&](Status result) {
    run_->conversations_done.fetch_add(1, std::memory_order_relaxed);
    if (!result) {
      std::lock_guard lock(results_mu);
      errors.push_back(result.error());
    }
  };
  // `opener`: a thread that also opens the batches of other conversations.
  auto worker = [&](bool opener) {
    for (;;) {
      // Batches of the conversations already running come before a new one.
      while (opener && queue.RunOne()) {
      }
      queue.Enter();
      const size_t i = next++;
      if (i >= conversations.size()) {
        queue.Leave();
        break;
      }
      Result<backend::TeamsGroup> group = conversations.At(i);
      // Without a result the conversation's Finish was handed on; it records its own.
      std::optional<Status> result = group ? ExportOne(*group, i, queue, handoffs, record)
                                           : std::optional<Status>(std::unexpected(group.error()));
      exporter_->Settle(i);
      queue.Leave();
      if (result) record(std::move(*result));
    }
    // No conversation left to start: open the messages of those still running.
    if (opener) queue.Serve();
  };
  // The same threads format the transcripts while they are written.
  exporter_->FormatOn(&queue);
  // As many threads again that only take conversations: a conversation's
  // thread idles while the backend answers its list request, and the next
  // conversation's request goes out meanwhile. They open the messages of
  // their own conversations (a short one on its own thread; the queue's
  // front batches while they wait for a batch of theirs) but take no other
  // work from the queue, so that the opens stay with about n threads.
  const size_t extra = std::min(conversations.size() > n ? conversations.size() - n : 0, n);
  std::vector<std::jthread> pool;
  pool.reserve(n + extra);
  for (size_t i = 0; i < n; ++i) pool.emplace_back(worker, true);
  for (size_t i = 0; i < extra; ++i) pool.emplace_back(worker, false);
  pool.clear();  // joins: every task has delivered its result
  exporter_->FormatOn(nullptr);

  if (errors.empty()) return {};
  return std::unexpected(CombinedError(errors));
}

Status ExportJob::Finish(std::string& digest) {
  const std::filesystem::path& folder = run_->info().folder;
  if (Status closed = run_->CloseSkipped(); !closed) {
    return std::unexpected(closed.error().Wrap("could not write the list of skipped messages"));
  }
  Result<std::string> sums = WriteSums(folder, run_->manifest());
  if (!sums) return std::unexpected(sums.error().Wrap("could not write the checksums"));
  const std::map<std::string, int64_t> skipped = run_->skipped();
  int64_t skipped_total = 0;
  nlohmann::ordered_json reasons = nlohmann::ordered_json::object();
  for (const auto& [reason, n] : skipped) {
    skipped_total += n;
    reasons[reason] = n;
  }

  // The signer: the administrator whose keyring the passphrase opened.
  Result<Secret> secret = keys_->signing->GetRawKey();
  if (!secret || secret->size() != crypto::sshsig::kSecretKeySize) {
    return std::unexpected(Error("the identity signing key is not an Ed25519 key").Wrap("could not sign the export"));
  }
  const crypto::Bytes public_key(secret->bytes().begin() + 32, secret->bytes().end());
  Result<std::string> line = crypto::sshsig::AllowedSignersLine(keys_->admin, kSignatureNamespace, public_key);
  if (!line) return std::unexpected(line.error().Wrap("could not sign the export"));
  Signer signer{.user_id = keys_->admin, .allowed_signers = *line};
  if (const backend::UsersUser* admin = findSender(keys_->admin, members_)) {
    signer.firstname = admin->firstname;
    signer.lastname = admin->lastname;
    signer.email = admin->emails.empty() ? admin->email : admin->emails.front().address;
  }

  const std::string zone = sys::LocalZoneName();
  nlohmann::ordered_json time_zone{
      {"name", zone.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(zone)},
      {"offsetAtStart", span_.start.IsZero() ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json(OffsetText(span_.start.Local().offset()))},
      {"offsetAtEnd", OffsetText(span_.end.Local().offset())}};
  nlohmann::ordered_json previous = nullptr;
  if (predecessor_) {
    previous = {{"folder", PathText(predecessor_->folder.filename())}, {"exportJson", predecessor_->digest}};
  }
  nlohmann::ordered_json info{
      {"member",
       {{"userID", run_->info().user_id}, {"firstname", run_->info().firstname}, {"lastname", run_->info().lastname}}},
      {"teamID", run_->info().team_id},
      {"start", OrNull(request_.start_text)},
      {"end", OrNull(request_.end_text)},
      {"exportShares", request_.export_shares},
      {"buildVersion", ctx_ != nullptr ? ctx_->Get("build_version") : ""},
      {"started", run_->info().started.RFC3339Nano()},
      {"finished", deps_.env.Now().UTC().RFC3339Nano()},
      {"counts",
       {{"conversations", run_->conversations_total.load()},
        {"conversationsWritten", run_->conversations_written.load()},
        {"messagesWritten", run_->messages_written.load()},
        {"messagesSkipped", skipped_total},
        {"skippedReasons", std::move(reasons)},
        {"attachments", run_->attachments_written.load()},
        {"files", run_->manifest().files()},
        {"bytes", run_->manifest().file_bytes()}}},
      {"sha256sums", *sums},
      {"span",
       {{"start", span_.start.IsZero() ? nlohmann::ordered_json(nullptr)
                                        : nlohmann::ordered_json(span_.start.UTC().RFC3339Nano())},
        {"end", span_.end.UTC().RFC3339Nano()}}},
      {"previous", std::move(previous)},
      {"timeZone", std::move(time_zone)},
      {"jsonl", request_.jsonl},
      {"signer", SignerJson(signer)}};
  const std::string text = ExportInfoText(info);

  // The signature is on the disk before export.json is: a folder with
  // export.json is complete, signature included.
  Result<std::string> signature = crypto::sshsig::Sign(secret->bytes(), kSignatureNamespace, text);
  if (!signature) return std::unexpected(signature.error().Wrap("could not sign the export"));
  Result<std::unique_ptr<ExportFile>> sig_file = ExportFile::CreateNew(folder / kSignatureName);
  Status sig_written = sig_file ? (*sig_file)->Write(*signature) : Status(std::unexpected(sig_file.error()));
  if (sig_written) sig_written = (*sig_file)->Close();
  if (!sig_written) return std::unexpected(sig_written.error().Wrap("could not write the signature"));
  if (Status written = WriteExportInfoText(folder, text); !written) {
    return std::unexpected(written.error().Wrap("could not write the export description"));
  }
  digest = Sha256Hex(text);
  return {};
}

Status ExportJob::Wipe() { return exporter_->Wipe(); }

}  // namespace quork::archive
