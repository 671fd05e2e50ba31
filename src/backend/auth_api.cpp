/*
 * Sends the token and revocation requests as form-encoded POSTs through a RequestSender built from
 * config_ for each call, then has Finish turn the raw reply into the typed result. The configured
 * retry options apply, so one call may send its POST more than once after transport failures.
 */
#include "backend/auth_api.h"

namespace quork::backend {

ApiResult<AccessToken> AuthApi::AuthTokenPost(const HeaderMap& headers, const AuthTokenForm& form) const {
  // The order of the pairs is free, since EncodeForm sorts by key: assertion goes out first and
  // username last.
  return client_internal::Finish<AccessToken>(
      RequestSender(config_).Send(headers, {"POST", "/auth/token", RequestSender::BodyKind::kForm,
                                            EncodeForm({{"username", form.username},
                                                        {"password", form.password},
                                                        {"refresh_token", form.refresh_token},
                                                        {"assertion", form.assertion},
                                                        {"assertion_type", form.assertion_type},
                                                        {"grant_type", form.grant_type}})}));
}

ApiResult<Empty> AuthApi::AuthRevokePost(const HeaderMap& headers, const std::string& token) const {
  return client_internal::Finish<Empty>(RequestSender(config_).Send(
      headers, {"POST", "/auth/revoke", RequestSender::BodyKind::kForm, EncodeForm({{"token", token}})}));
}

}  // namespace quork::backend
