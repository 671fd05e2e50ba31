/*
 * Sends the account registration calls by passing the stored configuration, the caller's headers
 * and the route to the shared client helpers, which decode the answer into the return type.
 */
#include "backend/register_api.h"

namespace quork::backend {

ApiResult<RegisterUserResponse> RegisterApi::RegisterRegisterPost(const HeaderMap& headers,
                                                                  const RegisterUserRequest& request) const {
  return client_internal::PostJson<RegisterUserResponse>(config_, headers, "/register/register", request);
}

ApiResult<Empty> RegisterApi::RegisterSendpinPost(const HeaderMap& headers,
                                                  const RegisterSendPinRequest& request) const {
  return client_internal::PostJson<Empty>(config_, headers, "/register/sendpin", request);
}

ApiResult<RegisterStatusResponse> RegisterApi::RegisterStatusRegisterRequestIDGet(
    const HeaderMap& headers, const std::string& register_request_id) const {
  // The id becomes part of the path, so it is escaped first; a raw "/" or "?" in it would
  // otherwise change the route or start a query.
  return client_internal::Get<RegisterStatusResponse>(config_, headers,
                                                      "/register/status/" + PathEscape(register_request_id));
}

}  // namespace quork::backend
