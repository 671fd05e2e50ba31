// RegisterApi: account registration.
//
// Every operation sends the caller's header map (normally "Authorization"), returns the decoded
// result, the response and an error as described in client.h, and never fails on a status by itself.
// A RegisterApi is immutable once built and may be shared by all request threads; methods are virtual so
// that tests can put a fake in its place.
#pragma once

#include <string>
#include <utility>

#include "backend/client.h"
#include "backend/records.h"

namespace quork::backend {

class RegisterApi {
 public:
  explicit RegisterApi(Configuration config) : config_(std::move(config)) {}
  virtual ~RegisterApi() = default;
  RegisterApi(const RegisterApi&) = delete;
  RegisterApi& operator=(const RegisterApi&) = delete;

  const Configuration& configuration() const { return config_; }

  // POST /register/register (Basic).
  virtual ApiResult<RegisterUserResponse> RegisterRegisterPost(const HeaderMap& headers,
                                                               const RegisterUserRequest& request) const;
  // POST /register/sendpin (Basic).
  virtual ApiResult<Empty> RegisterSendpinPost(const HeaderMap& headers,
                                               const RegisterSendPinRequest& request) const;
  // GET /register/status/{registerRequestID} (Basic).
  virtual ApiResult<RegisterStatusResponse> RegisterStatusRegisterRequestIDGet(
      const HeaderMap& headers, const std::string& register_request_id) const;

 private:
  Configuration config_;
};

}  // namespace quork::backend
