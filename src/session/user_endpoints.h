// The user endpoints: POST /login, GET /isLoggedIn, POST /logout and POST
// /keyBackup, the management UI's entry into a session.
//
// The login answer tells the UI who is logged in, the user's teams and roles,
// whether the account's keys must still be created and backed up, and
// whether a team lacks its keys. Only team administrators ("team:admin"
// exactly) and users without any team pass the login gate; others get 403.
//
// Thread-safety: handlers run on many request threads at once; the object
// holds only references to thread-safe collaborators, which must outlive it.
#pragma once

#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backoff.h"
#include "backend/codec.h"
#include "backend/records.h"
#include "frame/log.h"
#include "server/router.h"
#include "keys/key_service.h"
#include "session/account.h"
#include "session/key_backup.h"
#include "session/my_teams.h"
#include "session/service.h"

namespace quork::session {

// The login answer: {"user":..., "teams":[{"teamID","role"}...] (left out
// when empty; each member left out when empty), "needKeyBackup":bool,
// "needTeamKeyRepair":bool}.
struct TeamRole {
  std::string team_id;
  std::string role;
};
struct LoginResponse {
  backend::User user;
  std::vector<TeamRole> teams;
  bool need_key_backup = false;
  bool need_team_key_repair = false;

  nlohmann::ordered_json ToJson() const;
};

// The body of POST /keyBackup: {"passphrase": text}.
struct KeyBackupRequest {
  static constexpr std::string_view kName = "KeyBackupRequest";
  Secret passphrase;
  static constexpr auto Fields() { return std::tuple{backend::Member("passphrase", &KeyBackupRequest::passphrase)}; }
};

class UserEndpoints final : public http::EndpointExporter {
 public:
  UserEndpoints(AccountService& account, Service& auth, MyTeamsProvider& teams, keys::SessionKeys& keys);

  // Mounts the four routes on `group` (the "/" group).
  void ExportEndpoints(http::RouteGroup& group) override;

  // Options added to Backoff's defaults for the key backup attempts (tests
  // inject a sleeper); the key backup itself is a KeyBackup.
  void SetBackoffOptions(std::vector<backend::BackoffOption> options) { backoff_options_ = std::move(options); }

  // The login answer for the session behind `headers`; also records the
  // current user and, when the gate lets the user in, the key service's
  // owner. Errors: "cannot get details: ...", "cannot get teams: ...",
  // ErrForbidden() for a user who administers none of their teams.
  Result<LoginResponse> BuildLoginResponse(const Context* ctx, const backend::HeaderMap& headers);

  void handleLogin(http::Ctx& c);
  void handleIsLoggedIn(http::Ctx& c);
  void handleLogout(http::Ctx& c);
  void handleKeyBackup(http::Ctx& c);

 private:
  // 200 with the login answer of the current session; a session without a
  // header is logged at `no_session_level` and answered by its error.
  void AnswerLoginState(http::Ctx& c, log::Level no_session_level);

  AccountService& account_;
  Service& auth_;
  MyTeamsProvider& teams_;
  keys::SessionKeys& keys_;
  std::vector<backend::BackoffOption> backoff_options_;
};

}  // namespace quork::session
