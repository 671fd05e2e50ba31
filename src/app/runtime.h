// What start-up builds and keeps for the life of the process. Created once,
// never destroyed (the process ends by exit), shared by the start-up steps
// and the wiring of the components.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "app/process_env.h"
#include "app/service_config.h"
#include "app/startup.h"
#include "frame/context.h"
#include "server/router.h"
#include "platform/lockfile.h"
#include "session/service.h"

namespace quork::config {
class Service;
}  // namespace quork::config

namespace quork::app {

struct Runtime {
  ProcessEnv env;  // handed to every component that needs the environment
  BuildValues build;
  Flags flags;
  Switches switches;
  URL api_url;
  Context root;  // build_date, build_version, client_id, host
  std::optional<platform::LockFile> lock;
  ServiceConfig service_config;
  std::shared_ptr<session::Service> auth;
  http::Router router;
  http::RouteGroup* session_group = nullptr;  // "/session"
  http::RouteGroup* root_group = nullptr;     // "/"
  config::Service* configuration = nullptr;   // made by step 16, read by step 17
  // Components created by the wiring; they live as long as the process.
  std::vector<std::shared_ptr<void>> components;

  template <typename T>
  T& Keep(std::shared_ptr<T> component) {
    components.push_back(component);
    return *component;
  }
};

// Steps 15 to 18, in wiring.cpp: each creates its components and mounts
// their routes, in the order of the route table.
void MountChannelSecurity(Runtime& rt);    // 15
void MountConfiguration(Runtime& rt);      // 16
void StartErrorReporting(Runtime& rt);     // 17
void MountComponents(Runtime& rt);         // 18

// Steps 13 to 18 in their order: the authentication service, the router and
// every route, as the process serves them. Run calls it; an in-process driver
// (the UI request fuzz target) calls it on a Runtime with build, flags,
// switches and root context set, and serves requests with Router::Serve.
void MountRoutes(Runtime& rt);

}  // namespace quork::app
