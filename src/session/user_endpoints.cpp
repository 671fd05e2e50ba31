/*
 * Turns the login, session check, logout and key backup requests into calls on the account, auth,
 * team and key services, and their results into HTTP answers. Login and session check share one
 * path: AnswerLoginState fetches the session's auth header, BuildLoginResponse loads the user and
 * teams, applies the administrator gate and sets the key owner, and ToJson shapes the body. Logout
 * clears that owner again. Key backup needs the same auth header but does not pass through the
 * gate.
 */
#include "session/user_endpoints.h"

#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "backend/codec.h"
#include "frame/log.h"
#include "server/respond.h"

namespace quork::session {
namespace {

constexpr std::string_view kAdminRole = "team:admin";
constexpr std::string_view kNoKeysStatus = "nokeys";
constexpr size_t kAdminKeyCount = 3;

}  // namespace

nlohmann::ordered_json LoginResponse::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["user"] = backend::ToJson(user);
  if (!teams.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const TeamRole& t : teams) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      // A team with neither id nor role still adds an empty object, so the array has as many
      // entries as `teams`.
      if (!t.team_id.empty()) entry["teamID"] = t.team_id;
      if (!t.role.empty()) entry["role"] = t.role;
      list.push_back(std::move(entry));
    }
    out["teams"] = std::move(list);
  }
  out["needKeyBackup"] = need_key_backup;
  out["needTeamKeyRepair"] = need_team_key_repair;
  return out;
}

UserEndpoints::UserEndpoints(AccountService& account, Service& auth, MyTeamsProvider& teams,
                             keys::SessionKeys& keys)
    : account_(account), auth_(auth), teams_(teams), keys_(keys) {}

// The route lambdas capture `this`, so this object must stay alive as long as the routes can be
// called.
void UserEndpoints::ExportEndpoints(http::RouteGroup& group) {
  group.POST("/login", [this](http::Ctx& c) { handleLogin(c); });
  group.GET("/isLoggedIn", [this](http::Ctx& c) { handleIsLoggedIn(c); });
  group.POST("/logout", [this](http::Ctx& c) { handleLogout(c); });
  group.POST("/keyBackup", [this](http::Ctx& c) { handleKeyBackup(c); });
}

Result<LoginResponse> UserEndpoints::BuildLoginResponse(const Context* ctx, const backend::HeaderMap& headers) {
  Result<backend::User> user = account_.GetDetails(ctx, headers);
  if (!user) return std::unexpected(user.error().Wrap("cannot get details"));
  // The user is recorded before the teams are fetched and the gate is applied, so a later refusal
  // or team error does not undo it.
  auth_.SetCurrentUser(ctx, *user);

  Result<backend::TeamsMyTeamsResponse> teams = teams_.GetMyTeams(ctx);
  if (!teams) return std::unexpected(teams.error().Wrap("cannot get teams"));

  LoginResponse answer;
  bool admin = false;
  // The loop runs on after an administrator role is found, because every team must reach the
  // answer and a later one may still lack its keys. The repair flag does not depend on the user's
  // role in that team.
  for (const backend::TeamsMyTeam& team : teams->teams) {
    answer.teams.push_back(TeamRole{.team_id = team.team_id, .role = team.role});
    if (team.role == kAdminRole) admin = true;
    if (team.status == kNoKeysStatus) answer.need_team_key_repair = true;
  }
  if (!teams->teams.empty() && !admin) {
    // A refused user must not go on acting under the key owner of an
    // administrator who was logged in before without logging out.
    keys_.SetOwner("");
    return std::unexpected(ErrForbidden());
  }
  keys_.SetOwner(user->user_id);
  // Any count other than three asks for a backup: 0, 2 and 4 all give true. This line and the
  // owner update read `*user`, so both must come before the move below.
  answer.need_key_backup = user->key_ring.keys.size() != kAdminKeyCount;
  answer.user = std::move(*user);
  return answer;
}

void UserEndpoints::handleLogin(http::Ctx& c) {
  const Context* ctx = &c.values();
  std::optional<LoginRequest> request = respond::Bound(c, backend::Decode<LoginRequest>(c.request().body));
  if (!request) return;
  request->Normalize();

  if (Status in = auth_.Login(ctx, *request); !in) {
    // Refused credentials get a bare 401 and the detail goes only to the log; other login errors
    // are answered through respond::Error.
    if (in.error().SameAs(ErrUnauthorized())) {
      log::Errorf(ctx, "cannot login: {}", in.error());
      c.AbortWithStatus(401);
      return;
    }
    respond::Error(c, in.error());
    return;
  }

  // A missing header right after a successful login is unexpected, hence the warning level. The
  // session check meets the same state whenever nobody is logged in, and logs it as information.
  AnswerLoginState(c, log::Level::kWarning);
}

void UserEndpoints::handleIsLoggedIn(http::Ctx& c) { AnswerLoginState(c, log::Level::kInfo); }

void UserEndpoints::AnswerLoginState(http::Ctx& c, log::Level no_session_level) {
  const Context* ctx = &c.values();
  Result<backend::HeaderMap> headers = auth_.Get(ctx).Header();
  if (!headers) {
    log::Write(no_session_level, ctx, fmt::format("cannot get auth header: {}", headers.error()),
               std::source_location::current());
    respond::AuthError(c, headers.error());
    return;
  }
  Result<LoginResponse> answer = BuildLoginResponse(ctx, *headers);
  if (!answer) {
    respond::Error(c, answer.error());
    return;
  }
  c.JSON(200, answer->ToJson());
}

void UserEndpoints::handleLogout(http::Ctx& c) {
  const Context* ctx = &c.values();
  // A session that is not found counts as logged out, so repeating the request gives 204 again.
  // Any other failure returns before the key owner is cleared.
  if (Status out = auth_.Logout(ctx); !out && !IsNotFoundError(out.error())) {
    respond::Error(c, out.error());
    return;
  }
  keys_.SetOwner("");
  c.Status(204);
}

void UserEndpoints::handleKeyBackup(http::Ctx& c) {
  const Context* ctx = &c.values();
  Result<backend::HeaderMap> headers = auth_.Get(ctx).Header();
  if (!headers) {
    log::Warningf(ctx, "cannot get auth header: {}", headers.error());
    respond::AuthError(c, headers.error());
    return;
  }

  std::optional<KeyBackupRequest> request = respond::Bound(c, backend::Decode<KeyBackupRequest>(c.request().body));
  if (!request) return;
  Secret passphrase = std::move(request->passphrase);
  if (passphrase.empty()) {
    log::Error(ctx, "Passphrase is empty, can't protect keys.");
    c.AbortWithStatus(400);
    return;
  }

  // The backup runs within the request, so the HTTP answer waits for its outcome, including the
  // attempts governed by the backoff options.
  const KeyBackupOutcome outcome = KeyBackup(account_, keys_, backoff_options_).Run(ctx, *headers, passphrase);
  switch (outcome.answer) {
    case KeyBackupOutcome::Answer::kDone:
      c.Status(200);
      return;
    case KeyBackupOutcome::Answer::kNoKeys:
    case KeyBackupOutcome::Answer::kNotStored:
      c.AbortWithStatus(500);
      return;
    // These two outcomes dereference `outcome.error`, so KeyBackup must set it whenever it reports
    // either of them.
    case KeyBackupOutcome::Answer::kRefused:
    case KeyBackupOutcome::Answer::kNoSnapshot:
      respond::Error(c, *outcome.error);
      return;
  }
}

}  // namespace quork::session
