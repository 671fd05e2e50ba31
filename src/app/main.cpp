#include <string>
#include <vector>

#include "app/build_settings.h"
#include "app/signal_watcher.h"
#include "app/startup.h"
#include "frame/system.h"

int main(int argc, char** argv) {
  // Before any thread exists: stop signals go to the watcher only, and a
  // client that hangs up must not end the service.
  quork::app::BlockStopSignals();
  quork::app::BuildValues build{std::string(quork::build::Version()), std::string(quork::build::Date()),
                                std::string(quork::build::ProductionApiHost()),
                                std::string(quork::build::ClientSecret()), std::string(quork::build::SentryDsn()),
                                quork::build::StallSeconds()};
  return quork::app::Run(quork::sys::CommandLine(argc, argv), build);
}
