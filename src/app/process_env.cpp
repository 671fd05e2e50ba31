/*
 * Forwards the service's environment calls to the data folder, clock, default client and standard
 * output it wraps. Start-up replaces the folder and the client through the setters, without a
 * lock, so those calls must come before other threads read them.
 */
#include "app/process_env.h"

#include "app/report.h"
#include "backend/default_client.h"
#include "frame/system.h"

namespace quork::app {

// The client reads `backend_`, which must therefore stay declared before `client_`.
ProcessEnv::ProcessEnv()
    : data_folder_(std::make_unique<platform::DataFolder>()),
      client_(std::make_unique<backend::DefaultClient>(backend_.stall_limit)) {}
ProcessEnv::~ProcessEnv() = default;

void ProcessEnv::SetDataFolder(std::string_view name) {
  data_folder_ = std::make_unique<platform::DataFolder>(std::string(name));
}

void ProcessEnv::RemoveDataFolderIfCreatedAndEmpty() { data_folder_->RemoveIfCreatedAndEmpty(); }

// References obtained earlier from DefaultClient() dangle after this.
void ProcessEnv::SetBackend(BackendDefaults defaults) {
  backend_ = std::move(defaults);
  client_ = std::make_unique<backend::DefaultClient>(backend_.stall_limit);
}

Time ProcessEnv::Now() const { return Time::Now(); }

std::filesystem::path ProcessEnv::DataFolder() const { return data_folder_->Path(); }

Result<std::filesystem::path> ProcessEnv::DataFile(std::string_view file_name) {
  return data_folder_->FilePath(file_name);
}

const BackendDefaults& ProcessEnv::Backend() const { return backend_; }

backend::DefaultClient& ProcessEnv::DefaultClient() const { return *client_; }

// The lock makes concurrent first callers share one reporter.
std::shared_ptr<log::Reporter> ProcessEnv::ReportSink() const {
  std::lock_guard lock(mu_);
  if (!reporter_) reporter_ = std::make_shared<report::SentryReporter>();
  return reporter_;
}

void ProcessEnv::WriteStandardOutput(std::string_view text) { sys::WriteStandardOutput(text); }

}  // namespace quork::app
