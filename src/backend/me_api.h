// MeApi: the account of the logged-in user.
//
// Every operation sends the caller's header map (normally "Authorization"), returns the decoded
// result, the response and an error as described in client.h, and never fails on a status by itself.
// A MeApi is immutable once built and may be shared by all request threads; methods are virtual so
// that tests can put a fake in its place.
#pragma once

#include <string>
#include <utility>

#include "backend/client.h"
#include "backend/records.h"

namespace quork::backend {

class MeApi {
 public:
  explicit MeApi(Configuration config) : config_(std::move(config)) {}
  virtual ~MeApi() = default;
  MeApi(const MeApi&) = delete;
  MeApi& operator=(const MeApi&) = delete;

  const Configuration& configuration() const { return config_; }

  // GET /me/getDetails (Bearer).
  virtual ApiResult<User> MeGetDetailsGet(const HeaderMap& headers) const;
  // POST /me/addKeys (Bearer).
  virtual ApiResult<Empty> MeAddKeysPost(const HeaderMap& headers, const AddKeysRequest& request) const;

 private:
  Configuration config_;
};

}  // namespace quork::backend
