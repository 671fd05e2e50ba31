// The backend settings filled once at start-up and shared by reference with
// every component that calls the backend. Never changed after start-up.
#pragma once

#include <string>

#include "backend/api_client.h"

namespace quork::app {

struct ServiceConfig {
  // host: the -apiURL text exactly as written; timeout 30 s (handed on,
  // applied by no call); no user agent; no retry options; the default host,
  // stall limit and default client of the environment's backend defaults.
  backend::ApiConfig api_config;
  std::string client_id;
  std::string client_secret;  // never printed or logged
};

}  // namespace quork::app
