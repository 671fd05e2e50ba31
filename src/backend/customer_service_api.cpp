/*
 * Posts the customer creation request as JSON to a fixed path, using the stored configuration and
 * the caller's headers.
 */
#include "backend/customer_service_api.h"

namespace quork::backend {

ApiResult<CustomerCustomer> CustomerServiceApi::Create(const HeaderMap& headers,
                                                       const CustomerCreateCustomerRequest& request) const {
  return client_internal::PostJson<CustomerCustomer>(config_, headers, "/customer/create", request);
}

}  // namespace quork::backend
