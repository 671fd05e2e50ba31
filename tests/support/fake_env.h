// The environment of a test (frame/env.h): a clock the test sets, a data
// folder in a temporary folder of its own (removed with the FakeEnv), the
// standard output captured in memory, backend defaults the test chooses, a
// default client of its own, and no report sink unless one is set.
//
// Thread-safety: as Env requires; the setters may be called while the code
// under test reads the clock from other threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "frame/env.h"
#include "support/temp_dir.h"

namespace quork::testing {

class FakeEnv final : public Env {
 public:
  // The clock follows the system's until SetNow or SetClock; the data folder
  // is "<temporary folder>/QuorkSteward", not yet created.
  FakeEnv();
  ~FakeEnv() override;

  // The clock stands at `now` until set again (Advance moves it).
  void SetNow(Time now);
  void Advance(std::chrono::nanoseconds by);
  // Every Now() asks `clock` (for a clock that moves on each reading).
  void SetClock(std::function<Time()> clock);

  void SetBackend(BackendDefaults defaults);
  void SetReportSink(std::shared_ptr<log::Reporter> sink);

  // Everything written to standard output so far.
  std::string Stdout() const;

  Time Now() const override;
  std::filesystem::path DataFolder() const override;
  Result<std::filesystem::path> DataFile(std::string_view file_name) override;
  const BackendDefaults& Backend() const override;
  // Made on first use, with the stall limit of the backend defaults.
  backend::DefaultClient& DefaultClient() const override;
  std::shared_ptr<log::Reporter> ReportSink() const override;
  void WriteStandardOutput(std::string_view text) override;

 private:
  TempDir dir_;
  mutable std::mutex mu_;
  std::function<Time()> clock_;              // guarded by mu_; empty: the system's
  BackendDefaults backend_;                  // set before the code under test runs
  mutable std::unique_ptr<backend::DefaultClient> client_;  // guarded by mu_; made on first use
  std::shared_ptr<log::Reporter> sink_;      // guarded by mu_
  std::string stdout_;                       // guarded by mu_
};

}  // namespace quork::testing
