// The environment the service runs with (frame/env.h), built by start-up and
// handed down to the components: the system's clock, the data folder named by
// -datafolder in the application-data folder (platform/appdata.h), the backend
// defaults start-up read from the command line and the build, the process's
// default client, the error-report client (report.h) and the process's
// standard output.
//
// Thread-safety: as Env requires. SetDataFolder and SetBackend belong to
// start-up, before anything reads them.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "frame/env.h"
#include "platform/appdata.h"

namespace quork::app {

class ProcessEnv final : public Env {
 public:
  ProcessEnv();
  ~ProcessEnv() override;

  // The data folder's name in the application-data folder ("QuorkSteward"
  // until set); forgets the folders made for the name before.
  void SetDataFolder(std::string_view name);
  // Removes the data folder when this process made it and it is empty (a
  // start-up that ends before the folder is used).
  void RemoveDataFolderIfCreatedAndEmpty();
  // Also makes the default client anew, keeping the stall limit of `defaults`.
  void SetBackend(BackendDefaults defaults);

  Time Now() const override;
  std::filesystem::path DataFolder() const override;
  Result<std::filesystem::path> DataFile(std::string_view file_name) override;
  const BackendDefaults& Backend() const override;
  backend::DefaultClient& DefaultClient() const override;
  // The error-report client, made on first use; it has no destination until
  // log::InstrumentSentryLog installs one.
  std::shared_ptr<log::Reporter> ReportSink() const override;
  void WriteStandardOutput(std::string_view text) override;

 private:
  std::unique_ptr<platform::DataFolder> data_folder_;  // replaced only by start-up
  BackendDefaults backend_;
  std::unique_ptr<backend::DefaultClient> client_;  // replaced only by start-up
  mutable std::mutex mu_;
  mutable std::shared_ptr<log::Reporter> reporter_;  // guarded by mu_
};

}  // namespace quork::app
