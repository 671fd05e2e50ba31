// The archive export against the simulator's large-archive generator, with
// the machine's own limits measured in the same run:
//
//   Export/Messages      100 conversations x 200 chat messages, no attachments:
//                        messages exported per second (whole request, real
//                        processes), next to
//   Ceiling/SaltpackOpen chat bodies opened per second by one core, with the
//                        sender's shared secret cached as the export does;
//   Export/Attachment    one 1 GiB attachment: MiB/s written, next to
//   Ceiling/AesCbcHmac   raw AES-256-CBC decryption + HMAC-SHA-256 (OpenSSL), and
//   Ceiling/DiskWrite    raw writing of 1 GiB in 256 KiB blocks plus fdatasync.
//
// The service's peak resident memory (VmHWM) is reported after a 64 MiB and
// after the 1 GiB attachment: it must stay below 64 MiB and must not grow
// with the attachment's size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "admin/ui_client.h"
#include "crypto/bytes.h"
#include "crypto/protect.h"
#include "crypto/random.h"
#include "support/sim_harness.h"
#include "support/temp_dir.h"

namespace quork {
namespace {

namespace fs = std::filesystem;
constexpr double kMiB = 1024.0 * 1024.0;

// Peak resident memory of a process in KiB (VmHWM), 0 when unknown.
long PeakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// CPU seconds (user + system) a process has used so far, 0 when unknown.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// One simulator and one service, an organisation, a logged-in UI client.
class Setup {
 public:
  static Setup& Get() {
    static Setup* setup = new Setup();
    return *setup;
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Generates an archive for the exported member; returns false on failure.
  bool Generate(int conversations, int messages, int attachments, int64_t attachment_size) {
    env_.sim().ClearRequests();
    nlohmann::json made = env_.sim().GenerateArchive({{"team_id", team_},
                                                      {"user_id", member_},
                                                      {"conversations", conversations},
                                                      {"messages", messages},
                                                      {"attachments", attachments},
                                                      {"attachment_size", attachment_size}});
    return made.is_object();
  }
  // Removes the member's conversations made so far.
  void Forget() {
    nlohmann::json state = env_.sim().State();
    nlohmann::json groups = nlohmann::json::array();
    for (nlohmann::json g : state["groups"]) {
      g["participants"] = nlohmann::json::array();
      groups.push_back(g);
    }
    env_.sim().Seed({{"groups", groups}});
  }

  // Runs one export; returns its wall time in seconds, or a negative value.
  double Export(bool shares) {
    quork::testing::TempDir out;
    nlohmann::json body{{"userID", member_}, {"teamID", team_}, {"path", out.str()},
                        {"passphrase", passphrase_}, {"exportShares", shares}};
    auto start = std::chrono::steady_clock::now();
    Result<uiclient::Answer> answer = ui_->Do("POST", "/archive/export", body.dump());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!answer || answer->status != 204) {
      std::cerr << "export failed: " << (answer ? std::to_string(answer->status) : answer.error().text()) << "\n"
                << env_.ServiceStderr().substr(0, 4000) << "\n";
      return -1;
    }
    return seconds;
  }

  long ServicePeakKiB() { return env_.service_process() ? PeakRssKiB(env_.service_process()->pid()) : 0; }
  double ServiceCpu() { return env_.service_process() ? CpuSeconds(env_.service_process()->pid()) : 0; }
  double SimCpu() { return CpuSeconds(env_.sim_process().pid()); }

 private:
  Setup() : env_({.loglevel = "warning"}) {
    if (!env_.ok()) {
      error_ = env_.error();
      return;
    }
    nlohmann::json org = env_.sim().Organisation(
        {{"members", {{{"firstname", "Bench"}, {"lastname", "Member"}}, {{"firstname", "Peer"}, {"lastname", "Two"}}}}});
    if (!org.is_object()) {
      error_ = "no organisation";
      return;
    }
    team_ = org["team_id"];
    member_ = org["members"][0]["user_id"];
    passphrase_ = org["passphrase"];
    uiclient::Options opts;
    opts.port = env_.service_port();
    opts.credentials_dir = env_.credentials_dir();
    opts.timeout = std::chrono::seconds(1800);
    ui_ = std::make_unique<uiclient::UiClient>(opts);
    if (!ui_->LoadServiceKey() || !ui_->Register()) {
      error_ = "cannot register with the service";
      return;
    }
    Result<uiclient::Answer> login =
        ui_->Do("POST", "/login", nlohmann::json{{"Username", org["username"]}, {"Password", org["password"]}}.dump());
    if (!login || login->status != 200) {
      error_ = "login failed";
      return;
    }
    ok_ = true;
  }

  quork::testing::SimAndService env_;
  std::unique_ptr<uiclient::UiClient> ui_;
  std::string team_, member_, passphrase_;
  bool ok_ = false;
  std::string error_;
};

void ExportMessages(benchmark::State& state) {
  Setup& s = Setup::Get();
  if (!s.ok()) return state.SkipWithError(s.error().c_str());
  constexpr int kConversations = 100, kMessages = 200;
  s.Forget();
  if (!s.Generate(kConversations, kMessages, 0, 0)) return state.SkipWithError("cannot generate the archive");
  double service_cpu = s.ServiceCpu(), sim_cpu = s.SimCpu();
  for (auto _ : state) {
    double seconds = s.Export(false);
    if (seconds < 0) return state.SkipWithError("export failed");
    state.SetIterationTime(seconds);
  }
  state.counters["service_cpu_s"] = s.ServiceCpu() - service_cpu;
  state.counters["sim_cpu_s"] = s.SimCpu() - sim_cpu;
  state.counters["messages_per_s"] =
      benchmark::Counter(double(kConversations) * kMessages * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = double(s.ServicePeakKiB()) / 1024.0;
}

void ExportAttachment(benchmark::State& state) {
  Setup& s = Setup::Get();
  if (!s.ok()) return state.SkipWithError(s.error().c_str());
  const int64_t size = state.range(0);
  s.Forget();
  if (!s.Generate(1, 0, 1, size)) return state.SkipWithError("cannot generate the archive");
  double service_cpu = s.ServiceCpu(), sim_cpu = s.SimCpu();
  for (auto _ : state) {
    double seconds = s.Export(true);
    if (seconds < 0) return state.SkipWithError("export failed");
    state.SetIterationTime(seconds);
  }
  state.counters["service_cpu_s"] = s.ServiceCpu() - service_cpu;
  state.counters["sim_cpu_s"] = s.SimCpu() - sim_cpu;
  state.counters["MiB_per_s"] =
      benchmark::Counter(double(size) * double(state.iterations()) / kMiB, benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = double(s.ServicePeakKiB()) / 1024.0;
}

// Chat bodies opened per second on one core, the sender's secret cached.
void SaltpackOpen(benchmark::State& state) {
  Result<crypto::KeyPair> member = crypto::CreateMessagingEncryptionKey("uid:m");
  Result<crypto::KeyPair> sender = crypto::CreateMessagingEncryptionKey("uid:s");
  Result<crypto::RawSecretKey> from = crypto::SaltpackSecretKeyRaw(sender->private_key.key, "base64");
  Result<crypto::RawSecretKey> to = crypto::SaltpackSecretKeyRaw(member->private_key.key, "base64");
  Result<std::string> armor =
      crypto::EncryptArmor85(crypto::AsBytes("Archived message 17 of archive"), *from, std::span(&to->public_key, 1));
  Result<crypto::saltpack::Keyring> keyring = member->private_key.SaltpackKeyring();
  if (!armor || !keyring) return state.SkipWithError("cannot seal");
  crypto::saltpack::SharedSecretCache cache;
  for (auto _ : state) {
    Result<crypto::saltpack::Opened> opened = crypto::DecryptArmor85(*armor, *keyring, &cache);
    benchmark::DoNotOptimize(opened);
  }
  state.counters["opens_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// OpenSSL AES-256-CBC decryption and HMAC-SHA-256 over the same bytes, in 64 KiB pieces.
void AesCbcHmac(benchmark::State& state) {
  constexpr size_t kPiece = 64 * 1024;
  constexpr size_t kTotal = 256 * 1024 * 1024;
  crypto::Bytes key = *crypto::GetRandomBytes(64);
  std::string in(kPiece, 'c'), out(kPiece + 16, '\0');
  unsigned char iv[16] = {};
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(mctx, key.data() + 32, 32, params);
    for (size_t done = 0; done < kTotal; done += kPiece) {
      int n = 0;
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.data()), int(kPiece));
      EVP_MAC_update(mctx, reinterpret_cast<const unsigned char*>(in.data()), kPiece);
    }
    unsigned char tag[32];
    size_t tag_len = 0;
    EVP_MAC_final(mctx, tag, &tag_len, sizeof tag);
    benchmark::DoNotOptimize(tag);
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(ctx);
  }
  state.counters["MiB_per_s"] =
      benchmark::Counter(double(kTotal) * double(state.iterations()) / kMiB, benchmark::Counter::kIsRate);
}

// 1 GiB written in 256 KiB blocks, then fdatasync, in a temporary folder.
void DiskWrite(benchmark::State& state) {
  constexpr size_t kBlock = 256 * 1024;
  constexpr size_t kTotal = size_t{1} << 30;
  std::string block(kBlock, 'd');
  for (auto _ : state) {
    quork::testing::TempDir dir;
    fs::path file = dir.path() / "raw.bin";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return state.SkipWithError("cannot create the file");
    for (size_t done = 0; done < kTotal; done += kBlock) {
      if (::write(fd, block.data(), kBlock) != ssize_t(kBlock)) return state.SkipWithError("write failed");
    }
    ::fdatasync(fd);
    ::close(fd);
  }
  state.counters["MiB_per_s"] =
      benchmark::Counter(double(kTotal) * double(state.iterations()) / kMiB, benchmark::Counter::kIsRate);
}

BENCHMARK(ExportMessages)->Name("Export/Messages")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SaltpackOpen)->Name("Ceiling/SaltpackOpen")->UseRealTime();
BENCHMARK(ExportAttachment)
    ->Name("Export/Attachment")
    ->Arg(64 << 20)
    ->Arg(int64_t{1} << 30)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(AesCbcHmac)->Name("Ceiling/AesCbcHmac")->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DiskWrite)->Name("Ceiling/DiskWrite")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quork

BENCHMARK_MAIN();
