/*
 * Turns the metadata calls into backend requests through the client_internal helpers.
 */
#include "backend/metadata_api.h"

namespace quork::backend {

ApiResult<GetMetadataResponse> MetadataApi::MetadataGetKeyGet(const HeaderMap& headers,
                                                              const std::string& key) const {
  // The key is escaped because a slash or question mark in it would otherwise change the request
  // target.
  return client_internal::Get<GetMetadataResponse>(config_, headers, "/metadata/get/" + PathEscape(key));
}

ApiResult<SetMetadataResponse> MetadataApi::MetadataSetPost(const HeaderMap& headers,
                                                            const SetMetadataRequest& request,
                                                            const std::string& no_encryption) const {
  // The flag goes into a copy, as headers is const.
  HeaderMap with_flag = headers;
  with_flag["X-Tavernix-No-Encryption"] = no_encryption;
  return client_internal::PostJson<SetMetadataResponse>(config_, with_flag, "/metadata/set", request);
}

}  // namespace quork::backend
