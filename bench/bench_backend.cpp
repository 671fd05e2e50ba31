// Backend calls to a loopback server: small JSON calls through the generated client with the pooled
// transport, next to the same calls with a fresh connection per call, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "backend/loopback_server_for_test.h"
#include "backend/teams_service_api.h"

namespace quork::backend {
namespace {

constexpr int kCalls = 1000;

void Serve(testing::LoopbackServer& server) {
  // The test server closes a connection after 5 requests by default; a backend keeps it open.
  server.server().set_keep_alive_max_count(1000000);
  server.server().Post("/teams/getLicenseInfo", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"free_seats":3,"team_id":"tid:bench","total_seats":10})", "application/json");
  });
}

// Runs `calls` calls; a fresh transport before each call when `fresh`. Returns calls per second.
double CallsPerSecond(const std::string& url, int calls, bool fresh) {
  DefaultClient client;
  Configuration config;
  config.base_path = url;
  config.default_client = &client;
  TeamsServiceApi api(config);
  const HeaderMap headers = {{"Authorization", "Bearer bench-token"}};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (fresh) client.Replace(Transport::Direct());
    ApiResult<TeamsLicenseInfo> r = api.GetLicenseInfo(headers, TeamsId{"tid:bench"});
    if (!r.ok() || r.result.total_seats != 10) return 0;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return calls / elapsed.count();
}

// Both figures and their ratio from one run.
void BM_BackendCalls_PooledVsFresh(benchmark::State& state) {
  testing::LoopbackServer server;
  Serve(server);
  CallsPerSecond(server.url(), 50, false);  // warm up the server's threads
  double pooled = 0;
  double fresh = 0;
  for (auto _ : state) {
    pooled = CallsPerSecond(server.url(), kCalls, false);
    fresh = CallsPerSecond(server.url(), kCalls, true);
  }
  state.counters["pooled_calls_per_s"] = pooled;
  state.counters["fresh_calls_per_s"] = fresh;
  state.counters["pooled_over_fresh"] = fresh > 0 ? pooled / fresh : 0;
  if (pooled == 0 || fresh == 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_BackendCalls_PooledVsFresh)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One call per iteration, for the per-call latency.
void BM_BackendCall(benchmark::State& state) {
  const bool fresh = state.range(0) != 0;
  testing::LoopbackServer server;
  Serve(server);
  DefaultClient client;
  Configuration config;
  config.base_path = server.url();
  config.default_client = &client;
  TeamsServiceApi api(config);
  const HeaderMap headers = {{"Authorization", "Bearer bench-token"}};
  for (auto _ : state) {
    if (fresh) client.Replace(Transport::Direct());
    ApiResult<TeamsLicenseInfo> r = api.GetLicenseInfo(headers, TeamsId{"tid:bench"});
    if (!r.ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(fresh ? "fresh connection per call" : "pooled");
}
BENCHMARK(BM_BackendCall)->Arg(0)->Arg(1)->Iterations(kCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quork::backend

BENCHMARK_MAIN();
