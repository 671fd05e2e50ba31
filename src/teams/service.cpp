/*
 * Answers the UI's team requests by calling the backend for the logged-in administrator. A typical
 * handler decodes the body or reads the team from the query, gets the session's headers, calls a
 * backend client, and writes JSON or a bare status. Bind and Headers answer their own failures, so
 * a handler that gets nothing back from them just returns. Member records pass through
 * GetLocalTeamMember, which gives them the shape the UI receives. The clients are shared between
 * request threads and built under mu_ on first use, while config_ stays constant.
 */
#include "teams/service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "backend/codec.h"
#include "frame/log.h"
#include "server/respond.h"
#include "frame/time.h"
#include "session/address.h"
#include "teams/handler_support.h"

namespace quork::teams {
namespace {

using backend::Json;
using backend::Member;
using internal::Bind;
using internal::Headers;
using internal::Lower;
using internal::Trim;

// UI request records whose keys differ from the backend's.
struct GetTeamMembersRequest {
  static constexpr std::string_view kName = "GetTeamMembersRequest";
  std::string team_id;
  std::vector<std::string> status;
  static constexpr auto Fields() {
    return std::tuple{Member("teamID", &GetTeamMembersRequest::team_id),
                      Member("status", &GetTeamMembersRequest::status)};
  }
};

struct ReinviteMemberRequest {
  static constexpr std::string_view kName = "ReinviteMemberRequest";
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("TeamID", &ReinviteMemberRequest::team_id),
                      Member("UserID", &ReinviteMemberRequest::user_id)};
  }
};

struct RevokeRequest {
  static constexpr std::string_view kName = "TeamsRevokeRequest";
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("teamID", &RevokeRequest::team_id), Member("userID", &RevokeRequest::user_id)};
  }
};

struct UpdateUserNamesRequest {
  static constexpr std::string_view kName = "UpdateUserNamesRequest";
  std::string team_id;
  std::string user_id;
  std::string firstname;
  std::string lastname;
  static constexpr auto Fields() {
    return std::tuple{Member("teamID", &UpdateUserNamesRequest::team_id),
                      Member("userID", &UpdateUserNamesRequest::user_id),
                      Member("firstname", &UpdateUserNamesRequest::firstname),
                      Member("lastname", &UpdateUserNamesRequest::lastname)};
  }
};

// The bound of 4 is the length of both prefixes in use, so at least one character must follow:
// "tid:" is refused and "tid:1" passes. What follows the prefix is not examined. A prefix of
// another length would need another bound.
bool HasIdForm(std::string_view id, std::string_view prefix) {
  return id.size() > 4 && id.starts_with(prefix);
}

}  // namespace

bool IsValidTeamID(std::string_view id) { return HasIdForm(id, "tid:"); }
bool IsValidUserID(std::string_view id) { return HasIdForm(id, "uid:"); }

// The names and the first e-mail address are lifted to the top level, next to the nested object
// built from the same user record. ctx serves only the log line for a bad timestamp.
Json GetLocalTeamMember(const backend::TeamsTeamMember& member, const Context* ctx) {
  Json out = Json::object();
  auto text = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  text("userID", member.user_id);
  text("teamID", member.team_id);
  text("role", member.role);
  text("status", member.status);
  text("firstname", member.user.firstname);
  text("lastname", member.user.lastname);
  // front() on an empty list is undefined behaviour, hence the test first; the empty text then
  // leaves the key out.
  text("email", member.user.emails.empty() ? std::string() : member.user.emails.front().address);
  if (!member.property.empty()) out["property"] = backend::codec_internal::ValueToJson(member.property);
  out["user"] = backend::ToJson(member.user);
  // Other states leave archivedAt out even when archived_at is filled. A count of
  // 1530403200000000000 is midnight UTC on 1 July 2018, written in local time.
  if (member.status == "archived") {
    int64_t nanos = 0;
    const std::string& raw = member.archived_at;
    // A signed decimal: "-5" and "+5" both count; from_chars alone refuses the '+'.
    std::string_view digits = raw;
    // "+5" becomes "5". In "+-5" the plus stays, so the parse refuses it instead of reading -5; a
    // lone "+" is refused in the same way.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), nanos);
    // from_chars stops at the first character it cannot use, so "12x" gives 12 without an error;
    // comparing end with the end of the text catches that. A number too large for 64 bits sets ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      log::Errorf(ctx, "Cannot parse the archivedAt timestamp of member {}: {}", member.user_id, raw);
    } else {
      text("archivedAt", Time::FromUnixNanos(nanos).Local().RFC3339());
    }
  }
  out["hasPendingKeyRestoreRequest"] = !member.pending_requests.empty();
  return out;
}

// The request is rewritten as the checks go, so a failure can leave it partly changed: the e-mail
// is already replaced when the names turn out empty. Send it on only after success.
Status NormalizeInvitation(backend::TeamsInviteTeamMemberRequest& request) {
  Result<session::MailAddress> address = session::ParseAddress(Lower(request.email));
  if (!address) return std::unexpected(Error("invalid email address in request"));
  request.email = address->address;
  request.first_name = Trim(request.first_name);
  request.last_name = Trim(request.last_name);
  // Tested after trimming, so a name made only of blanks counts as empty.
  if (request.first_name.empty() || request.last_name.empty()) {
    return std::unexpected(Error("invalid InviteMember request"));
  }
  if (!IsValidTeamID(request.team_id)) return Errorf("invalid teamid in the request: {}", request.team_id);
  // The default comes before the check so that a missing role passes it. A given role is compared
  // exactly, without trimming or change of case.
  if (request.role.empty()) request.role = "team:member";
  // handleTeamInviteMember compares this error text to decide whether to log, so the two must
  // change together.
  if (request.role != "team:member" && request.role != "team:guest") return std::unexpected(Error("invalid role"));
  return {};
}

// Stops at the first failure, so a bad team identifier hides a bad user identifier.
Status ValidateUserNames(const backend::TeamsUpdateUserNamesRequest& request) {
  if (!IsValidTeamID(request.team_id)) return std::unexpected(NewSimpleServiceError(1027, "invalid team ID"));
  if (!IsValidUserID(request.user_id)) return std::unexpected(NewSimpleServiceError(1008, "invalid user ID"));
  if (request.firstname.empty()) return std::unexpected(NewSimpleServiceError(1003, "first name is empty"));
  if (request.lastname.empty()) return std::unexpected(NewSimpleServiceError(1003, "last name is empty"));
  return {};
}

Service::Service(const Env& env, session::Auth& auth, keys::AdminKeyring& key_service,
                 const backend::TeamAuditClient& audit, backend::Configuration config)
    : env_(env),
      auth_(auth), key_service_(key_service), audit_(audit), config_(std::move(config)) {}

// A request that already took the former client keeps it through its own shared pointer. Setting
// null makes the next Teams() call build the default client.
void Service::SetClient(std::shared_ptr<const backend::TeamsServiceApi> client) {
  std::lock_guard lock(mu_);
  teams_ = std::move(client);
}

void Service::SetTeamAdminClient(std::shared_ptr<const backend::TeamAdminServiceApi> client) {
  std::lock_guard lock(mu_);
  team_admin_ = std::move(client);
}

// Needs no lock because config_ is const. Teams() calls it while holding mu_, which is not
// recursive, so locking here would deadlock.
backend::Configuration Service::Config() const { return config_; }

// The lock covers both the test and the construction, so two first requests cannot build two
// clients. The returned shared pointer keeps the client alive after the lock is released, and the
// backend call itself runs without the lock.
std::shared_ptr<const backend::TeamsServiceApi> Service::Teams() {
  std::lock_guard lock(mu_);
  if (!teams_) teams_ = std::make_shared<backend::TeamsServiceApi>(Config());
  return teams_;
}

std::shared_ptr<const backend::CustomerServiceApi> Service::Customers() {
  std::lock_guard lock(mu_);
  if (!customers_) customers_ = std::make_shared<backend::CustomerServiceApi>(Config());
  return customers_;
}

std::shared_ptr<const backend::TeamAdminServiceApi> Service::TeamAdmin() {
  std::lock_guard lock(mu_);
  if (!team_admin_) team_admin_ = std::make_shared<backend::TeamAdminServiceApi>(Config());
  return team_admin_;
}

void Service::ExportEndpoints(http::RouteGroup& group) {
  // Turns a member function into a route callback. The inner lambda copies the member pointer,
  // since the parameter is gone when bind returns, and holds a plain this, so the service has to
  // stay in place while the routes exist.
  auto bind = [this](void (Service::*handler)(http::Ctx&)) {
    return [this, handler](http::Ctx& c) { (this->*handler)(c); };
  };
  group.POST("team/create", bind(&Service::handleTeamCreate));
  group.POST("team/get", bind(&Service::handleTeamGet));
  group.POST("team/update", bind(&Service::handleTeamUpdate));
  group.POST("team/getTeamMembers", bind(&Service::handleGetTeamMembers));
  group.GET("team/myTeams", bind(&Service::handleMyTeams));
  group.GET("team/teamWithMembers", bind(&Service::handleTeamWithMembers));
  group.POST("team/inviteMember", bind(&Service::handleTeamInviteMember));
  group.POST("team/reinviteMember", bind(&Service::handleTeamReinviteMember));
  group.POST("team/revokeInvitation", bind(&Service::handleTeamRevokeInvitation));
  group.GET("team/licenseInfo", bind(&Service::handleGetLicenseInfo));
  group.GET("team/subscriptionInfo", bind(&Service::handleGetSubscriptionInfo));
  group.POST("team/updateUserNames", bind(&Service::handleUpdateUserNames));
  group.POST("team/generateKeys", bind(&Service::handleGenerateKeys));
  group.POST("team/archiveMember", bind(&Service::handleTeamArchiveMember));
  group.POST("team/restoreDataKey", bind(&Service::handleRestoreDataKey));
  group.POST("team/rejectDataKeyRestoration", bind(&Service::handleRejectDataKeyRestoration));
  group.POST("team/auditTeam", bind(&Service::handleAuditTeam));
}

// Fails at three points: no session, a failed call, or a status other than 200. handleMyTeams uses
// the returned error to tell an unauthorised user from other failures.
Result<backend::TeamsMyTeamsResponse> Service::GetMyTeams(const Context* ctx) {
  Result<backend::HeaderMap> headers = auth_.Get(ctx).Header();
  if (!headers) return std::unexpected(headers.error());
  auto reply = Teams()->MyTeams(*headers, backend::TeamsMyTeamsRequest{});
  if (!reply.ok()) return std::unexpected(reply.error->Wrap("cannot call backend"));
  // ok() does not settle the status, which is tested separately before the result is used.
  if (reply.response.status_code != 200) {
    return Errorf("api returned wrong status code: {}", reply.response.status_code);
  }
  return std::move(reply.result);
}

// The body is decoded before the session is asked, so a malformed body is answered as such even
// when nobody is logged in.
void Service::handleTeamGet(http::Ctx& c) {
  auto request = Bind<backend::TeamsId>(c);
  if (!request) return;
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto reply = Teams()->Get(*headers, *request);
  if (!reply.ok()) return respond::Error(c, reply.error->Wrap("cannot get team"));
  if (reply.response.status_code != 200) {
    return respond::Error(c, Error(fmt::format("Received an unexpected status code while calling teams/get: {}",
                                               reply.response.status_code)));
  }
  c.JSON(200, backend::ToJson(reply.result));
}

void Service::handleTeamUpdate(http::Ctx& c) {
  auto request = Bind<backend::TeamsUpdateTeamRequest>(c);
  if (!request) return;
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto reply = Teams()->Update(*headers, *request);
  if (!reply.ok()) return respond::Error(c, *reply.error);
  // No particular status is required here; the backend's own goes out with the decoded reply.
  c.JSON(reply.response.status_code, backend::ToJson(reply.result));
}

void Service::handleGetTeamMembers(http::Ctx& c) {
  auto request = Bind<GetTeamMembersRequest>(c);
  if (!request) return;
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto reply = Teams()->GetTeamMembers(*headers, {.status = request->status, .team_id = request->team_id});
  if (!reply.ok()) return respond::Error(c, *reply.error);
  Json body = Json::object();
  // An empty list leaves the members key out, so the UI receives {} and not an empty array.
  if (!reply.result.members.empty()) {
    Json members = Json::array();
    for (const auto& member : reply.result.members) members.push_back(GetLocalTeamMember(member, &c.values()));
    body["members"] = std::move(members);
  }
  c.JSON(reply.response.status_code, body);
}

void Service::handleMyTeams(http::Ctx& c) {
  Result<backend::TeamsMyTeamsResponse> teams = GetMyTeams(&c.values());
  if (teams) return c.JSON(200, backend::ToJson(*teams));
  // RootIs looks at the cause beneath the text GetMyTeams puts around it, so the added "cannot
  // call backend" does not hide an unauthorised reply.
  if (teams.error().RootIs(ErrUnauthorized())) {
    log::Warning(&c.values(), "user is not authorized");
    return c.AbortWithStatus(401);
  }
  // Nobody logged in is a session failure like in every other handler: 401.
  respond::AuthError(c, teams.error());
}

// Combines two backend calls into one answer. The members are requested only after the team came
// back with 200, and a failure of either call fails the whole request, so no partial answer is
// sent.
void Service::handleTeamWithMembers(http::Ctx& c) {
  auto headers = Headers(auth_, c);
  if (!headers) return;
  const std::string team = c.request().Query("team");
  if (!IsValidTeamID(team)) {
    log::Warning(&c.values(), "invalid request: teamID is not valid");
    return c.AbortWithStatus(400);
  }
  // One client is held for both calls, so replacing it in between cannot split them.
  auto teams = Teams();
  auto got = teams->Get(*headers, backend::TeamsId{.team_id = team});
  if (!got.ok()) return respond::Error(c, *got.error);
  if (got.response.status_code != 200) {
    log::Errorf(&c.values(), "api returned wrong status code: {}", got.response.status_code);
    return c.AbortWithStatus(got.response.status_code);
  }
  auto members = teams->GetTeamMembers(*headers, {.status = {}, .team_id = team});
  if (!members.ok()) return respond::Error(c, *members.error);
  if (members.response.status_code != 200) {
    log::Errorf(&c.values(), "api returned wrong status code: {}", members.response.status_code);
    return c.AbortWithStatus(members.response.status_code);
  }
  Json body = Json::object();
  Json team_json = backend::ToJson(got.result);
  if (!team_json.empty()) body["team"] = std::move(team_json);
  if (!members.result.members.empty()) {
    Json list = Json::array();
    for (const auto& member : members.result.members) list.push_back(GetLocalTeamMember(member, &c.values()));
    body["members"] = std::move(list);
  }
  c.JSON(200, body);
}

// Here the session comes before the body, so without a session the body is not decoded.
void Service::handleTeamInviteMember(http::Ctx& c) {
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto request = Bind<backend::TeamsInviteTeamMemberRequest>(c);
  if (!request) return;
  // Changes the request in place, so the call below sends the bare lower-case address, the trimmed
  // names and the filled role.
  if (Status ok = NormalizeInvitation(*request); !ok) {
    // An unknown role is refused without a log line.
    if (ok.error().text() != "invalid role") log::Warning(&c.values(), ok.error().text());
    return c.AbortWithStatus(400);
  }
  auto reply = Teams()->InviteMember(*headers, *request);
  if (!reply.ok()) return respond::Error(c, *reply.error);
  c.JSON(reply.response.status_code, GetLocalTeamMember(reply.result, &c.values()));
}

// The team identifier is checked first and only the first failure is kept. Its code, 1027 or 1008,
// goes to the log; the UI gets just status 400.
void Service::handleTeamReinviteMember(http::Ctx& c) {
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto request = Bind<ReinviteMemberRequest>(c);
  if (!request) return;
  std::optional<Error> invalid;
  if (!IsValidTeamID(request->team_id)) {
    invalid = NewSimpleServiceError(1027, "invalid team ID");
  } else if (!IsValidUserID(request->user_id)) {
    invalid = NewSimpleServiceError(1008, "invalid user ID");
  }
  if (invalid) {
    log::Warningf(&c.values(), "Invalid reinvite member request {}", *invalid);
    return c.AbortWithStatus(400);
  }
  auto reply = Teams()->ReinviteMember(*headers, {.team_id = request->team_id, .user_id = request->user_id});
  if (!reply.ok()) return respond::Error(c, *reply.error);
  c.JSON(reply.response.status_code, GetLocalTeamMember(reply.result, &c.values()));
}

void Service::handleTeamRevokeInvitation(http::Ctx& c) {
  auto request = Bind<RevokeRequest>(c);
  if (!request) return;
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto reply = Teams()->RevokeInvitation(*headers, {.team_id = request->team_id, .user_id = request->user_id});
  if (!reply.ok()) return respond::Error(c, *reply.error);
  // A successful call is also answered with the backend's status alone, without a member record.
  c.AbortWithStatus(reply.response.status_code);
}

void Service::handleGetLicenseInfo(http::Ctx& c) {
  auto teams = Teams();
  auto headers = Headers(auth_, c);
  if (!headers) return;
  const std::string team = c.request().Query("team");
  if (!IsValidTeamID(team)) {
    log::Warning(&c.values(), "invalid request: teamID is not valid");
    return c.AbortWithStatus(400);
  }
  auto reply = teams->GetLicenseInfo(*headers, backend::TeamsId{.team_id = team});
  if (!reply.ok()) return respond::Error(c, *reply.error);
  if (reply.response.status_code != 200) {
    log::Errorf(&c.values(), "api returned wrong status code: {}", reply.response.status_code);
    return c.AbortWithStatus(reply.response.status_code);
  }
  // ordered_json keeps the keys in the order written here. The counts are listed by hand, so a
  // seat count of 0 is still sent.
  nlohmann::ordered_json body{{"teamID", reply.result.team_id},
                              {"totalSeats", reply.result.total_seats},
                              {"freeSeats", reply.result.free_seats}};
  c.JSON(200, body);
}

void Service::handleGetSubscriptionInfo(http::Ctx& c) {
  auto admin = TeamAdmin();
  // Asks the session directly and not through Headers, so a session failure gives a bare 401
  // whatever its cause.
  Result<backend::HeaderMap> headers = auth_.Get(&c.values()).Header();
  if (!headers) return c.AbortWithStatus(401);
  const std::string team = c.request().Query("team");
  if (!IsValidTeamID(team)) {
    log::Warning(&c.values(), "invalid request: teamID is not valid");
    return c.AbortWithStatus(400);
  }
  auto reply = admin->SubscriptionInfo(*headers, backend::TeamadminSubscriptionInfoRequest{.team_id = team});
  if (!reply.ok()) return respond::Error(c, *reply.error);
  if (reply.response.status_code != 200) {
    log::Errorf(&c.values(), "api returned wrong status code: {}", reply.response.status_code);
    return c.AbortWithStatus(reply.response.status_code);
  }
  c.JSON(200, backend::ToJson(reply.result));
}

// The names are checked before the session is asked, so bad input gives 400 even when nobody is
// logged in.
void Service::handleUpdateUserNames(http::Ctx& c) {
  auto request = Bind<UpdateUserNamesRequest>(c);
  if (!request) return;
  // Designated initialisers must follow the declaration order of the backend record, so this order
  // cannot be changed freely.
  backend::TeamsUpdateUserNamesRequest names{.firstname = request->firstname,
                                             .lastname = request->lastname,
                                             .team_id = request->team_id,
                                             .user_id = request->user_id};
  if (Status ok = ValidateUserNames(names); !ok) {
    log::Infof(&c.values(), "bad request: {}", ok.error());
    return c.AbortWithStatus(400);
  }
  auto teams = Teams();
  auto headers = Headers(auth_, c);
  if (!headers) return;
  auto reply = teams->UpdateUserNames(*headers, names);
  if (!reply.ok()) return respond::Error(c, *reply.error);
  const int status = reply.response.status_code;
  // The higher limit is tested first, because a 503 would also pass the test for 400. A 503 is
  // logged as an error and a 404 as a warning; both are passed on as the answer's status.
  if (status >= 500) {
    log::Errorf(&c.values(), "An error occured while updating user names: Wrong Status code: {}", status);
    return c.AbortWithStatus(status);
  }
  if (status >= 400) {
    log::Warningf(&c.values(), "An error occured while updating user names: Wrong Status code: {}", status);
    return c.AbortWithStatus(status);
  }
  c.JSON(status, GetLocalTeamMember(reply.result, &c.values()));
}

}  // namespace quork::teams
