// The token client over the backend's /auth operations.
#include <memory>
#include <string>
#include <utility>

#include "backend/auth_api.h"
#include "backend/basic_auth.h"
#include "session/service.h"

namespace quork::session {
namespace {

// Each call builds its own form and headers and keeps no state beyond the shared API object. Both
// token grants go through Request, which alone turns HTTP outcomes into errors; revocation has
// looser rules and bypasses it.
class BackendTokenClient final : public Client {
 public:
  explicit BackendTokenClient(std::shared_ptr<const backend::AuthApi> api) : api_(std::move(api)) {}

  Result<backend::AccessToken> GetAccessToken(const Context*, std::string_view username, std::string_view password,
                                              std::string_view client_id, std::string_view client_secret) override {
    backend::AuthTokenForm form;
    form.username = std::string(username);
    form.password = Secret::CopyOf(password);
    form.grant_type = "password";
    return Request(form, client_id, client_secret);
  }

  Result<backend::AccessToken> GetAccessTokenWithRefreshToken(const Context*, std::string_view refresh_token,
                                                              std::string_view client_id,
                                                              std::string_view client_secret) override {
    backend::AuthTokenForm form;
    form.refresh_token = Secret::CopyOf(refresh_token);
    form.grant_type = "refresh_token";
    return Request(form, client_id, client_secret);
  }

  // The call goes out with an empty header map, so the client's id and secret are not sent. A 500
  // answer still yields success; an error is returned only when no response came back.
  Status RevokeToken(const Context*, std::string_view token) override {
    backend::ApiResult<backend::Empty> answer = api_->AuthRevokePost({}, std::string(token));
    // Any status counts as done: the local logout has happened already and
    // the refresh token is forgotten either way.
    if (answer.error && !answer.response.received) return std::unexpected(*answer.error);
    return {};
  }

 private:
  // Checks run from the most basic failure upward, and their order decides which error the caller
  // sees.
  Result<backend::AccessToken> Request(const backend::AuthTokenForm& form, std::string_view client_id,
                                       std::string_view client_secret) {
    const backend::HeaderMap headers = BasicAuth({std::string(client_id), std::string(client_secret)});
    backend::ApiResult<backend::AccessToken> answer = api_->AuthTokenPost(headers, form);
    const int status = answer.response.status_code;
    // Without a response the status code means nothing, so this test must come before the status
    // tests. The fallback text covers a missing response that brought no error.
    if (!answer.response.received) {
      return std::unexpected(answer.error.value_or(Error("no response from the token endpoint")));
    }
    // A 401 gets its own error value so that callers can tell refused credentials from other
    // failures. Any other status outside 200 to 299, such as 302 or 503, becomes the general
    // "Login failed".
    if (status == 401) return std::unexpected(ErrUnauthorized());
    if (status < 200 || status > 299) return std::unexpected(Error("Login failed"));
    // Even a 2xx answer can carry an error, so the result is moved out only after this test.
    if (answer.error) return std::unexpected(*answer.error);
    return std::move(answer.result);
  }

  std::shared_ptr<const backend::AuthApi> api_;
};

}  // namespace

std::shared_ptr<Client> NewBackendTokenClient(std::shared_ptr<const backend::AuthApi> api) {
  return std::make_shared<BackendTokenClient>(std::move(api));
}

std::shared_ptr<Client> NewBackendTokenClient(std::string api_base_url, backend::DefaultClient* default_client) {
  backend::Configuration config;
  config.base_path = std::move(api_base_url);
  config.default_client = default_client;
  return NewBackendTokenClient(std::make_shared<const backend::AuthApi>(std::move(config)));
}

}  // namespace quork::session
