// GetMyTeams over the backend's POST /teams/myTeams with the current
// session, for the login answer.
//
// Thread-safety: shared by all request threads; the backend client is built
// on first use (or set before) and immutable afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "backend/teams_service_api.h"
#include "session/auth.h"
#include "session/my_teams.h"

namespace quork::session {

class MyTeamsClient final : public MyTeamsProvider {
 public:
  // `auth` must outlive this object.
  MyTeamsClient(Auth& auth, std::string api_base_url);

  // Replaces the backend client; meant for before first use.
  void SetClient(std::shared_ptr<const backend::TeamsServiceApi> client);

  Result<backend::TeamsMyTeamsResponse> GetMyTeams(const Context* ctx) override;

 private:
  std::shared_ptr<const backend::TeamsServiceApi> Client();

  Auth& auth_;
  const std::string api_base_url_;
  std::mutex mu_;
  std::shared_ptr<const backend::TeamsServiceApi> client_;  // guarded by mu_
};

}  // namespace quork::session
