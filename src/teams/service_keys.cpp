// The handlers of team creation and key repair, member archiving and
// data-key restoration.
#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "backend/codec.h"
#include "crypto/protect.h"
#include "frame/log.h"
#include "server/respond.h"
#include "teams/handler_support.h"
#include "teams/service.h"
#include "teams/team_keys.h"

namespace quork::teams {
namespace {

using backend::Member;
using internal::AnswerInvalid;
using internal::Bind;
using respond::BindAnswer;
using internal::Headers;
using internal::Trim;

// The JSON member names are spelled teamName and passphrase here, while the four request types
// below use TeamID, UserID and so on. The spelling in Fields() is the one clients send, so a C++
// member can be renamed freely but the string beside it cannot.
struct CreateTeamRequest {
  static constexpr std::string_view kName = "CreateTeamRequest";
  std::string team_name;
  // Held as Secret rather than std::string, as are the other passphrase and password members in
  // these requests. Identifiers stay plain strings because the handlers log them.
  Secret passphrase;
  static constexpr auto Fields() {
    return std::tuple{Member("teamName", &CreateTeamRequest::team_name),
                      Member("passphrase", &CreateTeamRequest::passphrase)};
  }
};

struct GenerateTeamKeysRequest {
  static constexpr std::string_view kName = "GenerateTeamKeysRequest";
  std::string team_id;
  Secret passphrase;
  static constexpr auto Fields() {
    return std::tuple{Member("TeamID", &GenerateTeamKeysRequest::team_id),
                      Member("Passphrase", &GenerateTeamKeysRequest::passphrase)};
  }
};

struct ArchiveTeamMemberRequest {
  static constexpr std::string_view kName = "ArchiveTeamMemberRequest";
  std::string team_id;
  std::string user_id;
  Secret password;
  static constexpr auto Fields() {
    return std::tuple{Member("TeamID", &ArchiveTeamMemberRequest::team_id),
                      Member("UserID", &ArchiveTeamMemberRequest::user_id),
                      Member("Password", &ArchiveTeamMemberRequest::password)};
  }
};

struct RestoreDataKeyRequest {
  static constexpr std::string_view kName = "RestoreDataKeyRequest";
  std::string team_id;
  std::string user_id;
  Secret passphrase;
  static constexpr auto Fields() {
    return std::tuple{Member("TeamID", &RestoreDataKeyRequest::team_id),
                      Member("UserID", &RestoreDataKeyRequest::user_id),
                      Member("Passphrase", &RestoreDataKeyRequest::passphrase)};
  }
};

// Rejecting opens no key, so this request carries no passphrase, unlike RestoreDataKeyRequest.
struct RejectDataKeyRequest {
  static constexpr std::string_view kName = "RejectDataKeyRequest";
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("TeamID", &RejectDataKeyRequest::team_id),
                      Member("UserID", &RejectDataKeyRequest::user_id)};
  }
};

// The identifier checks of the member requests: team first, then user.
std::optional<Error> CheckMemberIds(std::string_view team_id, std::string_view user_id) {
  // The first failure wins and the second check is then skipped: team "tid:" with user "uid"
  // yields 1027 alone, and "tid:1" with "uid" yields 1008.
  if (!IsValidTeamID(team_id)) return NewSimpleServiceError(1027, "invalid team ID");
  if (!IsValidUserID(user_id)) return NewSimpleServiceError(1008, "invalid user ID");
  return std::nullopt;
}

// True (and answered) when the member identifiers are invalid.
bool RejectMemberIds(http::Ctx& c, std::string_view team_id, std::string_view user_id) {
  // A true result means the response is already written, so the caller has to return at once
  // without touching c again. The log line carries the error and not the request, which may hold a
  // password.
  std::optional<Error> invalid = CheckMemberIds(team_id, user_id);
  if (!invalid) return false;
  log::Infof(&c.values(), "bad request: {}", *invalid);
  AnswerInvalid(c, *invalid);
  return true;
}

// The first "IdentityEncryption" key of a restoration, in list order.
std::optional<crypto::Key> NewIdentityKey(const backend::TeamsKeyRestoration& restoration) {
  // An empty list, or one whose keys all have other usages, gives nullopt. handleRestoreDataKey
  // turns that into a 500 before it protects anything.
  for (const backend::CryptoKey& key : restoration.pub_keys) {
    if (key.usage == crypto::kUsageIdentityEncryption) return KeyFromCryptoKey(key);
  }
  return std::nullopt;
}

// Reads the member's pending restoration; on failure answers and returns
// nullopt.
std::optional<backend::TeamsKeyRestoration> GetRestoration(http::Ctx& c, const backend::TeamAdminServiceApi& admin,
                                                           const backend::HeaderMap& headers,
                                                           const std::string& team_id, const std::string& user_id) {
  // Two kinds of failure are told apart: a call that produced an error goes through
  // respond::Error, while an answer other than 200 has its status passed on, so a backend 404
  // reaches the client as 404. Both callers need the etag of the result for their follow-up call.
  auto reply = admin.GetKeyRestorationAdmin(headers, {.team_id = team_id, .user_id = user_id});
  if (!reply.ok()) {
    respond::Error(c, *reply.error);
    return std::nullopt;
  }
  if (reply.response.status_code != 200) {
    log::Errorf(&c.values(), "Received an unexpected status code while calling teams/GetKeyRestoration: {}",
                reply.response.status_code);
    c.AbortWithStatus(reply.response.status_code);
    return std::nullopt;
  }
  // The reply is local and not used again, so its result is moved into the optional instead of
  // copied.
  return std::move(reply.result);
}

// The answer to a confirmation or rejection of a restoration.
template <typename T>
void AnswerRestorationChange(http::Ctx& c, const backend::ApiResult<T>& reply, std::string_view operation) {
  // The type T of the result plays no part; the outcome rests on the error and the status alone,
  // which lets confirmation and rejection share this function. A failed call becomes a plain 500
  // here, where GetRestoration would answer with the error itself.
  if (!reply.ok()) {
    log::Errorf(&c.values(), "Cannot call teams/{}: {}", operation, *reply.error);
    return c.AbortWithStatus(500);
  }
  if (reply.response.status_code != 200) {
    log::Errorf(&c.values(), "Received an unexpected status code while calling teams/{}: {}", operation,
                reply.response.status_code);
    return c.AbortWithStatus(reply.response.status_code);
  }
  // The backend's 200 becomes 204, since there is no body to hand on.
  c.Status(204);
}

}  // namespace

// Unlike the other handlers here, this one binds and checks the body before it asks for the
// headers. A malformed request is therefore refused before the login is looked at.
void Service::handleTeamCreate(http::Ctx& c) {
  auto request = Bind<CreateTeamRequest>(c, BindAnswer::kNoBody);
  if (!request) return;
  // Trimming comes before the emptiness check, so a name of blanks becomes "" and is refused with
  // 1026. The trimmed name is also the one sent to the backend.
  request->team_name = Trim(request->team_name);
  std::optional<Error> invalid;
  // The passphrase is tested first, so a request lacking both values reports 1025. It is not
  // trimmed, because blanks may be a real part of it; a passphrase of one space passes this check.
  if (request->passphrase.empty()) {
    invalid = NewSimpleServiceError(1025, "passphrase is empty");
  } else if (request->team_name.empty()) {
    invalid = NewSimpleServiceError(1026, "team name is empty");
  }
  if (invalid) {
    log::Warningf(&c.values(), "We received a bad request: {}", *invalid);
    return AnswerInvalid(c, *invalid);
  }
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto teams = Teams();
  auto customers = Customers();
  Result<backend::TeamsTeam> team = CreateTeam({.env = env_, .teams = *teams, .customers = *customers, .key_service = key_service_},
                                               &c.values(), *headers, request->team_name, request->passphrase);
  // An error answer does not prove that nothing was created. CreateTeam can fail after the backend
  // has made the team, which then waits in status "nokeys" for handleGenerateKeys.
  if (!team) return respond::Error(c, team.error());
  c.JSON(200, backend::ToJson(*team));
}

// Completes a team that CreateTeam left without keys. GenerateKeys also reports success for a team
// in another status, so the client gets 200 without a body whether keys were uploaded or there was
// nothing to do.
void Service::handleGenerateKeys(http::Ctx& c) {
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto request = Bind<GenerateTeamKeysRequest>(c, BindAnswer::kNoBody);
  if (!request) return;
  std::optional<Error> invalid;
  // The team identifier goes first here: "tid:" with an empty passphrase reports 1027, not 1025.
  if (!IsValidTeamID(request->team_id)) {
    invalid = NewSimpleServiceError(1027, "invalid team ID");
  } else if (request->passphrase.empty()) {
    invalid = NewSimpleServiceError(1025, "passphrase is empty");
  }
  if (invalid) {
    log::Infof(&c.values(), "bad request: {}", *invalid);
    return AnswerInvalid(c, *invalid);
  }
  auto teams = Teams();
  auto customers = Customers();
  Status done = GenerateKeys({.env = env_, .teams = *teams, .customers = *customers, .key_service = key_service_}, &c.values(),
                             *headers, request->team_id, request->passphrase);
  if (!done) return respond::Error(c, done.error());
  c.Status(200);
}

// No key is opened on this path. The administrator's password travels to the backend, which
// decides on it, and the switch below translates the backend's verdict.
void Service::handleTeamArchiveMember(http::Ctx& c) {
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto request = Bind<ArchiveTeamMemberRequest>(c, BindAnswer::kDescribed);
  if (!request) return;
  if (RejectMemberIds(c, request->team_id, request->user_id)) return;
  auto admin = TeamAdmin();

  // Clone makes the copy of the secret explicit; the request keeps its own, and its identifiers
  // are still needed for the log line of the 403 case.
  auto reply = admin->ArchiveTeamMember(
      *headers, {.password = request->password.Clone(), .team_id = request->team_id, .user_id = request->user_id});
  if (!reply.ok()) return respond::Error(c, *reply.error);
  switch (reply.response.status_code) {
    case 200: {
      // Empty values are left out rather than sent as "". A result with status "archived" and no
      // user gives {"status":"archived"}, and one with neither gives {}.
      backend::Json body = backend::Json::object();
      if (!reply.result.user_id.empty()) body["userID"] = reply.result.user_id;
      if (!reply.result.status.empty()) body["status"] = reply.result.status;
      return c.JSON(200, body);
    }
    case 401:
      // The backend did not accept the administrator's password.
      c.JSON(401, NewSimpleServiceError(1004, "non-matching admin password").RootJson());
      return c.Abort();
    case 403:
      // The request's identifiers only: the password stays out of the log.
      log::Warningf(&c.values(), "It is forbidden to archive member: {{TeamID:{} UserID:{}}}", request->team_id,
                    request->user_id);
      return c.AbortWithStatus(403);
    default:
      log::Errorf(&c.values(), "Received an unexpected status code while calling teams/archiveTeamMember: {}",
                  reply.response.status_code);
      return c.AbortWithStatus(reply.response.status_code);
  }
}

// Moves a member's messaging key to a new identity key. The administrator's key opens the stored
// messaging key, that key is protected again for the key named in the pending restoration, and the
// result is confirmed at the backend. A failure at any step before the confirmation leaves the
// restoration unconfirmed.
void Service::handleRestoreDataKey(http::Ctx& c) {
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto request = Bind<RestoreDataKeyRequest>(c, BindAnswer::kDescribed);
  if (!request) return;
  if (RejectMemberIds(c, request->team_id, request->user_id)) return;
  auto admin = TeamAdmin();
  const Context* ctx = &c.values();

  // Both keys are opened before the restoration is read, so a passphrase that does not unlock the
  // administrator's key ends the request without that backend call.
  Result<crypto::Key> admin_key = key_service_.GetAdminIdentityEncryptionKey(ctx, *headers, request->passphrase);
  if (!admin_key) return respond::Error(c, admin_key.error());
  Result<crypto::Key> messaging_key =
      key_service_.DecryptUserMessagingKey(ctx, *headers, request->team_id, request->user_id, *admin_key);
  if (!messaging_key) return respond::Error(c, messaging_key.error());

  std::optional<backend::TeamsKeyRestoration> restoration =
      GetRestoration(c, *admin, *headers, request->team_id, request->user_id);
  if (!restoration) return;
  std::optional<crypto::Key> new_key = NewIdentityKey(*restoration);
  if (!new_key) {
    // Nobody could open the messaging key: there is nothing to protect it for.
    log::Error(ctx, "Cannot restore the user messaging key: the key restoration holds no IdentityEncryption key");
    return c.AbortWithStatus(500);
  }
  // The member's new key is the sole recipient, and the administrator's identity key acts as the
  // sender.
  const crypto::Key recipients[] = {*new_key};
  Result<crypto::ProtectedKey> restored = crypto::ProtectKeySaltpack(*admin_key, recipients, *messaging_key);
  if (!restored) {
    log::Errorf(ctx, "Cannot restore the user messaging key: {}", restored.error());
    return c.AbortWithStatus(500);
  }

  // The etag ties the confirmation to the restoration whose public key was just used. If the
  // pending restoration were replaced in between, the protected key would be meant for an outdated
  // recipient, which is what an if-match condition lets the backend detect.
  auto reply = admin->ConfirmKeyRestorationAdmin(*headers, {.data_messaging_key = ToCryptoProtectedKey(*restored),
                                                            .if_match = restoration->etag,
                                                            .team_id = request->team_id,
                                                            .user_id = request->user_id});
  AnswerRestorationChange(c, reply, "ConfirmKeyRestoration");
}

// The restoration is read for its etag alone; its keys are not looked at. The rejection thus names
// the very version that was read, and without a readable restoration no rejection is sent.
void Service::handleRejectDataKeyRestoration(http::Ctx& c) {
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto request = Bind<RejectDataKeyRequest>(c, BindAnswer::kDescribed);
  if (!request) return;
  if (RejectMemberIds(c, request->team_id, request->user_id)) return;
  auto admin = TeamAdmin();

  std::optional<backend::TeamsKeyRestoration> restoration =
      GetRestoration(c, *admin, *headers, request->team_id, request->user_id);
  if (!restoration) return;
  auto reply = admin->RejectKeyRestorationAdmin(
      *headers, {.if_match = restoration->etag, .team_id = request->team_id, .user_id = request->user_id});
  AnswerRestorationChange(c, reply, "RejectKeyRestoration");
}

}  // namespace quork::teams
