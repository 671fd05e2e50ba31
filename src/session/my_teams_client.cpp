/*
 * Fetches the logged-in user's teams: GetMyTeams takes the header from the current session, gets
 * the shared client from Client() and turns each kind of failure into an error.
 */
#include "session/my_teams_client.h"

#include <utility>

namespace quork::session {

MyTeamsClient::MyTeamsClient(Auth& auth, std::string api_base_url)
    : auth_(auth), api_base_url_(std::move(api_base_url)) {}

void MyTeamsClient::SetClient(std::shared_ptr<const backend::TeamsServiceApi> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

// The returned shared_ptr keeps the client alive after the lock is released, so the backend call
// runs unlocked even if SetClient swaps it.
std::shared_ptr<const backend::TeamsServiceApi> MyTeamsClient::Client() {
  std::lock_guard lock(mu_);
  if (!client_) {
    backend::Configuration config;
    config.base_path = api_base_url_;
    client_ = std::make_shared<const backend::TeamsServiceApi>(std::move(config));
  }
  return client_;
}

Result<backend::TeamsMyTeamsResponse> MyTeamsClient::GetMyTeams(const Context* ctx) {
  Result<HeaderMap> headers = auth_.Get(ctx).Header();
  if (!headers) return std::unexpected(headers.error());
  backend::ApiResult<backend::TeamsMyTeamsResponse> answer = Client()->MyTeams(*headers, {});
  // Checked before the status, which counts only once the call itself succeeded.
  if (answer.error) return std::unexpected(answer.error->Wrap("cannot call backend"));
  if (answer.response.status_code != 200) {
    return Errorf("api returned wrong status code: {}", answer.response.status_code);
  }
  return std::move(answer.result);
}

}  // namespace quork::session
