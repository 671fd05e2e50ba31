// The teams service: reading and renaming teams, the administrator's teams
// (also for the login answer), listing members, invitations, seats,
// subscription, member names and the audit log, on behalf of the logged-in
// administrator; team creation, keys, archiving and data-key restoration.
//
// Every handler takes one session per request from `Auth`, forwards the
// request to the backend with the session's header map and answers the UI.
// Session failures are answered through respond::AuthError, failed backend
// calls through respond::Error; where a handler passes the backend's status
// on, that status becomes the HTTP status.
//
// Thread-safety: handlers run on the request threads. The backend clients are
// built on first use (or set before serving with SetClient /
// SetTeamAdminClient) and are immutable afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/api_client.h"
#include "backend/customer_service_api.h"
#include "backend/records.h"
#include "backend/team_admin_service_api.h"
#include "backend/teams_service_api.h"
#include "frame/context.h"
#include "frame/env.h"
#include "frame/error.h"
#include "server/router.h"
#include "session/auth.h"
#include "session/my_teams.h"
#include "keys/key_service.h"

namespace quork::teams {

// A team identifier is longer than four characters and begins with "tid:";
// a user identifier likewise with "uid:".
bool IsValidTeamID(std::string_view id);
bool IsValidUserID(std::string_view id);

// The member record sent to the UI, as a JSON object: userID, teamID, role,
// status, firstname, lastname, email (first e-mail address), property, user
// (always written), archivedAt (status "archived" only: the backend's
// nanosecond count as RFC 3339 text in the machine's local zone, whole
// seconds), hasPendingKeyRestoreRequest (always written). Empty texts and
// lists are left out. An archived_at that is not a decimal 64-bit integer is
// logged at error level and leaves archivedAt out.
backend::Json GetLocalTeamMember(const backend::TeamsTeamMember& member, const Context* ctx = nullptr);

// Checks of the invitation body, in order: the e-mail is lower-cased and
// reduced to its bare address; first and last name are trimmed and must not be
// empty; the team identifier must be valid; an empty role becomes
// "team:member", and only "team:member" and "team:guest" are accepted.
// Failure texts: "invalid email address in request", "invalid InviteMember
// request", "invalid teamid in the request: <id>", "invalid role". The
// request is changed in place.
Status NormalizeInvitation(backend::TeamsInviteTeamMemberRequest& request);

// The checks of a member-name correction, in order; failures are coded
// service errors 1027 "invalid team ID", 1008 "invalid user ID", 1003 "first
// name is empty", 1003 "last name is empty". Names are not trimmed.
Status ValidateUserNames(const backend::TeamsUpdateUserNamesRequest& request);

class Service final : public session::MyTeamsProvider, public http::EndpointExporter {
 public:
  // `env` (the clock of new team keys), `auth`, `key_service` and `audit`
  // must outlive the service. `config` (base URL, time-out, agent text, retry
  // options, default client) goes into the backend clients built on first use.
  Service(const Env& env, session::Auth& auth, keys::AdminKeyring& key_service, const backend::TeamAuditClient& audit,
          backend::Configuration config);

  // Replace the backend clients; meant for before serving.
  void SetClient(std::shared_ptr<const backend::TeamsServiceApi> client);
  void SetTeamAdminClient(std::shared_ptr<const backend::TeamAdminServiceApi> client);

  // Mounts the team routes on `group` in the order of the route table.
  // The service must outlive the group's router.
  void ExportEndpoints(http::RouteGroup& group) override;

  // POST /teams/myTeams with an empty object. A session error is returned
  // unchanged; transport errors read "cannot call backend: <err>", a status
  // other than 200 "api returned wrong status code: <status>".
  Result<backend::TeamsMyTeamsResponse> GetMyTeams(const Context* ctx) override;

  void handleTeamGet(http::Ctx& c);
  void handleTeamUpdate(http::Ctx& c);
  void handleGetTeamMembers(http::Ctx& c);
  void handleMyTeams(http::Ctx& c);
  void handleTeamWithMembers(http::Ctx& c);
  void handleTeamInviteMember(http::Ctx& c);
  void handleTeamReinviteMember(http::Ctx& c);
  void handleTeamRevokeInvitation(http::Ctx& c);
  void handleGetLicenseInfo(http::Ctx& c);
  void handleGetSubscriptionInfo(http::Ctx& c);
  void handleUpdateUserNames(http::Ctx& c);

  // Team creation and keys, archiving and data-key restoration
  // (service_keys.cpp).
  void handleTeamCreate(http::Ctx& c);
  void handleGenerateKeys(http::Ctx& c);
  void handleTeamArchiveMember(http::Ctx& c);
  void handleRestoreDataKey(http::Ctx& c);
  void handleRejectDataKeyRestoration(http::Ctx& c);

  // Audit log (audit.cpp): the session's access token goes to the shared API
  // client's streamed call; the events come back reshaped (see audit.h).
  void handleAuditTeam(http::Ctx& c);

 private:
  std::shared_ptr<const backend::TeamsServiceApi> Teams();
  std::shared_ptr<const backend::TeamAdminServiceApi> TeamAdmin();
  backend::Configuration Config() const;

  std::shared_ptr<const backend::CustomerServiceApi> Customers();

  const Env& env_;
  session::Auth& auth_;
  keys::AdminKeyring& key_service_;
  const backend::TeamAuditClient& audit_;
  const backend::Configuration config_;
  std::mutex mu_;
  std::shared_ptr<const backend::TeamsServiceApi> teams_;           // guarded by mu_
  std::shared_ptr<const backend::TeamAdminServiceApi> team_admin_;  // guarded by mu_
  std::shared_ptr<const backend::CustomerServiceApi> customers_;    // guarded by mu_
};

}  // namespace quork::teams
