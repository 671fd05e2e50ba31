// The archive export against the simulator's large-archive generator, each
// work next to the machine's own limit measured in the same run:
//
//   Ceiling/SaltpackOpen      chat bodies like the simulator's opened by two
//                             threads, the senders' shared secrets cached as
//                             the export does, and by one thread pinned to one
//                             core (the one-core open ceiling);
//   Export/Messages           100 conversations x 200 chat messages, no
//                             attachments (whole request, real processes);
//   Export/LongConversation   one conversation of 200,000 messages with the
//                             service pinned to 1, 2 and 4 cores (as taskset
//                             does), next to N times the one-core ceiling;
//   Ceiling/PlainFolders      a plain loop creating the folders and files of
//   Export/SmallConversations 10,000 conversations of 5 messages on 1, 2 and 4
//                             cores, next to their floor: the 60,000 opens
//                             spread over the cores plus the plain loop;
//   Export/ManyConversations  100,000 conversations of one message (peak
//                             memory);
//   Export/HugeConversation   one conversation of 2,000,000 messages on 4
//                             cores (peak memory; the simulator makes its
//                             lines as it sends them);
//   Export/Attachment         one attachment of 64 MiB and one of 1 GiB, served
//                             by the simulator from memory (already encrypted),
//                             next to its three passes, each alone:
//   Ceiling/Decrypt           AES-256-CBC decryption + HMAC-SHA-256 of the same
//                             bytes (OpenSSL, one thread, wall and CPU time),
//   Ceiling/Sha256            SHA-256 of the same bytes (OpenSSL, one thread),
//                             which the export takes for SHA256SUMS, and
//   Ceiling/Write             writing the same bytes to a new file in 512 KiB
//                             blocks (as the export does: no sync at the end);
//   Audit/Paging              the team's audit stream read through the service
//                             100 events a page, 10,000 and 100,000 events: the
//                             time per event must not grow with the stream.
//
// The service's CPU time and its peak resident memory (VmHWM) are read from
// /proc; each export whose peak memory is a figure runs in a freshly started
// service, so that the heap of earlier exports does not count. The program ends with its rows
// of the summary table (bench/summary.h), and prints the load average of the
// machine, since other work on it skews the wall times.
//
// To profile the service, run it under a tool named in
// QUORK_BENCH_SERVICE_WRAPPER, for instance
//   QUORK_BENCH_SERVICE_WRAPPER="/usr/bin/valgrind --tool=callgrind
//     --callgrind-out-file=/tmp/cg.%p --dump-after=*handleArchiveExport*"
//   build/bench/bench_export --benchmark_filter=Export/Messages
// (one profile file per export request).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sched.h>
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
constexpr int kCoreCounts[] = {1, 2, 4};  // the service pinned to this many cores
constexpr int kMostCores = 4;             // the largest of kCoreCounts
constexpr int kLongMessages = 200000;
constexpr int kSmallConversations = 10000, kSmallMessages = 5;
constexpr int kManyConversations = 100000;
constexpr int kHugeMessages = 2000000;
constexpr int kHugeCores = 4;

struct Figures {
  double messages = 0, messages_seconds = 0, messages_cpu = 0;  // the service's CPU seconds
  double opens_per_s = 0, open_cpu = 0;                          // CPU seconds per open
  double opens_per_s_one_core = 0;
  double long_seconds[3] = {}, small_seconds[3] = {};  // by kCoreCounts
  double plain_folders_seconds = 0;
  double peak_long = 0, peak_many = 0, peak_huge = 0;  // MiB
  double huge_seconds = 0;
  double attachment_seconds = 0, attachment_cpu = 0;  // the 1 GiB attachment
  double peak_64m = 0, peak_1g = 0;                   // MiB
  double decrypt_seconds = 0, decrypt_cpu = 0;        // 1 GiB
  double write_seconds = 0, write_cpu = 0;            // 1 GiB
  double sha_seconds = 0, sha_cpu = 0;                // 1 GiB
  double audit_small = 0, audit_large = 0;            // seconds per event at 10,000 and 100,000
  int audit_small_events = 0, audit_large_events = 0;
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

// The cores this program may run on.
std::vector<int> AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  }
  return cores;
}

// The first `n` allowed cores (all of them for n <= 0).
cpu_set_t CoreSet(int n) {
  std::vector<int> cores = AllowedCores();
  if (n > 0 && size_t(n) < cores.size()) cores.resize(size_t(n));
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return set;
}

// The allowed cores after the first `skip` (all of them when no more are left).
cpu_set_t CoresAfter(size_t skip) {
  std::vector<int> cores = AllowedCores();
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t i = cores.size() > skip ? skip : 0; i < cores.size(); ++i) CPU_SET(cores[i], &set);
  return set;
}

// Pins every thread of `pid` to `set`, as `taskset -a -p` does; threads it
// starts later inherit their creator's.
bool PinProcessTo(pid_t pid, const cpu_set_t& set) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (sched_setaffinity(pid_t(std::atoi(entry->d_name)), sizeof set, &set) != 0) ok = false;
  }
  closedir(dir);
  return ok;
}
// Pins every thread of `pid` to the first `n` allowed cores (all for n <= 0).
bool PinProcess(pid_t pid, int n) { return PinProcessTo(pid, CoreSet(n)); }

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
    if (!made.is_object()) return false;
    for (const nlohmann::json& id : made["groups"]) groups_.push_back(id);
    return true;
  }
  // Removes the member's conversations made so far (without a dump of the
  // simulator's state, which would spell out every generated message).
  void Forget() {
    generated_.clear();
    nlohmann::json groups = nlohmann::json::array();
    for (const std::string& id : groups_) {
      groups.push_back({{"group_id", id}, {"team_id", team_}, {"participants", nlohmann::json::array()}});
    }
    groups_.clear();
    if (!groups.empty()) env_.sim().Seed({{"groups", groups}});
  }

  // Stops the service and starts a fresh one, logged in again: a memory
  // figure of the next export is then its own, not the heap that earlier
  // exports left with the process (VmHWM can only be set back to the current
  // resident size, and freed memory mostly stays resident).
  bool RestartService() {
    env_.StopService();
    if (!env_.StartService()) return false;
    return Connect();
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

  // Generates the archive unless the last one made was the same.
  bool GenerateOnce(int conversations, int messages) {
    const std::string made = std::to_string(conversations) + "x" + std::to_string(messages);
    if (made == generated_) return true;
    Forget();
    generated_.clear();
    if (!Generate(conversations, messages, 0, 0)) return false;
    generated_ = made;
    return true;
  }

  // Pins the service to `n` cores (all for n <= 0), and the simulator to the
  // cores after the most the service is given, so that the backend's work
  // does not take the service's cores (with too few cores it shares them).
  bool PinService(int n) {
    const pid_t sim = env_.sim_process().pid();
    const bool sim_pinned =
        PinProcessTo(sim, n > 0 ? CoresAfter(size_t{kMostCores}) : CoreSet(0));
    return PinProcess(service_pid(), n) && sim_pinned;
  }

  // Appends `n` events to the team's audit stream, created after every event in it.
  bool AddAuditEvents(int n) {
    nlohmann::json events = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
      events.push_back({{"result",
                         {{"kind", "event.teams.TeamMemberInvitedEvent"},
                          {"created", std::to_string(++audit_clock_)},
                          {"subject", member_},
                          {"version", "1"}}}});
    }
    return env_.sim().AppendAudit(team_, events);
  }
  // Reads the whole audit stream through the service, `page` events a page,
  // each page from the last event's time on; returns the events read, or -1.
  int PageAudit(int page) {
    int64_t from = 0;
    int read = 0;
    for (;;) {
      nlohmann::json body{{"team", team_}, {"limit", page}};
      if (from != 0) body["not_before"] = from;
      Result<uiclient::Answer> answer = ui_->Do("POST", "/team/auditTeam", body.dump());
      if (!answer || answer->status != 200) return -1;
      nlohmann::json events = nlohmann::json::parse(answer->body, nullptr, false);
      if (!events.is_array()) return -1;
      read += int(events.size());
      if (int(events.size()) < page) return read;
      from = std::stoll(events.back()["created"].get<std::string>()) + 1;
    }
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
    // Attachments of a gibibyte lie within the accounts' upload limit (read at login).
    if (env_.sim().Call("POST", "/__sim/settings", {{"max_upload_size", 4 * kGiB}}).status != 200) {
      error_ = "cannot set the upload limit";
      return;
    }
    team_ = org["team_id"];
    member_ = org["members"][0]["user_id"];
    passphrase_ = org["passphrase"];
    username_ = org["username"];
    password_ = org["password"];
    ok_ = Connect();
  }

  // Registers a UI client with the running service and logs in.
  bool Connect() {
    uiclient::Options opts;
    opts.port = env_.service_port();
    opts.credentials_dir = env_.credentials_dir();
    opts.timeout = std::chrono::seconds(1800);
    ui_ = std::make_unique<uiclient::UiClient>(opts);
    if (!ui_->LoadServiceKey() || !ui_->Register()) {
      error_ = "cannot register with the service";
      return false;
    }
    Result<uiclient::Answer> login =
        ui_->Do("POST", "/login", nlohmann::json{{"Username", username_}, {"Password", password_}}.dump());
    if (!login || login->status != 200) {
      error_ = "login failed";
      return false;
    }
    return true;
  }

  static std::unique_ptr<Setup>& instance() {
    static std::unique_ptr<Setup> setup;
    return setup;
  }

  quork::testing::SimAndService env_;
  std::unique_ptr<uiclient::UiClient> ui_;
  std::string team_, member_, passphrase_, username_, password_;
  std::string generated_;            // the archive made last by GenerateOnce
  std::vector<std::string> groups_;  // the conversations generated so far
  // Creation times of the events added, after those the simulator stamps.
  int64_t audit_clock_ = 4'000'000'000'000'000'000;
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
// With one thread (range 1), that thread runs pinned to one core.
void SaltpackOpen(benchmark::State& state) {
  constexpr int kBodies = 64, kPerThread = 10000;
  const int kThreads = int(state.range(0));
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
          if (kThreads == 1) {
            cpu_set_t one = CoreSet(1);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
          }
          for (int i = 0; i < kPerThread; ++i) {
            if (!crypto::DecryptArmor85(armors[size_t(i % kBodies)], *keyring, &cache)) ++failures;
          }
        });
      }
    }
    double seconds = Since(start);
    if (failures > 0) return state.SkipWithError("a body did not open");
    state.SetIterationTime(seconds);
    const double rate = kThreads * kPerThread / seconds;
    state.counters["opens_per_s"] = rate;
    state.counters["cpu_us_per_open"] = (ProcessCpuSeconds() - cpu) / (kThreads * kPerThread) * 1e6;
    if (kThreads == 1) {
      figures.opens_per_s_one_core = rate;
    } else {
      figures.opens_per_s = rate;
      figures.open_cpu = (ProcessCpuSeconds() - cpu) / (kThreads * kPerThread);
    }
  }
}

// One conversation of kLongMessages messages, the service pinned to
// kCoreCounts[range] cores.
void ExportLongConversation(benchmark::State& state) {
  Setup& s = Setup::Get();
  if (!s.ok()) return state.SkipWithError(s.error().c_str());
  const size_t which = size_t(state.range(0));
  if (!s.GenerateOnce(1, kLongMessages)) return state.SkipWithError("cannot generate the archive");
  if (!s.RestartService()) return state.SkipWithError(s.error().c_str());
  if (!s.PinService(kCoreCounts[which])) return state.SkipWithError("cannot pin the service");
  s.ResetServicePeak();
  double service_cpu = s.ServiceCpu();
  for (auto _ : state) {
    double seconds = s.Export(false);
    if (seconds < 0) return state.SkipWithError("export failed");
    state.SetIterationTime(seconds);
    figures.long_seconds[which] = seconds;
  }
  s.PinService(0);
  figures.peak_long = std::max(figures.peak_long, s.ServicePeakMiB());
  state.counters["cores"] = kCoreCounts[which];
  state.counters["messages_per_s"] = kLongMessages / figures.long_seconds[which];
  state.counters["service_cpu_s"] = s.ServiceCpu() - service_cpu;
  state.counters["peak_rss_MiB"] = s.ServicePeakMiB();
}

// One conversation of kHugeMessages messages, the service pinned to
// kHugeCores cores: the peak memory (1 and 2 cores would add four minutes).
void ExportHugeConversation(benchmark::State& state) {
  Setup& s = Setup::Get();
  if (!s.ok()) return state.SkipWithError(s.error().c_str());
  if (!s.GenerateOnce(1, kHugeMessages)) return state.SkipWithError("cannot generate the archive");
  if (!s.RestartService()) return state.SkipWithError(s.error().c_str());
  if (!s.PinService(kHugeCores)) return state.SkipWithError("cannot pin the service");
  s.ResetServicePeak();
  double service_cpu = s.ServiceCpu();
  for (auto _ : state) {
    double seconds = s.Export(false);
    if (seconds < 0) return state.SkipWithError("export failed");
    state.SetIterationTime(seconds);
    figures.huge_seconds = seconds;
  }
  s.PinService(0);
  figures.peak_huge = s.ServicePeakMiB();
  s.Forget();
  state.counters["cores"] = kHugeCores;
  state.counters["messages_per_s"] = kHugeMessages / figures.huge_seconds;
  state.counters["service_cpu_s"] = s.ServiceCpu() - service_cpu;
  state.counters["peak_rss_MiB"] = figures.peak_huge;
}

// kManyConversations conversations of one message each: the peak memory.
void ExportManyConversations(benchmark::State& state) {
  Setup& s = Setup::Get();
  if (!s.ok()) return state.SkipWithError(s.error().c_str());
  if (!s.GenerateOnce(kManyConversations, 1)) return state.SkipWithError("cannot generate the archive");
  if (!s.RestartService()) return state.SkipWithError(s.error().c_str());
  s.ResetServicePeak();
  double service_cpu = s.ServiceCpu();
  for (auto _ : state) {
    double seconds = s.Export(false);
    if (seconds < 0) return state.SkipWithError("export failed");
    state.SetIterationTime(seconds);
  }
  figures.peak_many = s.ServicePeakMiB();
  state.counters["service_cpu_s"] = s.ServiceCpu() - service_cpu;
  state.counters["peak_rss_MiB"] = figures.peak_many;
}

// The audit stream grown to range(0) events read 100 a page through the
// service; the time per event must not grow with the length of the stream.
void AuditPaging(benchmark::State& state) {
  Setup& s = Setup::Get();
  if (!s.ok()) return state.SkipWithError(s.error().c_str());
  const int events = int(state.range(0));
  static int added = 0;
  if (!s.AddAuditEvents(events - added)) return state.SkipWithError("cannot add audit events");
  added = events;
  double sim_cpu = s.SimCpu(), service_cpu = s.ServiceCpu();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int read = s.PageAudit(100);
    if (read < events) return state.SkipWithError("the audit stream did not read whole");
    double seconds = Since(start);
    state.SetIterationTime(seconds);
    (events < 50000 ? figures.audit_small : figures.audit_large) = seconds / read;
    (events < 50000 ? figures.audit_small_events : figures.audit_large_events) = read;
    state.counters["events"] = read;
    state.counters["us_per_event"] = seconds / read * 1e6;
    state.counters["sim_cpu_us_per_event"] = (s.SimCpu() - sim_cpu) / read * 1e6;
    state.counters["service_cpu_us_per_event"] = (s.ServiceCpu() - service_cpu) / read * 1e6;
  }
}

// kSmallConversations conversations of kSmallMessages messages, the service
// pinned to kCoreCounts[range] cores.
void ExportSmallConversations(benchmark::State& state) {
  Setup& s = Setup::Get();
  if (!s.ok()) return state.SkipWithError(s.error().c_str());
  const size_t which = size_t(state.range(0));
  if (!s.GenerateOnce(kSmallConversations, kSmallMessages)) return state.SkipWithError("cannot generate the archive");
  if (!s.PinService(kCoreCounts[which])) return state.SkipWithError("cannot pin the service");
  double service_cpu = s.ServiceCpu(), sim_cpu = s.SimCpu();
  for (auto _ : state) {
    double seconds = s.Export(false);
    if (seconds < 0) return state.SkipWithError("export failed");
    state.SetIterationTime(seconds);
    figures.small_seconds[which] = seconds;
  }
  s.PinService(0);
  state.counters["cores"] = kCoreCounts[which];
  state.counters["service_cpu_s"] = s.ServiceCpu() - service_cpu;
  state.counters["service_cpu_us_per_conversation"] =
      (s.ServiceCpu() - service_cpu) / kSmallConversations * 1e6;
  state.counters["sim_cpu_s"] = s.SimCpu() - sim_cpu;
}

// The folders and transcripts of ExportSmallConversations made by a plain loop:
// one folder and one file of about the same size per conversation.
void PlainFolders(benchmark::State& state) {
  constexpr int kConversations = kSmallConversations;
  std::string transcript = "Conversation name: Archive 1\r\n\r\n";
  for (int i = 0; i < kSmallMessages; ++i) {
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
  if (!s.RestartService()) return state.SkipWithError(s.error().c_str());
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
    double cpu = ThreadCpuSeconds();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return state.SkipWithError("cannot create the file");
    for (int64_t done = 0; done < kGiB; done += int64_t(kWriteBlock)) {
      if (::write(fd, block.data(), kWriteBlock) != ssize_t(kWriteBlock)) return state.SkipWithError("write failed");
    }
    ::close(fd);
    figures.write_cpu = ThreadCpuSeconds() - cpu;
    figures.write_seconds = Since(start);
    state.SetIterationTime(figures.write_seconds);
  }
  state.counters["MiB_per_s"] = 1024.0 / figures.write_seconds;
  state.counters["cpu_s_per_GiB"] = figures.write_cpu;
}

BENCHMARK(SaltpackOpen)
    ->Name("Ceiling/SaltpackOpen")
    ->Arg(2)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ExportMessages)->Name("Export/Messages")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportLongConversation)
    ->Name("Export/LongConversation")
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PlainFolders)->Name("Ceiling/PlainFolders")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportSmallConversations)
    ->Name("Export/SmallConversations")
    ->DenseRange(0, 2)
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
BENCHMARK(AuditPaging)
    ->Name("Audit/Paging")
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ExportManyConversations)
    ->Name("Export/ManyConversations")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ExportHugeConversation)
    ->Name("Export/HugeConversation")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
    // One long conversation on N cores against N times the one-core ceiling.
    double worst = -1;
    std::string rates;
    for (size_t i = 0; i < std::size(kCoreCounts); ++i) {
      double rate = f.long_seconds[i] > 0 ? kLongMessages / f.long_seconds[i] : 0;
      double r = ratio(rate, kCoreCounts[i] * f.opens_per_s_one_core);
      if (r >= 0 && (worst < 0 || r < worst)) worst = r;
      rates += fmt::format("{}{:.1f}k", i == 0 ? "" : " / ", rate / 1000);
    }
    rows.push_back({"1 conversation x 200,000, 1/2/4 cores", rates + " msg/s",
                    fmt::format("N x {:.1f}k opens/s (1 core)", f.opens_per_s_one_core / 1000), worst,
                    ">= 0.70 each", worst >= 0.70});
  }
  {
    // Small conversations on N cores against their floor: the opens (five
    // messages and the name of each) spread over the N cores, plus the plain
    // loop that makes the same folders and files.
    double worst = -1;
    std::string times, floors;
    for (size_t i = 0; i < std::size(kCoreCounts); ++i) {
      const double opens = double(kSmallConversations) * (kSmallMessages + 1);
      double floor = f.opens_per_s_one_core > 0 && f.plain_folders_seconds > 0
                         ? opens / (kCoreCounts[i] * f.opens_per_s_one_core) + f.plain_folders_seconds
                         : 0;
      double r = ratio(f.small_seconds[i], floor);
      if (r > worst) worst = r;
      times += fmt::format("{}{:.2f}", i == 0 ? "" : " / ", f.small_seconds[i]);
      floors += fmt::format("{}{:.2f}", i == 0 ? "" : " / ", floor);
    }
    rows.push_back({"10,000 conversations x 5, 1/2/4 cores", times + " s", floors + " s floor", worst, "<= 1.30 each",
                    worst >= 0 && worst <= 1.3});
  }
  {
    double peak = std::max({f.peak_huge, f.peak_long, f.peak_many, f.peak_1g});
    double r = ratio(peak, 64.0);
    rows.push_back({"peak memory: 2M / 200k msgs, 100k convs, 1 GiB",
                    fmt::format("{:.0f} / {:.0f}, {:.0f}, {:.0f} MiB", f.peak_huge, f.peak_long, f.peak_many,
                                f.peak_1g),
                    "64 MiB", r, "< 1.00 each", r >= 0 && r < 1.0 && f.peak_huge > 0});
  }
  {
    // Decryption with its HMAC, the SHA-256 of the plaintext and the write
    // run beside each other: the slowest of them bounds the attachment.
    double bound = std::max({f.decrypt_seconds, f.sha_seconds, f.write_seconds});
    double r = ratio(f.attachment_seconds, f.decrypt_seconds > 0 && f.sha_seconds > 0 ? bound : 0);
    rows.push_back({"attachment 1 GiB, time",
                    fmt::format("{:.2f} s, {:.0f} MiB/s", f.attachment_seconds,
                                f.attachment_seconds > 0 ? 1024.0 / f.attachment_seconds : 0.0),
                    fmt::format("max(dec {:.2f}, sha {:.2f}, wr {:.2f}) s", f.decrypt_seconds, f.sha_seconds,
                                f.write_seconds),
                    r, "<= 1.20", r >= 0 && r <= 1.2});
  }
  {
    double sum = f.decrypt_cpu > 0 && f.sha_cpu > 0 ? f.decrypt_cpu + f.sha_cpu + f.write_cpu : 0;
    double r = ratio(f.attachment_cpu, sum);
    rows.push_back({"attachment 1 GiB, service CPU", fmt::format("{:.2f} s", f.attachment_cpu),
                    fmt::format("{:.2f} s = dec + sha + wr", sum), r, "<= 1.30", r >= 0 && r <= 1.3});
  }
  {
    double r = ratio(f.audit_large, f.audit_small);
    rows.push_back({"audit paging, 100 a page",
                    fmt::format("{:.0f} us/event at {}", f.audit_large * 1e6, f.audit_large_events),
                    fmt::format("{:.0f} us/event at {}", f.audit_small * 1e6, f.audit_small_events), r, "<= 1.30",
                    r >= 0 && r <= 1.3});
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
