// The UI channel's cost: signed, encrypted round trips of a small JSON answer
// through the real HTTP server and router on loopback, with 1 and 16
// concurrent clients, next to the same server and route without channel
// security (as with -encrypt=false), and, in the same run, the channel's
// crypto alone (HMAC check + box open of the request + box seal of the
// answer). Ends with its rows of the summary table (bench/summary.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "admin/ui_client.h"
#include "channel/hmac.h"
#include "channel/security_service.h"
#include "frame/log.h"
#include "server/router.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"
#include "summary.h"

namespace quork {
namespace {

constexpr std::string_view kAnswer =
    R"({"teamId":"tid:8d1f0c2e","name":"Bench team","members":3,"seats":{"used":3,"total":10}})";
constexpr std::string_view kRequest = R"({"teamId":"tid:8d1f0c2e"})";

// One service on a loopback port for the whole run; `encrypted` false: the
// same router and route without the channel's security, as -encrypt=false.
class Server {
 public:
  explicit Server(bool encrypted)
      : encrypted_(encrypted), secrets_(platform::Keyring(dir_.path())), service_(env_, secrets_) {
    if (!service_.Init()) std::abort();
    router_.SetRequestLog([](std::string_view) {});
    auto& session = router_.Group("/session");
    auto& root = router_.Group("/");
    if (encrypted_) channel::MountChannelSecurity(service_, session, root);
    root.POST("team/get", [](http::Ctx& c) { c.Data(200, "application/json; charset=utf-8", std::string(kAnswer)); });
    port_ = router_.BindToAnyPort("127.0.0.1").value();
    thread_ = std::thread([this] { (void)router_.ListenAfterBind(); });
    if (!encrypted_) return;
    uiclient::Options opts;
    opts.port = port_;
    opts.credentials_dir = dir_.path();
    uiclient::UiClient client(opts);
    if (!client.LoadServiceKey() || !client.Register()) std::abort();
    service_key_ = *client.service_key();
    ui_key_ = *client.ui_key();
  }
  ~Server() {
    router_.Stop();
    thread_.join();
  }

  uiclient::UiClient NewClient() const {
    uiclient::Options opts;
    opts.port = port_;
    opts.credentials_dir = dir_.path();
    opts.plain = !encrypted_;
    uiclient::UiClient client(opts);
    if (encrypted_) client.UseKeys(service_key_, ui_key_);
    return client;
  }

 private:
  bool encrypted_;
  testing::TempDir dir_;
  testing::FakeEnv env_;
  channel::SecretService secrets_;
  channel::Service service_;
  http::Router router_;
  int port_ = 0;
  std::thread thread_;
  channel::KeyBytes service_key_{};
  channel::BoxKey ui_key_;
};

Server& TheServer(bool encrypted) {
  // They live until exit; their threads must not outlive a static destructor.
  static Server* secured = new Server(true);
  static Server* plain = new Server(false);
  return encrypted ? *secured : *plain;
}

// Round trips of every thread of one run, for the summary.
struct RoundTrips {
  std::mutex mu;
  std::vector<double> micros;
  int64_t requests = 0;
  std::chrono::steady_clock::time_point first{std::chrono::steady_clock::time_point::max()};
  std::chrono::steady_clock::time_point last{};
  double PerSecond() const {
    double seconds = std::chrono::duration<double>(last - first).count();
    return seconds > 0 ? double(requests) / seconds : 0;
  }
};
RoundTrips secured16, plain16;

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  uiclient::UiClient client = TheServer(encrypted).NewClient();
  {
    // The server's listen backlog is small: clients that all connect in the
    // same instant lose SYNs (1 s retransmissions, refused reads). Open the
    // connections one after the other before the clock starts.
    static std::mutex connecting;
    std::lock_guard lock(connecting);
    if (!client.Do("POST", "/team/get", kRequest)) {
      state.SkipWithError("warm-up request failed");
      return;
    }
  }
  std::vector<double> micros;
  micros.reserve(1 << 16);
  int64_t failures = 0;
  const auto start_all = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto answer = client.Do("POST", "/team/get", kRequest);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (answer && (answer->status != 200 || answer->body != kAnswer)) {
      state.SkipWithError("unexpected answer");
      break;
    }
    // A connection that fails is counted and the next request goes on; the
    // figure belongs to the server's behaviour under concurrent connects.
    if (!answer) ++failures;
  }
  const auto stop = std::chrono::steady_clock::now();
  if (state.threads() == 16) {
    RoundTrips& all = encrypted ? secured16 : plain16;
    std::lock_guard lock(all.mu);
    all.micros.insert(all.micros.end(), micros.begin(), micros.end());
    all.requests += static_cast<int64_t>(micros.size());
    all.first = std::min(all.first, start_all);
    all.last = std::max(all.last, stop);
  }
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  // Per-thread percentiles, averaged over the threads.
  state.counters["p50_us"] = benchmark::Counter(Percentile(micros, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(Percentile(micros, 0.99), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ChannelRoundTrip)
    ->ArgName("encrypted")
    ->Arg(1)
    ->Arg(0)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->MinTime(2.0);

// What the service does per request and answer, without HTTP.
void ChannelCrypto(benchmark::State& state, bool precomputed) {
  auto service = channel::CreateKey().value();
  auto ui = channel::CreateKey().value();
  const Time now = Time::FromSystem(std::chrono::system_clock::now());
  channel::HeaderList headers = {{"Content-Type", "text/plain"}, {"User-Agent", "ui"}};
  for (auto& h : channel::SignatureHeaders("POST", "/team/get", {}, service.pk, now)) headers.push_back(h);
  const std::string body = channel::HexEncode(channel::Encrypt(kRequest, service.pk, ui.sk).value());
  const auto shared = channel::SharedKey::Derive(ui.pk, service.sk).value();
  log::SetLevel("fatal");
  for (auto _ : state) {
    if (!channel::HmacValidate(nullptr, "POST", "/team/get", headers, service.pk, now)) std::abort();
    auto sealed = channel::HexDecode(body).value();
    auto plain = precomputed ? channel::Decrypt(sealed, shared) : channel::Decrypt(sealed, ui.pk, service.sk);
    auto answer = precomputed ? channel::Encrypt(kAnswer, shared) : channel::Encrypt(kAnswer, ui.pk, service.sk);
    benchmark::DoNotOptimize(plain);
    benchmark::DoNotOptimize(channel::HexEncode(*answer));
  }
  log::SetLevel("warning");
}
void BM_ChannelCrypto_Precomputed(benchmark::State& state) { ChannelCrypto(state, true); }
void BM_ChannelCrypto_FreshX25519(benchmark::State& state) { ChannelCrypto(state, false); }
BENCHMARK(BM_ChannelCrypto_Precomputed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelCrypto_FreshX25519)->Unit(benchmark::kMicrosecond);

std::vector<bench::SummaryRow> SummaryRows() {
  const double secured = secured16.PerSecond(), plain = plain16.PerSecond();
  const double ratio = secured > 0 && plain > 0 ? secured / plain : -1;
  const double p99_ms = Percentile(secured16.micros, 0.99) / 1000.0;
  return {
      {"UI channel, 16 clients, round trips", fmt::format("{:.0f} req/s", secured),
       fmt::format("{:.0f} req/s -encrypt=false", plain), ratio, ">= 0.70", ratio >= 0.70},
      {"UI channel, 16 clients, p99", fmt::format("{:.2f} ms", p99_ms), "5 ms bound", secured > 0 ? p99_ms / 5.0 : -1.0,
       "< 1.00", secured > 0 && p99_ms < 5.0},
  };
}

}  // namespace
}  // namespace quork

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quork::bench::PublishSummary(quork::SummaryRows());
  return 0;
}
