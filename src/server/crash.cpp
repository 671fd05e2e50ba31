/*
 * Mounts a route whose handler either calls the exit function or logs and answers; the handler
 * keeps this, so the Endpoint must outlive the requests it serves.
 */
#include "server/crash.h"

#include <cstdio>
#include <cstdlib>

#include "frame/log.h"

namespace quork::crash {

Endpoint::Endpoint(bool enabled, std::function<void(int)> exit) : enabled_(enabled), exit_(std::move(exit)) {
  if (!exit_) {
    exit_ = [](int code) {
      // At once: no destructors, no answer, the lock file stays.
      std::fflush(stdout);
      std::_Exit(code);
    };
  }
}

void Endpoint::ExportEndpoints(http::RouteGroup& group) {
  group.POST("crash", [this](http::Ctx& c) { handleCrash(c); });
}

void Endpoint::handleCrash(http::Ctx& c) {
  if (enabled_) {
    exit_(1);
    // Reached only if the given exit function returns; it keeps the disabled branch from running
    // too.
    return;
  }
  log::Info(&c.values(), "Crash service is not enabled");
  c.Status(200);
}

}  // namespace quork::crash
