// The process's environment: the facilities that components would otherwise
// reach through globals. Start-up builds the one the service runs with
// (app::ProcessEnv) and hands it down by reference; tests hand in their own
// (tests/support/fake_env.h: a settable clock, a temporary data folder, a
// captured standard output).
//
// Ownership: whoever builds an Env keeps it alive for as long as anything it
// was handed to runs. Thread-safety: every member may be called from any
// thread at any time (request threads and export tasks read the clock).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "frame/error.h"
#include "frame/time.h"

namespace quork {

namespace backend {
class DefaultClient;  // backend/default_client.h; the base only hands it on
}  // namespace backend

namespace log {
class Reporter;  // frame/log.h
}  // namespace log

// What the backend's clients take when they are given nothing of their own.
struct BackendDefaults {
  // The base URL of API clients built without a host (the -apiURL text as
  // written); empty until start-up has read the command line.
  std::string host;
  // How long a backend answer may send nothing before its call fails as
  // timed out ("... timed out").
  std::chrono::seconds stall_limit{30};
};

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // The wall clock, in the machine's local zone (as Time::Now).
  virtual Time Now() const = 0;

  // The service's data folder (not created).
  virtual std::filesystem::path DataFolder() const = 0;
  // Creates the data folder when it is missing and returns it joined with
  // `file_name` (the file is not created); platform::DataFolder::FilePath
  // tells the rules and the errors.
  virtual Result<std::filesystem::path> DataFile(std::string_view file_name) = 0;

  virtual const BackendDefaults& Backend() const = 0;
  // The transport and cancellation scope every backend call goes through by
  // default; a proxy change replaces them there.
  virtual backend::DefaultClient& DefaultClient() const = 0;

  // Where error reports go (the error-reporting client); null: nowhere.
  virtual std::shared_ptr<log::Reporter> ReportSink() const = 0;

  // Writes `text` to standard output with one call, so that the texts of
  // concurrent callers never interleave. Failures are ignored (standard
  // output may be closed).
  virtual void WriteStandardOutput(std::string_view text) = 0;
};

}  // namespace quork
