// CustomerServiceApi: customer creation.
//
// Every operation sends the caller's header map (normally "Authorization"), returns the decoded
// result, the response and an error as described in client.h, and never fails on a status by itself.
// A CustomerServiceApi is immutable once built and may be shared by all request threads; methods are virtual so
// that tests can put a fake in its place.
#pragma once

#include <string>
#include <utility>

#include "backend/client.h"
#include "backend/records.h"

namespace quork::backend {

class CustomerServiceApi {
 public:
  explicit CustomerServiceApi(Configuration config) : config_(std::move(config)) {}
  virtual ~CustomerServiceApi() = default;
  CustomerServiceApi(const CustomerServiceApi&) = delete;
  CustomerServiceApi& operator=(const CustomerServiceApi&) = delete;

  const Configuration& configuration() const { return config_; }

  // POST /customer/create (Bearer).
  virtual ApiResult<CustomerCustomer> Create(const HeaderMap& headers,
                                             const CustomerCreateCustomerRequest& request) const;

 private:
  Configuration config_;
};

}  // namespace quork::backend
