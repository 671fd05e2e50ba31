// The archive export against the simulator's large-archive generator, each
// work next to the machine's own limit measured in the same run:
//
//   Export/Messages           100 conversations x 200 chat messages, no
//                             attachments (whole request, real processes), next to
//   Ceiling/SaltpackOpen      the same kind of chat bodies opened by two threads,
//                             the senders' shared secrets cached as the export does;
//   Export/SmallConversations 10,000 conversations of 5 messages, next to
//   Ceiling/PlainFolders      a plain loop creating the same folders and files;
//   Export/Attachment         one attachment of 64 MiB and one of 1 GiB, served
//                             by the simulator from memory (already encrypted),
//                             next to
//   Ceiling/Decrypt           AES-256-CBC decryption + HMAC-SHA-256 of the same
//                             bytes (OpenSSL, one thread, wall and CPU time), and
//   Ceiling/Write             writing the same bytes to a new file in 512 KiB
//                             blocks (as the export does: no sync at the end);
//   Ceiling/Sha256            SHA-256 of the same bytes (OpenSSL, one thread),
//                             which the export adds for SHA256SUMS: the table
//                             shows the attachment against decryption alone
//                             and against decryption + SHA-256.
//
// The service's CPU time and its peak resident memory (VmHWM, reset before
// each attachment) are read from /proc. The program ends with its rows of the
// summary table (bench/summary.h).
//
// To profile the service, run it under a tool named in
// QUORK_BENCH_SERVICE_WRAPPER, for instance
//   QUORK_BENCH_SERVICE_WRAPPER="/usr/bin/valgrind --tool=callgrind
//     --callgrind-out-file=/tmp/cg.%p --dump-after=*handleArchiveExport*"
//   build/bench/bench_export --benchmark_filter=Export/Messages
// (one profile file per export request).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/ui_client.h"
#include "crypto/bytes.h"
#include "crypto/protect.h"
#include "crypto/random.h"
#include "support/sim_harness.h"
#include "support/temp_dir.h"
#include "summary.h"

namespace quork {
namespace {

namespace fs = std::filesystem;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr size_t kWriteBlock = 512 * 1024;

// Figures of this run, read by the summary at the end (0: not measured).
struct Figures {
  double messages = 0, messages_seconds = 0, messages_cpu = 0;  // the service's CPU seconds
  double opens_per_s = 0, open_cpu = 0;                          // CPU seconds per open
  double small_seconds = 0, plain_folders_seconds = 0;
  double attachment_seconds = 0, attachment_cpu = 0;  // the 1 GiB attachment
  double peak_64m = 0, peak_1g = 0;                   // MiB
  double decrypt_seconds = 0, decrypt_cpu = 0;        // 1 GiB
  double write_seconds = 0;                           // 1 GiB
  double sha_seconds = 0, sha_cpu = 0;                // 1 GiB
};
Figures figures;

// Peak resident memory of a process in KiB (VmHWM), 0 when unknown.
long PeakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Sets a process's peak resident memory back to its current size.
void ResetPeakRss(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// CPU seconds a process has used so far in user mode (field 14 of
// /proc/<pid>/stat) or in the kernel (15); 0 when unknown.
double CpuSecondsField(pid_t pid, int wanted) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= wanted && fields >> field; ++i) {
    if (i == wanted) return std::stod(field) / double(sysconf(_SC_CLK_TCK));
  }
  return 0;
}
double SystemCpuSeconds(pid_t pid) { return CpuSecondsField(pid, 15); }
// CPU seconds (user + system) a process has used so far, 0 when unknown.
double CpuSeconds(pid_t pid) { return CpuSecondsField(pid, 14) + SystemCpuSeconds(pid); }

double ClockSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double ThreadCpuSeconds() { return ClockSeconds(CLOCK_THREAD_CPUTIME_ID); }
double ProcessCpuSeconds() { return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// QUORK_BENCH_SERVICE_WRAPPER, split at spaces: a program that runs the service
// (a profiler, say: "valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.%p").
std::vector<std::string> WrapperFromEnvironment() {
  std::vector<std::string> words;
  const char* text = std::getenv("QUORK_BENCH_SERVICE_WRAPPER");
  std::istringstream in(text != nullptr ? text : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// One simulator and one service, an organisation, a logged-in UI client.
class Setup {
 public:
  static Setup& Get() {
    if (!instance()) instance().reset(new Setup());
    return *instance();
  }
  // Stops the simulator and the service, so that no process outlives the program.
  static void Stop() { instance().reset(); }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Generates an archive for the exported member (attachments kept encrypted
  // in the simulator's memory); returns false on failure.
  bool Generate(int conversations, int messages, int attachments, int64_t attachment_size) {
    env_.sim().ClearRequests();
    nlohmann::json made = env_.sim().GenerateArchive({{"team_id", team_},
                                                      {"user_id", member_},
                                                      {"conversations", conversations},
                                                      {"messages", messages},
                                                      {"attachments", attachments},
                                                      {"attachment_size", attachment_size},
                                                      {"prepared", true}});
    return made.is_object();
  }
  // Removes the member's conversations made so far.
  void Forget() {
    nlohmann::json state = env_.sim().State();
    nlohmann::json groups = nlohmann::json::array();
    for (nlohmann::json g : state["groups"]) {
      if (g["participants"].empty()) continue;
      g["participants"] = nlohmann::json::array();
      g["messages"] = nlohmann::json::array();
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
    double seconds = Since(start);
    if (!answer || answer->status != 204) {
      std::cerr << "export failed: " << (answer ? std::to_string(answer->status) : answer.error().text()) << "\n"
                << env_.ServiceStderr().substr(0, 4000) << "\n";
      return -1;
    }
    return seconds;
  }

  pid_t service_pid() { return env_.service_process() ? env_.service_process()->pid() : 0; }
  double ServicePeakMiB() { return double(PeakRssKiB(service_pid())) / 1024.0; }
  void ResetServicePeak() { ResetPeakRss(service_pid()); }
  double ServiceCpu() { return CpuSeconds(service_pid()); }
  double ServiceSystemCpu() { return SystemCpuSeconds(service_pid()); }
  double SimCpu() { return CpuSeconds(env_.sim_process().pid()); }

 private:
  Setup() : env_({.loglevel = "warning", .service_wrapper = WrapperFromEnvironment()}) {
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

  static std::unique_ptr<Setup>& instance() {
    static std::unique_ptr<Setup> setup;
    return setup;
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
    figures.messages_seconds = seconds;
  }
  figures.messages = double(kConversations) * kMessages;
  figures.messages_cpu = s.ServiceCpu() - service_cpu;
  state.counters["service_cpu_s"] = s.ServiceCpu() - service_cpu;
  state.counters["service_cpu_us_per_msg"] = (s.ServiceCpu() - service_cpu) / figures.messages * 1e6;
  state.counters["sim_cpu_s"] = s.SimCpu() - sim_cpu;
  state.counters["messages_per_s"] = figures.messages / figures.messages_seconds;
}

// Chat bodies like the simulator's (two recipients, two senders taking turns)
// opened by two threads at once, sharing one cache of the senders' secrets.
void SaltpackOpen(benchmark::State& state) {
  constexpr int kBodies = 64, kPerThread = 10000, kThreads = 2;
  Result<crypto::KeyPair> member = crypto::CreateMessagingEncryptionKey("uid:m");
  Result<crypto::KeyPair> peer = crypto::CreateMessagingEncryptionKey("uid:p");
  if (!member || !peer) return state.SkipWithError("cannot make keys");
  Result<crypto::RawSecretKey> a = crypto::SaltpackSecretKeyRaw(member->private_key.key, "base64");
  Result<crypto::RawSecretKey> b = crypto::SaltpackSecretKeyRaw(peer->private_key.key, "base64");
  Result<crypto::saltpack::Keyring> keyring = member->private_key.SaltpackKeyring();
  if (!a || !b || !keyring) return state.SkipWithError("cannot make keys");
  const crypto::saltpack::PublicKey recipients[] = {a->public_key, b->public_key};
  std::vector<std::string> armors;
  for (int i = 0; i < kBodies; ++i) {
    Result<std::string> armor = crypto::EncryptArmor85(
        crypto::AsBytes("Archived message " + std::to_string(i) + " of archive"), i % 2 ? *b : *a, recipients);
    if (!armor) return state.SkipWithError("cannot seal");
    armors.push_back(std::move(*armor));
  }
  for (auto _ : state) {
    crypto::saltpack::SharedSecretCache cache;
    std::atomic<int> failures = 0;
    auto start = std::chrono::steady_clock::now();
    const double cpu = ProcessCpuSeconds();
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < kPerThread; ++i) {
            if (!crypto::DecryptArmor85(armors[size_t(i % kBodies)], *keyring, &cache)) ++failures;
          }
        });
      }
    }
    double seconds = Since(start);
    if (failures > 0) return state.SkipWithError("a body did not open");
    state.SetIterationTime(seconds);
    figures.opens_per_s = kThreads * kPerThread / seconds;
    figures.open_cpu = (ProcessCpuSeconds() - cpu) / (kThreads * kPerThread);
  }
  state.counters["opens_per_s"] = figures.opens_per_s;
  state.counters["cpu_us_per_open"] = figures.open_cpu * 1e6;
}

void ExportSmallConversations(benchmark::State& state) {
  Setup& s = Setup::Get();
  if (!s.ok()) return state.SkipWithError(s.error().c_str());
  constexpr int kConversations = 10000, kMessages = 5;
  s.Forget();
  if (!s.Generate(kConversations, kMessages, 0, 0)) return state.SkipWithError("cannot generate the archive");
  double service_cpu = s.ServiceCpu(), sim_cpu = s.SimCpu();
  for (auto _ : state) {
    double seconds = s.Export(false);
    if (seconds < 0) return state.SkipWithError("export failed");
    state.SetIterationTime(seconds);
    figures.small_seconds = seconds;
  }
  state.counters["service_cpu_s"] = s.ServiceCpu() - service_cpu;
  state.counters["sim_cpu_s"] = s.SimCpu() - sim_cpu;
}

// The folders and transcripts of ExportSmallConversations made by a plain loop:
// one folder and one file of about the same size per conversation.
void PlainFolders(benchmark::State& state) {
  constexpr int kConversations = 10000;
  std::string transcript = "Conversation name: Archive 1\r\n\r\n";
  for (int i = 0; i < 5; ++i) {
    transcript += "Bench Member (uid:0123456789abcdef0123456789abcdef) at 2024-01-01 00:00:\r\nArchived message " +
                  std::to_string(i) + " of archive\r\n\r\n";
  }
  for (auto _ : state) {
    quork::testing::TempDir dir;
    auto start = std::chrono::steady_clock::now();
    fs::path top = dir.path() / "Bench_Member_2024-01-01T000000.000";
    fs::create_directories(top / "Group");
    for (int i = 1; i <= kConversations; ++i) {
      fs::path folder = top / "Group" / ("Archive " + std::to_string(i));
      if (::mkdir(folder.c_str(), 0755) != 0) return state.SkipWithError("mkdir failed");
      int fd = ::open((folder / "messages.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return state.SkipWithError("open failed");
      if (::write(fd, transcript.data(), transcript.size()) != ssize_t(transcript.size())) {
        return state.SkipWithError("write failed");
      }
      ::close(fd);
    }
    figures.plain_folders_seconds = Since(start);
    state.SetIterationTime(figures.plain_folders_seconds);
  }
}

void ExportAttachment(benchmark::State& state) {
  Setup& s = Setup::Get();
  if (!s.ok()) return state.SkipWithError(s.error().c_str());
  const int64_t size = state.range(0);
  s.Forget();
  if (!s.Generate(1, 0, 1, size)) return state.SkipWithError("cannot generate the archive");
  s.ResetServicePeak();
  double service_cpu = s.ServiceCpu(), service_sys = s.ServiceSystemCpu(), sim_cpu = s.SimCpu();
  double seconds = 0;
  for (auto _ : state) {
    seconds = s.Export(true);
    if (seconds < 0) return state.SkipWithError("export failed");
    state.SetIterationTime(seconds);
  }
  const double cpu = s.ServiceCpu() - service_cpu;
  const double peak = s.ServicePeakMiB();
  state.counters["service_cpu_s_per_GiB"] = cpu * double(kGiB) / double(size);
  state.counters["service_sys_s_per_GiB"] = (s.ServiceSystemCpu() - service_sys) * double(kGiB) / double(size);
  state.counters["sim_cpu_s"] = s.SimCpu() - sim_cpu;
  state.counters["MiB_per_s"] = double(size) / kMiB / seconds;
  state.counters["peak_rss_MiB"] = peak;
  if (size == kGiB) {
    figures.attachment_seconds = seconds;
    figures.attachment_cpu = cpu;
    figures.peak_1g = peak;
  } else {
    figures.peak_64m = peak;
  }
}

// OpenSSL AES-256-CBC decryption and HMAC-SHA-256 over 1 GiB, in 512 KiB pieces.
void Decrypt(benchmark::State& state) {
  crypto::Bytes key = *crypto::GetRandomBytes(64);
  std::string in(kWriteBlock, 'c'), out(kWriteBlock + 16, '\0');
  unsigned char iv[16] = {};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpu = ThreadCpuSeconds();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(mctx, key.data() + 32, 32, params);
    for (int64_t done = 0; done < kGiB; done += int64_t(kWriteBlock)) {
      int n = 0;
      EVP_MAC_update(mctx, reinterpret_cast<const unsigned char*>(in.data()), kWriteBlock);
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.data()), int(kWriteBlock));
    }
    unsigned char tag[32];
    size_t tag_len = 0;
    EVP_MAC_final(mctx, tag, &tag_len, sizeof tag);
    benchmark::DoNotOptimize(tag);
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(ctx);
    figures.decrypt_cpu = ThreadCpuSeconds() - cpu;
    figures.decrypt_seconds = Since(start);
    state.SetIterationTime(figures.decrypt_seconds);
  }
  state.counters["MiB_per_s"] = 1024.0 / figures.decrypt_seconds;
  state.counters["cpu_s_per_GiB"] = figures.decrypt_cpu;
}

// SHA-256 (OpenSSL EVP, as the export's integrity files) over 1 GiB in
// 512 KiB pieces: every exported byte is hashed once on its way to the disk.
void Sha256(benchmark::State& state) {
  std::string in(kWriteBlock, 's');
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpu = ThreadCpuSeconds();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (int64_t done = 0; done < kGiB; done += int64_t(kWriteBlock)) EVP_DigestUpdate(ctx, in.data(), in.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
    EVP_MD_CTX_free(ctx);
    figures.sha_cpu = ThreadCpuSeconds() - cpu;
    figures.sha_seconds = Since(start);
    state.SetIterationTime(figures.sha_seconds);
  }
  state.counters["MiB_per_s"] = 1024.0 / figures.sha_seconds;
  state.counters["cpu_s_per_GiB"] = figures.sha_cpu;
}

// 1 GiB written to a new file in 512 KiB blocks and closed, as the export writes.
void Write(benchmark::State& state) {
  std::string block(kWriteBlock, 'd');
  for (auto _ : state) {
    quork::testing::TempDir dir;
    fs::path file = dir.path() / "raw.bin";
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return state.SkipWithError("cannot create the file");
    for (int64_t done = 0; done < kGiB; done += int64_t(kWriteBlock)) {
      if (::write(fd, block.data(), kWriteBlock) != ssize_t(kWriteBlock)) return state.SkipWithError("write failed");
    }
    ::close(fd);
    figures.write_seconds = Since(start);
    state.SetIterationTime(figures.write_seconds);
  }
  state.counters["MiB_per_s"] = 1024.0 / figures.write_seconds;
}

BENCHMARK(SaltpackOpen)->Name("Ceiling/SaltpackOpen")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportMessages)->Name("Export/Messages")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainFolders)->Name("Ceiling/PlainFolders")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportSmallConversations)
    ->Name("Export/SmallConversations")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ExportAttachment)
    ->Name("Export/Attachment")
    ->Arg(64 << 20)
    ->Arg(kGiB)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Decrypt)->Name("Ceiling/Decrypt")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256)->Name("Ceiling/Sha256")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Write)->Name("Ceiling/Write")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

std::vector<bench::SummaryRow> SummaryRows() {
  const Figures& f = figures;
  std::vector<bench::SummaryRow> rows;
  auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : -1.0; };
  {
    double rate = f.messages_seconds > 0 ? f.messages / f.messages_seconds : 0;
    double r = ratio(rate, f.opens_per_s);
    rows.push_back({"chat export, 100 x 200 messages", fmt::format("{:.0f} msg/s", rate),
                    fmt::format("{:.0f} opens/s, 2 threads", f.opens_per_s), r, ">= 0.70", r >= 0.70});
  }
  {
    // The same in CPU time, which other load on the machine does not skew.
    double per_message = f.messages > 0 ? f.messages_cpu / f.messages : 0;
    double r = ratio(f.open_cpu, per_message);
    rows.push_back({"chat export, service CPU per message", fmt::format("{:.1f} us", per_message * 1e6),
                    fmt::format("{:.1f} us per open", f.open_cpu * 1e6), r, ">= 0.70", r >= 0.70});
  }
  {
    double r = ratio(f.small_seconds, f.plain_folders_seconds);
    rows.push_back({"10,000 conversations x 5 messages", fmt::format("{:.2f} s", f.small_seconds),
                    fmt::format("{:.2f} s plain loop", f.plain_folders_seconds), r, "<= 2.00", r >= 0 && r <= 2.0});
  }
  {
    double bound = std::max(f.decrypt_seconds, f.write_seconds);
    double r = ratio(f.attachment_seconds, bound);
    rows.push_back({"attachment 1 GiB, time",
                    fmt::format("{:.2f} s, {:.0f} MiB/s", f.attachment_seconds,
                                f.attachment_seconds > 0 ? 1024.0 / f.attachment_seconds : 0.0),
                    fmt::format("{:.2f} s = max(dec {:.2f}, wr {:.2f})", bound, f.decrypt_seconds, f.write_seconds), r,
                    "<= 1.30", r >= 0 && r <= 1.3});
  }
  {
    double r = ratio(f.attachment_cpu, f.decrypt_cpu);
    rows.push_back({"attachment 1 GiB, service CPU per GiB", fmt::format("{:.2f} s", f.attachment_cpu),
                    fmt::format("{:.2f} s decryption alone", f.decrypt_cpu), r, "<= 1.50", r >= 0 && r <= 1.5});
  }
  // The same two against the work the export must do for each byte since it
  // writes SHA256SUMS: decryption and the SHA-256 of the plaintext.
  {
    double hashed = f.decrypt_seconds > 0 && f.sha_seconds > 0 ? f.decrypt_seconds + f.sha_seconds : 0;
    double bound = std::max(hashed, f.write_seconds);
    double r = ratio(f.attachment_seconds, hashed > 0 ? bound : 0);
    rows.push_back({"attachment 1 GiB, time (with SHA-256)", fmt::format("{:.2f} s", f.attachment_seconds),
                    fmt::format("{:.2f} s = max(dec+sha {:.2f}, wr {:.2f})", bound, hashed, f.write_seconds), r,
                    "<= 1.30", r >= 0 && r <= 1.3});
  }
  {
    double hashed = f.decrypt_cpu > 0 && f.sha_cpu > 0 ? f.decrypt_cpu + f.sha_cpu : 0;
    double r = ratio(f.attachment_cpu, hashed);
    rows.push_back({"attachment 1 GiB, CPU per GiB (with SHA-256)", fmt::format("{:.2f} s", f.attachment_cpu),
                    fmt::format("{:.2f} s decryption + SHA-256", hashed), r, "<= 1.50", r >= 0 && r <= 1.5});
  }
  {
    double peak = std::max(f.peak_64m, f.peak_1g);
    double r = ratio(peak, 64.0);
    rows.push_back({"attachment peak memory, 64 MiB / 1 GiB", fmt::format("{:.1f} / {:.1f} MiB", f.peak_64m, f.peak_1g),
                    "64 MiB", r, "< 1.00, flat", r >= 0 && r < 1.0 && f.peak_1g <= f.peak_64m + 8});
  }
  return rows;
}

}  // namespace
}  // namespace quork

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quork::Setup::Stop();
  quork::bench::PublishSummary(quork::SummaryRows());
  return 0;
}
