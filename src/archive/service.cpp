#include "archive/service.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "archive/templates.h"
#include "backend/backoff.h"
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

Status BindTime(const nlohmann::json& body, std::string_view key, Time& out) {
  const nlohmann::json* value = FindTeamMember(body, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) {
    return std::unexpected(Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type time", value->type_name(),
                                             kRecord, key)));
  }
  Result<Time> parsed = Time::ParseRFC3339(value->get<std::string>());
  if (!parsed) return std::unexpected(parsed.error());
  out = *parsed;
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
  if (Status s = BindTime(body, "start", r.start); !s) return std::unexpected(s.error());
  if (Status s = BindTime(body, "end", r.end); !s) return std::unexpected(s.error());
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
                          const Members& members, ConversationExporter& exporter, const backend::TeamsGroup& group,
                          crypto::saltpack::SharedSecretCache* cache) {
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

  Conversation conversation = decryptAndComposeConversation(ctx, group, request.user_id, *messages, key, members,
                                                            request.team_id, cache);
  messages->clear();
  messages->shrink_to_fit();
  if (Status exported = exporter.ExportConversation(conversation, key); !exported) {
    options_.report(fmt::format("having error on export: {}", exported.error()));
    return std::unexpected(exported.error().Wrap("Error exporting conversation"));
  }
  return {};
}

Status Service::doExport(const Context* ctx, const ArchiveExportRequest& request, const crypto::Key& key,
                         const Members& members, ConversationExporter& exporter,
                         const std::vector<backend::TeamsGroup>& conversations,
                         crypto::saltpack::SharedSecretCache* cache) {
  std::mutex results_mu;
  std::vector<Error> errors;  // in arrival order; guarded by results_mu
  std::atomic<size_t> next = 0;
  auto worker = [&] {
    for (size_t i = next++; i < conversations.size(); i = next++) {
      Status result = ExportOne(ctx, request, key, members, exporter, conversations[i], cache);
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
      NewFSExporter(request->path, label, share_downloader_, request->export_shares, exporter_options);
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

  Result<std::vector<backend::TeamsGroup>> conversations = groups(*headers, request->team_id, request->user_id);
  if (!conversations) {
    crypto::Wipe(member_key->key);
    respond::Error(c, conversations.error());
    return;
  }

  Status exported = doExport(ctx, *request, *member_key, *team, **exporter, *conversations, &cache);
  crypto::Wipe(member_key->key);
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
