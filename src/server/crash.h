// The crash endpoint, POST /crash on the "/" group: ends the process at once
// with exit code 1 when enabled (no answer is sent; the lock file stays), so
// the UI's developers can test how the UI copes with a lost service. Off on
// the production backend.
#pragma once

#include <functional>

#include "server/router.h"

namespace quork::crash {

class Endpoint final : public http::EndpointExporter {
 public:
  // `exit` ends the process with the given code (std::_Exit by default;
  // tests hand in their own).
  explicit Endpoint(bool enabled, std::function<void(int)> exit = {});

  // Mounts POST crash on `group`.
  void ExportEndpoints(http::RouteGroup& group) override;

 private:
  // Enabled: ends the process with exit code 1. Otherwise logs at info level
  // "Crash service is not enabled" and answers 200 with no body.
  void handleCrash(http::Ctx& c);

  bool enabled_;
  std::function<void(int)> exit_;
};

}  // namespace quork::crash
