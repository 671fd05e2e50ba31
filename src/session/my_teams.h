// The logged-in user's teams, as the login answer needs them. The teams
// service provides the same operation; this interface lets the login
// endpoints depend on it without depending on the teams component.
#pragma once

#include "backend/records.h"
#include "frame/context.h"
#include "frame/error.h"

namespace quork::session {

class MyTeamsProvider {
 public:
  virtual ~MyTeamsProvider() = default;
  // POST /teams/myTeams with the current session's header. A session error
  // is returned unchanged; a transport error fails with "cannot call
  // backend: <error>"; a status other than 200 with "api returned wrong
  // status code: <status>". Thread-safe.
  virtual Result<backend::TeamsMyTeamsResponse> GetMyTeams(const Context* ctx) = 0;
};

}  // namespace quork::session
