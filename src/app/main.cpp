#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/build_settings.h"
#include "app/signal_watcher.h"
#include "app/startup.h"
#include "frame/system.h"

int main(int argc, char** argv) {
  // Before any thread exists: stop signals go to the watcher only, and a
  // client that hangs up must not end the service.
  quork::app::BlockStopSignals();
  // --version alone: the build's revision and date (the flags' usage listing
  // stays as it is).
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-version")) {
    std::printf("quork-steward %.*s (built %.*s)\n", static_cast<int>(quork::build::Version().size()),
                quork::build::Version().data(), static_cast<int>(quork::build::Date().size()),
                quork::build::Date().data());
    return 0;
  }
  quork::app::BuildValues build{std::string(quork::build::Version()), std::string(quork::build::Date()),
                                std::string(quork::build::ProductionApiHost()),
                                std::string(quork::build::ClientSecret()), std::string(quork::build::SentryDsn()),
                                quork::build::StallSeconds()};
  return quork::app::Run(quork::sys::CommandLine(argc, argv), build);
}
