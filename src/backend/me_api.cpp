/*
 * Sends the logged-in user's account calls through the shared client_internal helpers, passing the
 * stored configuration and the caller's headers unchanged.
 */
#include "backend/me_api.h"

namespace quork::backend {

ApiResult<User> MeApi::MeGetDetailsGet(const HeaderMap& headers) const {
  return client_internal::Get<User>(config_, headers, "/me/getDetails");
}

ApiResult<Empty> MeApi::MeAddKeysPost(const HeaderMap& headers, const AddKeysRequest& request) const {
  return client_internal::PostJson<Empty>(config_, headers, "/me/addKeys", request);
}

}  // namespace quork::backend
