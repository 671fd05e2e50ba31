// MetadataApi: the account's metadata entries.
//
// Every operation sends the caller's header map (normally "Authorization"), returns the decoded
// result, the response and an error as described in client.h, and never fails on a status by itself.
// A MetadataApi is immutable once built and may be shared by all request threads; methods are virtual so
// that tests can put a fake in its place.
#pragma once

#include <string>
#include <utility>

#include "backend/client.h"
#include "backend/records.h"

namespace quork::backend {

class MetadataApi {
 public:
  explicit MetadataApi(Configuration config) : config_(std::move(config)) {}
  virtual ~MetadataApi() = default;
  MetadataApi(const MetadataApi&) = delete;
  MetadataApi& operator=(const MetadataApi&) = delete;

  const Configuration& configuration() const { return config_; }

  // GET /metadata/get/{key} (Bearer).
  virtual ApiResult<GetMetadataResponse> MetadataGetKeyGet(const HeaderMap& headers, const std::string& key) const;
  // POST /metadata/set; also sends X-Tavernix-No-Encryption: no_encryption (Bearer).
  virtual ApiResult<SetMetadataResponse> MetadataSetPost(const HeaderMap& headers,
                                                         const SetMetadataRequest& request,
                                                         const std::string& no_encryption) const;

 private:
  Configuration config_;
};

}  // namespace quork::backend
