// The service as built, plus routes that only tests need: a handler that
// fails abruptly, one that answers, and one that tells how many secrets the
// process holds (Secret::HeldForTest). Linked with the same build settings
// as quork-steward; nothing else differs.
#include <signal.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "app/signal_watcher.h"
#include "app/startup.h"
#include "frame/secret.h"

int main(int argc, char** argv) {
  quork::app::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  quork::app::BuildValues build{std::string(quork::build::Version()), std::string(quork::build::Date()),
                                std::string(quork::build::ProductionApiHost()),
                                std::string(quork::build::ClientSecret()), std::string(quork::build::SentryDsn()),
                                quork::build::StallSeconds()};
  quork::app::TestHooks hooks;
  hooks.extra_routes = [](quork::http::RouteGroup& root) {
    root.POST("test/fault", [](quork::http::Ctx&) { throw std::logic_error("handler fault for the test"); });
    root.POST("test/ok", [](quork::http::Ctx& c) { c.JSON(200, nlohmann::json{{"ok", true}}); });
    root.GET("test/secrets", [](quork::http::Ctx& c) {
      c.JSON(200, nlohmann::json{{"held", quork::Secret::HeldForTest()}});
    });
  };
  return quork::app::Run(std::vector<std::string>(argv, argv + argc), build, hooks);
}
