#include "archive/export_job.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "archive/templates.h"
#include "crypto/bytes.h"
#include "crypto/random.h"
#include "frame/path.h"

namespace quork::archive {

ExportJob::ExportJob(const ExportDeps& deps, const Context* ctx, HeaderMap headers, ArchiveExportRequest request)
    : deps_(deps), ctx_(ctx), headers_(std::move(headers)), request_(std::move(request)) {}

ExportJob::~ExportJob() {
  if (listed_) deps_.runs.Remove(*run_);
  DropKeys();
}

void ExportJob::DropKeys() {
  if (keys_) crypto::Scrub(keys_->messaging.key);
  keys_.reset();
}

ExportOutcome ExportJob::Run() {
  using Answer = ExportOutcome::Answer;
  Result<Members> team = members();
  if (!team) return {Answer::kFailed, team.error()};
  members_ = std::move(*team);
  if (!isMember(request_.user_id, members_)) {
    return {Answer::kNotInTeam, Error(fmt::format("user [{}] not in team [{}]", request_.user_id, request_.team_id))};
  }
  if (Status opened = OpenKeys(); !opened) return {Answer::kFailed, opened.error()};
  if (Status made = OpenFolder(); !made) {
    DropKeys();
    return {Answer::kBadFolder, made.error()};
  }

  Result<std::vector<backend::TeamsGroup>> conversations = groups();
  if (!conversations) {
    // Nothing has been written: the empty folder stays.
    deps_.runs.Remove(*run_);
    listed_ = false;
    DropKeys();
    return {Answer::kFailed, conversations.error()};
  }
  run_->conversations_total = static_cast<int64_t>(conversations->size());

  Status exported = doExport(*conversations);
  DropKeys();
  listed_ = false;
  if (deps_.runs.Remove(*run_)) {
    exported = std::unexpected(Error(std::string(kCancelledText)));
  } else if (exported) {
    exported = Finish();
  }
  if (!exported) return RollBack(exported.error());
  return {};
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

Result<std::vector<backend::TeamsGroup>> ExportJob::groups() const {
  backend::TeamsGroupQuery query;
  query.team_id = request_.team_id;
  query.user_id = request_.user_id;
  backend::ApiResult<backend::TeamsGroupsResponse> answer = deps_.client.ListGroups(headers_, query);
  if (answer.error) return std::unexpected(answer.error->Wrap("Could not get groups"));
  if (answer.response.status_code == 403) return std::unexpected(ErrForbidden().Wrap("Could not list groups"));
  if (answer.response.status_code != 200) {
    return Errorf("Unexpected status code while calling /teams/archive/groups/list: {}", answer.response.status_code);
  }
  return std::move(answer.result.groups);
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
  keyring_ = keys_->messaging.SaltpackKeyring();
  return {};
}

Status ExportJob::OpenFolder() {
  FSExporterOptions options = deps_.exporter;
  options.cache = &cache_;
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
      .started = Time::Now().UTC()});
  exporter_->Track(run_.get());
  deps_.runs.Add(run_);
  listed_ = true;
  return {};
}

Status ExportJob::ExportOne(const backend::TeamsGroup& group, size_t order) {
  if (run_->cancelled()) return std::unexpected(Error(std::string(kCancelledText)));
  Result<HeaderMap> headers = deps_.auth.Get(ctx_).Header();
  if (!headers) return std::unexpected(headers.error().Wrap("cannot get auth"));
  auto auth = headers->find("Authorization");
  if (auth == headers->end()) return std::unexpected(Error("cannot get auth header from map"));
  std::string token = auth->second;
  if (size_t at = token.find("Bearer "); at != std::string::npos) token.erase(at, 7);

  Result<std::vector<Message>> messages =
      deps_.client.ListTeamArchiveMessages(ctx_, BuildArchiveQuery(request_, group.group_id), token);
  if (!messages) return std::unexpected(messages.error().Wrap("Error obtaining conversation messages"));
  if (messages->empty()) return {};

  Conversation conversation = decryptAndComposeConversation(ctx_, group, request_.user_id, *messages, keyring_,
                                                            members_, request_.team_id, &cache_);
  conversation.order = order;
  messages->clear();
  messages->shrink_to_fit();
  for (const auto& [reason, n] : conversation.skipped) run_->AddSkipped(reason, n);
  if (Status exported = exporter_->ExportConversation(conversation, keys_->messaging); !exported) {
    // A cancel is no fault of the conversation; the request reports it.
    if (!run_->cancelled()) deps_.report(fmt::format("having error on export: {}", exported.error()));
    return std::unexpected(exported.error().Wrap("Error exporting conversation"));
  }
  run_->conversations_written.fetch_add(1, std::memory_order_relaxed);
  return {};
}

Status ExportJob::doExport(const std::vector<backend::TeamsGroup>& conversations) {
  std::mutex results_mu;
  std::vector<Error> errors;  // in arrival order; guarded by results_mu
  std::atomic<size_t> next = 0;
  auto worker = [&] {
    for (size_t i = next++; i < conversations.size(); i = next++) {
      Status result = ExportOne(conversations[i], i);
      exporter_->Settle(i);
      run_->conversations_done.fetch_add(1, std::memory_order_relaxed);
      if (!result) {
        std::lock_guard lock(results_mu);
        errors.push_back(result.error());
      }
    }
  };
  const size_t n = std::min(std::max<size_t>(deps_.workers, 1), conversations.size());
  std::vector<std::jthread> pool;
  pool.reserve(n);
  for (size_t i = 0; i < n; ++i) pool.emplace_back(worker);
  pool.clear();  // joins: every task has delivered its result

  if (errors.empty()) return {};
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += ' ';
    text += fmt::format("[{}] {}", i, errors[i]);
  }
  return std::unexpected(Error(std::move(text)));
}

Status ExportJob::Finish() {
  const std::filesystem::path& folder = run_->info().folder;
  Result<std::string> sums = WriteSums(folder, run_->manifest());
  if (!sums) return std::unexpected(sums.error().Wrap("could not write the checksums"));
  const std::map<std::string, int64_t> skipped = run_->skipped();
  int64_t skipped_total = 0;
  nlohmann::ordered_json reasons = nlohmann::ordered_json::object();
  for (const auto& [reason, n] : skipped) {
    skipped_total += n;
    reasons[reason] = n;
  }
  auto optional_text = [](const std::optional<std::string>& text) -> nlohmann::ordered_json {
    if (!text) return nullptr;
    return *text;
  };
  nlohmann::ordered_json info{
      {"member",
       {{"userID", run_->info().user_id}, {"firstname", run_->info().firstname}, {"lastname", run_->info().lastname}}},
      {"teamID", run_->info().team_id},
      {"start", optional_text(request_.start_text)},
      {"end", optional_text(request_.end_text)},
      {"exportShares", request_.export_shares},
      {"buildVersion", ctx_ != nullptr ? ctx_->Get("build_version") : ""},
      {"started", run_->info().started.RFC3339Nano()},
      {"finished", Time::Now().UTC().RFC3339Nano()},
      {"counts",
       {{"conversations", run_->conversations_total.load()},
        {"conversationsWritten", run_->conversations_written.load()},
        {"messagesWritten", run_->messages_written.load()},
        {"messagesSkipped", skipped_total},
        {"skippedReasons", std::move(reasons)},
        {"attachments", run_->attachments_written.load()},
        {"files", run_->manifest().files()},
        {"bytes", run_->manifest().file_bytes()}}},
      {"sha256sums", *sums}};
  if (Status written = WriteExportInfo(folder, info); !written) {
    return std::unexpected(written.error().Wrap("could not write the export description"));
  }
  return {};
}

Status ExportJob::Wipe() { return exporter_->Wipe(); }

}  // namespace quork::archive
