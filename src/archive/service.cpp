#include "archive/service.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "frame/path.h"

#include "archive/templates.h"
#include "backend/backoff.h"
#include "crypto/bytes.h"
#include "crypto/random.h"
#include "frame/log.h"
#include "frame/respond.h"
#include "session/bind.h"

namespace quork::archive {
namespace {

constexpr std::string_view kRecord = "ArchiveExportRequest";

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The member `key` of an object: exact name first, else any letter case.
const nlohmann::json* FindTeamMember(const nlohmann::json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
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

void WriteReportLine(std::string_view line) {
  std::string text = std::string(line) + "\n";
  // One write per line, so lines of concurrent tasks never interleave.
  ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
  (void)ignored;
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
                                          {"exportShares", &r.export_shares}});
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

Service::Service(session::Auth& auth, keys::KeyServiceProvider& keys, std::shared_ptr<ArchiveClient> client,
                 std::shared_ptr<ShareDownloader> share_downloader, Options options)
    : auth_(auth),
      keys_(keys),
      client_(std::move(client)),
      share_downloader_(std::move(share_downloader)),
      options_(std::move(options)) {
  if (options_.workers == 0) options_.workers = 1;
  if (!options_.exporter.retry) {
    options_.exporter.retry = [](const std::function<Status()>& attempt) { return backend::Backoff(attempt); };
  }
  if (!options_.report) options_.report = WriteReportLine;
}

void Service::ExportEndpoints(http::RouteGroup& group) {
  group.POST("/archive/export", [this](http::Ctx& c) { handleArchiveExport(c); });
  group.GET("/archive/progress", [this](http::Ctx& c) { handleArchiveProgress(c); });
  group.POST("/archive/cancel", [this](http::Ctx& c) { handleArchiveCancel(c); });
}

void Service::Register(std::shared_ptr<ExportRun> run) {
  std::lock_guard lock(runs_mu_);
  runs_[run->info().id] = std::move(run);
}

bool Service::Unregister(const ExportRun& run) {
  std::lock_guard lock(runs_mu_);
  runs_.erase(run.info().id);
  // A cancel either found the run before this point and turned its switch,
  // or finds nothing: it never reports a stop that does not happen.
  return run.cancelled();
}

void Service::handleArchiveProgress(http::Ctx& c) {
  const Context* ctx = &c.values();
  if (Result<HeaderMap> headers = auth_.Get(ctx).Header(); !headers) {
    respond::AuthError(c, headers.error());
    return;
  }
  std::vector<std::shared_ptr<ExportRun>> runs;
  {
    std::lock_guard lock(runs_mu_);
    for (const auto& [id, run] : runs_) runs.push_back(run);
  }
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    return std::tie(a->info().started, a->info().id) < std::tie(b->info().started, b->info().id);
  });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& run : runs) list.push_back(run->ProgressJson());
  c.JSON(200, nlohmann::ordered_json{{"exports", std::move(list)}});
}

void Service::handleArchiveCancel(http::Ctx& c) {
  const Context* ctx = &c.values();
  if (Result<HeaderMap> headers = auth_.Get(ctx).Header(); !headers) {
    respond::AuthError(c, headers.error());
    return;
  }
  std::string id;
  Status bound = session::BindBody(c.request().body, "ArchiveCancelRequest", {{"id", &id}});
  if (bound && id.empty()) bound = std::unexpected(Error("no export id"));
  if (!bound) {
    log::Errorf(ctx, "Cannot bind request: {}", bound.error());
    c.AbortWithStatus(400);
    return;
  }
  std::shared_ptr<ExportRun> run;
  {
    std::lock_guard lock(runs_mu_);
    if (auto it = runs_.find(id); it != runs_.end()) {
      run = it->second;
      run->Cancel();
    }
  }
  if (!run) {
    log::Warningf(ctx, "Archive export to cancel not found: [{}]", id);
    c.JSON(404, nlohmann::json{{"error", "no running export with this id"}});
    c.Abort();
    return;
  }
  log::Infof(ctx, "Archive export [{}] of user [{}] cancelled on request", id, run->info().user_id);
  c.Status(202);
}

Status Service::Seal(const Context* ctx, const ArchiveExportRequest& request, const ExportRun& run) const {
  const std::filesystem::path& folder = run.info().folder;
  Result<std::string> sums = WriteSums(folder, run.manifest());
  if (!sums) return std::unexpected(sums.error().Wrap("could not write the checksums"));
  const std::map<std::string, int64_t> skipped = run.skipped();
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
       {{"userID", run.info().user_id}, {"firstname", run.info().firstname}, {"lastname", run.info().lastname}}},
      {"teamID", run.info().team_id},
      {"start", optional_text(request.start_text)},
      {"end", optional_text(request.end_text)},
      {"exportShares", request.export_shares},
      {"buildVersion", ctx != nullptr ? ctx->Get("build_version") : ""},
      {"started", run.info().started.RFC3339Nano()},
      {"finished", Time::Now().UTC().RFC3339Nano()},
      {"counts",
       {{"conversations", run.conversations_total.load()},
        {"conversationsWritten", run.conversations_written.load()},
        {"messagesWritten", run.messages_written.load()},
        {"messagesSkipped", skipped_total},
        {"skippedReasons", std::move(reasons)},
        {"attachments", run.attachments_written.load()},
        {"files", run.manifest().files()},
        {"bytes", run.manifest().file_bytes()}}},
      {"sha256sums", *sums}};
  if (Status written = WriteExportInfo(folder, info); !written) {
    return std::unexpected(written.error().Wrap("could not write the export description"));
  }
  return {};
}

Result<Members> Service::members(const HeaderMap& headers, std::string_view team_id) const {
  backend::TeamsGetTeamMembersRequest request;
  request.team_id = team_id;
  backend::ApiResult<backend::TeamsGetTeamMembersResponse> answer = client_->GetTeamMembers(headers, request);
  if (answer.error) return std::unexpected(answer.error->Wrap("Could not get team members"));
  if (answer.response.status_code == 403) return std::unexpected(ErrForbidden().Wrap("Could not list members"));
  if (answer.response.status_code != 200) {
    return Errorf("Unexpected status code while calling /teams/getMembers: {}", answer.response.status_code);
  }
  return std::move(answer.result.members);
}

Result<std::vector<backend::TeamsGroup>> Service::groups(const HeaderMap& headers, std::string_view team_id,
                                                         std::string_view user_id) const {
  backend::TeamsGroupQuery query;
  query.team_id = team_id;
  query.user_id = user_id;
  backend::ApiResult<backend::TeamsGroupsResponse> answer = client_->ListGroups(headers, query);
  if (answer.error) return std::unexpected(answer.error->Wrap("Could not get groups"));
  if (answer.response.status_code == 403) return std::unexpected(ErrForbidden().Wrap("Could not list groups"));
  if (answer.response.status_code != 200) {
    return Errorf("Unexpected status code while calling /teams/archive/groups/list: {}", answer.response.status_code);
  }
  return std::move(answer.result.groups);
}

bool Service::isMember(std::string_view user_id, const Members& members) {
  for (const backend::TeamsTeamMember& m : members) {
    if (m.user_id == user_id) return true;
  }
  return false;
}

Status Service::ExportOne(const Context* ctx, const ArchiveExportRequest& request, const crypto::Key& key,
                          const Result<crypto::saltpack::Keyring>& keyring, const Members& members,
                          ConversationExporter& exporter, const backend::TeamsGroup& group,
                          crypto::saltpack::SharedSecretCache* cache, ExportRun* run) {
  if (run != nullptr && run->cancelled()) return std::unexpected(Error(std::string(kCancelledText)));
  Result<HeaderMap> headers = auth_.Get(ctx).Header();
  if (!headers) return std::unexpected(headers.error().Wrap("cannot get auth"));
  auto auth = headers->find("Authorization");
  if (auth == headers->end()) return std::unexpected(Error("cannot get auth header from map"));
  std::string token = auth->second;
  if (size_t at = token.find("Bearer "); at != std::string::npos) token.erase(at, 7);

  Result<std::vector<Message>> messages =
      client_->ListTeamArchiveMessages(ctx, BuildArchiveQuery(request, group.group_id), token);
  if (!messages) return std::unexpected(messages.error().Wrap("Error obtaining conversation messages"));
  if (messages->empty()) return {};

  Conversation conversation = decryptAndComposeConversation(ctx, group, request.user_id, *messages, keyring, members,
                                                            request.team_id, cache);
  messages->clear();
  messages->shrink_to_fit();
  if (run != nullptr) {
    for (const auto& [reason, n] : conversation.skipped) run->AddSkipped(reason, n);
  }
  if (Status exported = exporter.ExportConversation(conversation, key); !exported) {
    // A cancel is no fault of the conversation; the request reports it.
    if (run == nullptr || !run->cancelled()) options_.report(fmt::format("having error on export: {}", exported.error()));
    return std::unexpected(exported.error().Wrap("Error exporting conversation"));
  }
  if (run != nullptr) run->conversations_written.fetch_add(1, std::memory_order_relaxed);
  return {};
}

Status Service::doExport(const Context* ctx, const ArchiveExportRequest& request, const crypto::Key& key,
                         const Members& members, ConversationExporter& exporter,
                         const std::vector<backend::TeamsGroup>& conversations,
                         crypto::saltpack::SharedSecretCache* cache, ExportRun* run) {
  std::mutex results_mu;
  std::vector<Error> errors;  // in arrival order; guarded by results_mu
  std::atomic<size_t> next = 0;
  const Result<crypto::saltpack::Keyring> keyring = key.SaltpackKeyring();
  auto worker = [&] {
    for (size_t i = next++; i < conversations.size(); i = next++) {
      Status result = ExportOne(ctx, request, key, keyring, members, exporter, conversations[i], cache, run);
      if (run != nullptr) run->conversations_done.fetch_add(1, std::memory_order_relaxed);
      if (!result) {
        std::lock_guard lock(results_mu);
        errors.push_back(result.error());
      }
    }
  };
  const size_t n = std::min(options_.workers, conversations.size());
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

void Service::handleArchiveExport(http::Ctx& c) {
  const Context* ctx = &c.values();
  Result<HeaderMap> headers = auth_.Get(ctx).Header();
  if (!headers) {
    respond::AuthError(c, headers.error());
    return;
  }

  Result<nlohmann::json> body = session::ParseBody(c.request().body);
  Result<ArchiveExportRequest> request =
      body ? ArchiveExportRequest::FromJson(*body) : Result<ArchiveExportRequest>(std::unexpected(body.error()));
  if (!request) {
    log::Errorf(ctx, "Cannot bind request: {}", request.error());
    c.AbortWithStatus(400);
    return;
  }
  if (Status valid = request->Validate(); !valid) {
    log::Errorf(ctx, "Invalid request data: {}.", valid.error());
    c.JSON(400, valid.error().RootJson());
    c.Abort();
    return;
  }

  Result<Members> team = members(*headers, request->team_id);
  if (!team) {
    respond::Error(c, team.error());
    return;
  }
  if (!isMember(request->user_id, *team)) {
    log::Errorf(ctx, "Invalid request data: user [{}] not in team [{}].", request->user_id, request->team_id);
    c.JSON(400, NewSimpleServiceError(1008, "invalid user ID").RootJson());
    c.Abort();
    return;
  }

  Result<crypto::Key> admin_key = keys_.GetAdminIdentityEncryptionKey(ctx, *headers, request->passphrase);
  if (!admin_key) {
    respond::Error(c, admin_key.error());
    return;
  }
  Result<crypto::Key> member_key =
      keys_.DecryptUserMessagingKey(ctx, *headers, request->team_id, request->user_id, *admin_key);
  crypto::Wipe(admin_key->key);
  if (!member_key) {
    respond::Error(c, member_key.error());
    return;
  }

  crypto::saltpack::SharedSecretCache cache;  // lives for this export only
  FSExporterOptions exporter_options = options_.exporter;
  exporter_options.cache = &cache;
  std::string label = userLabel(request->user_id, *team);
  Result<std::unique_ptr<FSExporter>> exporter =
      NewFSExporter(Utf8Path(request->path), label, share_downloader_, request->export_shares, exporter_options);
  if (!exporter) {
    crypto::Wipe(member_key->key);
    log::Errorf(ctx, "Export path is not valid: {}", exporter.error());
    c.JSON(403, records::AccessDeniedError().RootJson());
    c.Abort();
    return;
  }
  (*exporter)->BindExportWriter(MessageType::kChat, TemplateTextMessage());
  (*exporter)->BindExportWriter(MessageType::kConversationName, TemplateTextConversationName());
  (*exporter)->BindExportWriter(MessageType::kGroupNameChanged, TemplateTextGroupNameChanged());
  (*exporter)->BindExportWriter(MessageType::kShare, TemplateShare());
  (*exporter)->BindExportWriter(MessageType::kGroupUsersAdded, TemplateUserAdded());
  (*exporter)->BindExportWriter(MessageType::kGroupUsersRemoved, TemplateUserRemoved());
  (*exporter)->BindExportWriter(MessageType::kGroupUserLeft, TemplateUserLeft());

  // From here the export is listed by GET /archive/progress and can be cancelled.
  const backend::UsersUser* member = findSender(request->user_id, *team);
  Result<crypto::Bytes> id = crypto::GetRandomBytes(12);
  auto run = std::make_shared<ExportRun>(ExportRun::Info{
      .id = id ? crypto::HexEncode(*id) : fmt::format("{}", static_cast<const void*>(exporter->get())),
      .user_id = request->user_id,
      .team_id = request->team_id,
      .firstname = member != nullptr ? member->firstname : "",
      .lastname = member != nullptr ? member->lastname : "",
      .folder = (*exporter)->GetPath(),
      .started = Time::Now().UTC()});
  (*exporter)->Track(run.get());
  Register(run);

  Result<std::vector<backend::TeamsGroup>> conversations = groups(*headers, request->team_id, request->user_id);
  if (!conversations) {
    Unregister(*run);
    crypto::Wipe(member_key->key);
    respond::Error(c, conversations.error());
    return;
  }
  run->conversations_total = static_cast<int64_t>(conversations->size());

  Status exported = doExport(ctx, *request, *member_key, *team, **exporter, *conversations, &cache, run.get());
  crypto::Wipe(member_key->key);
  if (Unregister(*run)) {
    exported = std::unexpected(Error(std::string(kCancelledText)));
  } else if (exported) {
    exported = Seal(ctx, *request, *run);
  }
  if (!exported) {
    Error answer = exported.error().Wrap("Archive export failed");
    if (Status wiped = (*exporter)->Wipe(); !wiped) {
      answer = exported.error().Wrap(fmt::format("Archive export failed and wipe as well: {}", wiped.error().TraceText()));
    }
    respond::Error(c, answer);
    return;
  }
  c.Status(204);
}

}  // namespace quork::archive
