/*
 * Turns a session snapshot into the backend header map or the bare token; both go through Valid(),
 * so they fail alike.
 */
#include "session/auth.h"

namespace quork::session {

Result<const backend::AccessToken*> Session::Valid() const {
  // A held error takes precedence over "invalid session".
  if (error_) return std::unexpected(*error_);
  if (!token_ || !token_->access_token) return std::unexpected(Error("invalid session"));
  // Points into token_, so use it only while this session lives.
  return &*token_->access_token;
}

Result<backend::HeaderMap> Session::Header() const {
  Result<const backend::AccessToken*> answer = Valid();
  if (!answer) return std::unexpected(answer.error());
  return backend::HeaderMap{{"Authorization", "Bearer " + (*answer)->access_token}};
}

Result<std::string> Session::Token() const {
  Result<const backend::AccessToken*> answer = Valid();
  if (!answer) return std::unexpected(answer.error());
  return (*answer)->access_token;
}

}  // namespace quork::session
