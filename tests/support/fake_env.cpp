/*
 * Holds the clock as one function object, so a fixed time, an advanced time and a caller's own
 * clock share one member. One mutex guards the clock, the report sink, the captured output and the
 * client made on demand. The backend defaults lie outside the setter's locking, so they must be in
 * place before other threads read them and before the first DefaultClient call, which takes its
 * stall limit from them.
 */
#include "support/fake_env.h"

#include <system_error>

#include <fmt/format.h>

#include "backend/default_client.h"
#include "frame/log.h"
#include "frame/path.h"

namespace quork::testing {

FakeEnv::FakeEnv() = default;
FakeEnv::~FakeEnv() = default;

void FakeEnv::SetNow(Time now) {
  std::lock_guard lock(mu_);
  clock_ = [now] { return now; };
}

void FakeEnv::Advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  // Reads the clock once and freezes the sum, so even a running clock stands still afterwards. The
  // clock is called with mu_ held and must not call back into this object.
  const Time now = (clock_ ? clock_() : Time::Now()).Add(by);
  clock_ = [now] { return now; };
}

void FakeEnv::SetClock(std::function<Time()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void FakeEnv::SetBackend(BackendDefaults defaults) { backend_ = std::move(defaults); }

void FakeEnv::SetReportSink(std::shared_ptr<log::Reporter> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

std::string FakeEnv::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

Time FakeEnv::Now() const {
  // Copied so that the clock runs without mu_ held; several threads may therefore be inside it at
  // once.
  std::function<Time()> clock;
  {
    std::lock_guard lock(mu_);
    clock = clock_;
  }
  return clock ? clock() : Time::Now();
}

std::filesystem::path FakeEnv::DataFolder() const { return dir_.path() / "QuorkSteward"; }

Result<std::filesystem::path> FakeEnv::DataFile(std::string_view file_name) {
  std::error_code ec;
  std::filesystem::create_directories(DataFolder(), ec);
  if (ec) return std::unexpected(Error(fmt::format("mkdir {}: {}", PathText(DataFolder()), ec.message())));
  return DataFolder() / Utf8Path(file_name);
}

const BackendDefaults& FakeEnv::Backend() const { return backend_; }

backend::DefaultClient& FakeEnv::DefaultClient() const {
  std::lock_guard lock(mu_);
  if (!client_) client_ = std::make_unique<backend::DefaultClient>(backend_.stall_limit);
  return *client_;
}

std::shared_ptr<log::Reporter> FakeEnv::ReportSink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

void FakeEnv::WriteStandardOutput(std::string_view text) {
  std::lock_guard lock(mu_);
  stdout_.append(text);
}

}  // namespace quork::testing
