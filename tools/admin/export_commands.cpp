// The archive export command: export, for one member or for every member of
// a team.
//
// The request's members are options of their own; the passphrase is never
// taken from the command line: it is asked for on the terminal without echo,
// or read from standard input with --passphrase-stdin (one line; the line
// feed is dropped). It is asked for once, also for a whole team.
//
// While an export runs, a second connection polls GET /archive/progress and
// shows the export's progress on standard error: a bar rewritten every second
// on a terminal, a line every few seconds otherwise. Ctrl-C asks the service
// to cancel the export (POST /archive/cancel) and waits for its answer, which
// comes once the export's folder has been removed; a second Ctrl-C leaves at
// once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "admin/commands.h"
#include "admin/output.h"
#include "frame/json_parse.h"
#include "admin/scrubbed.h"
#include "admin/secret_input.h"
#include "admin/terminal.h"
#include "archive/jsonl.h"
#include "frame/path.h"

namespace quork::admin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShares = "--exportShares";
constexpr std::string_view kAllMembers = "--all-members";
constexpr std::string_view kSinceLast = "--since-last";
constexpr std::string_view kJsonl = "--jsonl";
constexpr std::string_view kUsage =
    "(--userID UID | --all-members) --teamID TID --path DIR [--start TIME] [--end TIME] [--exportShares] "
    "[--since-last] [--jsonl] [--passphrase-stdin]";
// Options that take a value, and the request member each one fills.
constexpr std::pair<std::string_view, std::string_view> kValueOptions[] = {
    {"--userID", "userID"}, {"--teamID", "teamID"}, {"--path", "path"}, {"--start", "start"}, {"--end", "end"},
};
// An export may wait far longer for its answer than other requests.
constexpr std::chrono::hours kExportTimeout{24};
constexpr double kMiB = 1024.0 * 1024.0;

// Ctrl-C while an export runs: counted here, acted on by the progress thread.
std::atomic<int> g_interrupts{0};

void OnInterrupt() {
  if (g_interrupts.fetch_add(1) >= 1) {
    WriteStandardError("\nquork-admin: interrupted again; leaving without waiting for the rollback\n");
    ExitNow(kExitCancelled);
  }
}


// NO_COLOR (https://no-color.org) or TERM=dumb: no control sequences on the
// terminal, the progress as plain lines.
bool PlainTerminalAsked() {
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return (no_color != nullptr && *no_color != '\0') || (term != nullptr && std::string_view(term) == "dumb");
}

std::string Elapsed(long long seconds) {
  if (seconds < 3600) return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// The runs GET /archive/progress lists now, or an empty list when it cannot
// be read (the progress display is a convenience; the export goes on).
nlohmann::json Progress(uiclient::UiClient& client) {
  Result<uiclient::Answer> answer = client.Get("/archive/progress");
  if (!answer || answer->status != 200) return nlohmann::json::array();
  Result<nlohmann::json> body = answer->Json();
  if (!body || !body->contains("exports") || !(*body)["exports"].is_array()) return nlohmann::json::array();
  return (*body)["exports"];
}

std::set<std::string> RunIds(const nlohmann::json& runs) {
  std::set<std::string> ids;
  for (const nlohmann::json& r : runs) ids.insert(r.value("id", ""));
  return ids;
}

// Watches one export on its own connection: finds its run among the
// progress entries (a new id for the same member, team and base folder),
// shows its progress, and cancels it at the service after Ctrl-C.
class ExportWatcher {
 public:
  ExportWatcher(std::optional<uiclient::UiClient> client, std::string user_id, std::string team_id, fs::path base,
                std::string prefix, bool show)
      : client_(std::move(client)),
        user_id_(std::move(user_id)),
        team_id_(std::move(team_id)),
        base_(std::move(base)),
        prefix_(std::move(prefix)),
        tty_(StandardErrorTakesEscapes() && !PlainTerminalAsked()),
        show_(show),
        start_(std::chrono::steady_clock::now()) {
    if (client_) before_ = RunIds(Progress(*client_));
    thread_ = std::thread([this] { Run(); });
  }
  ~ExportWatcher() { Stop(); }

  // Stops watching; returns the whole seconds elapsed.
  long long Stop() {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        stopped_ = true;
        cv_.notify_all();
      }
    }
    if (thread_.joinable()) thread_.join();
    if (tty_ && printed_) Write("\r\033[K");
    return Seconds();
  }

  // The service accepted our cancel.
  bool cancelled() const { return cancelled_; }
  // The run's folder, when it was seen.
  const std::string& folder() const { return folder_; }

 private:
  long long Seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  }
  static void Write(std::string_view text) { WriteStandardError(text); }

  bool Ours(const nlohmann::json& run) const {
    if (run.value("userID", "") != user_id_ || run.value("teamID", "") != team_id_) return false;
    if (before_.contains(run.value("id", ""))) return false;
    std::error_code ec;
    fs::path parent = Utf8Path(run.value("folder", "")).parent_path();
    return fs::equivalent(parent, base_, ec) || parent == base_;
  }

  void Show(const nlohmann::json* run) {
    const long long seconds = Seconds();
    std::string line;
    if (run == nullptr) {
      line = fmt::format("{}export starting: {}", prefix_, Elapsed(seconds));
    } else {
      const int64_t total = run->value("conversationsTotal", int64_t{0});
      const int64_t done = run->value("conversationsDone", int64_t{0});
      const double mib = double(run->value("bytesWritten", uint64_t{0})) / kMiB;
      const double rate = seconds > 0 ? mib / double(seconds) : 0.0;
      std::string counts = fmt::format("{}/{} conversations, {:.1f} MiB, {:.1f} MiB/s, {}", done, total, mib, rate,
                                       Elapsed(seconds));
      if (tty_) {
        constexpr int kWidth = 24;
        const int filled = total > 0 ? int(std::min<int64_t>(kWidth, done * kWidth / total)) : 0;
        line = fmt::format("{}[{}{}] {}", prefix_, std::string(size_t(filled), '#'),
                           std::string(size_t(kWidth - filled), '-'), counts);
      } else {
        line = fmt::format("{}export: {}", prefix_, counts);
      }
      if (run->value("cancelling", false)) line += ", cancelling";
    }
    Write(tty_ ? "\r\033[K" + line : line + "\n");
    printed_ = true;
  }

  void Cancel(const std::string& id) {
    Write(tty_ && printed_ ? "\r\033[K" : "");
    Result<uiclient::Answer> answer = client_->Post("/archive/cancel", {{"id", id}});
    if (answer && answer->status == 202) {
      cancelled_ = true;
      Write(fmt::format("{}cancelling the export; waiting until the service has removed its folder\n", prefix_));
    } else if (answer && answer->status == 404) {
      Write(fmt::format("{}the export had already ended; nothing to cancel\n", prefix_));
    } else {
      Write(fmt::format("{}could not cancel the export: {}\n", prefix_,
                        answer ? fmt::format("the service answered {}", answer->status) : answer.error().text()));
    }
  }

  void Run() {
    const auto show_every = tty_ ? std::chrono::seconds(1) : std::chrono::seconds(5);
    auto next_show = std::chrono::steady_clock::now() + show_every;
    auto next_poll = std::chrono::steady_clock::now();
    nlohmann::json last;
    bool cancel_sent = false;
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopped_; })) {
      const auto now = std::chrono::steady_clock::now();
      const bool interrupted = g_interrupts.load() > 0 && !cancel_sent;
      if (interrupted && !client_) {
        Write(fmt::format("{}cannot cancel: no second connection to the service\n", prefix_));
        cancel_sent = true;
      }
      if (client_ && (now >= next_poll || (interrupted && !id_.empty()))) {
        lock.unlock();
        for (const nlohmann::json& run : Progress(*client_)) {
          if (id_.empty() && Ours(run)) id_ = run.value("id", "");
          if (!id_.empty() && run.value("id", "") == id_) {
            last = run;
            folder_ = run.value("folder", "");
          }
        }
        if (interrupted && !id_.empty()) {
          Cancel(id_);
          cancel_sent = true;
        }
        lock.lock();
        next_poll = now + std::chrono::seconds(1);
      }
      if (show_ && now >= next_show && !stopped_) {
        Show(last.is_object() ? &last : nullptr);
        next_show = now + show_every;
      }
    }
  }

  std::optional<uiclient::UiClient> client_;
  const std::string user_id_, team_id_;
  const fs::path base_;
  const std::string prefix_;
  const bool tty_;
  const bool show_;  // false with --quiet: the progress is watched (for Ctrl-C), not shown
  const std::chrono::steady_clock::time_point start_;
  std::set<std::string> before_;
  std::string id_;      // the run's id once found; used by the watcher thread only
  std::string folder_;  // written by the watcher thread, read after Stop
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  std::atomic<bool> cancelled_ = false;
  bool printed_ = false;  // written by the watcher thread, read after join
  std::thread thread_;    // last: started once the members above exist
};

struct ExportOutcome {
  int code = kExitOk;
  bool cancelled = false;
  std::string folder;
  nlohmann::json info;  // the folder's export.json after a success
};

// The export folders below `base` right now.
std::set<fs::path> Folders(const fs::path& base) {
  std::set<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.insert(it->path());
  }
  return out;
}

nlohmann::json ReadInfo(const fs::path& folder) {
  std::ifstream in(folder / "export.json", std::ios::binary);
  if (!in) return nullptr;
  return ParseJsonOrDiscarded(std::string(std::istreambuf_iterator<char>(in), {}));
}

// The folder a finished export of `user_id` made: the run's folder when the
// watcher saw it, else the new folder below `base` whose export.json names
// the member.
fs::path FindFolder(const std::string& seen, const fs::path& base, const std::set<fs::path>& before,
                    const std::string& user_id) {
  if (!seen.empty()) return Utf8Path(seen);
  for (const fs::path& folder : Folders(base)) {
    if (before.contains(folder)) continue;
    nlohmann::json info = ReadInfo(folder);
    if (info.is_object() && info.contains("member") && info["member"].value("userID", "") == user_id) return folder;
  }
  return {};
}

// Adds the counts of a finished export's export.json to the sums.
void AddCounts(const nlohmann::json& info, int64_t& written, std::map<std::string, int64_t>& reasons) {
  if (!info.is_object()) return;
  auto counts = info.find("counts");
  if (counts == info.end() || !counts->is_object()) return;
  auto found = counts->find("skippedReasons");
  if (found != counts->end() && found->is_object()) {
    for (auto it = found->begin(); it != found->end(); ++it) {
      if (it.value().is_number_integer()) reasons[it.key()] += it.value().get<int64_t>();
    }
  }
  auto messages = counts->find("messagesWritten");
  if (messages != counts->end() && messages->is_number_integer()) written += messages->get<int64_t>();
}

// The messages a finished export left out.
int64_t Skipped(const nlohmann::json& info) {
  int64_t written = 0;
  std::map<std::string, int64_t> reasons;
  AddCounts(info, written, reasons);
  int64_t n = 0;
  for (const auto& [reason, count] : reasons) n += count;
  return n;
}

// The counts sentence of a finished export's export.json.
std::string CountsText(const nlohmann::json& info) {
  int64_t written = 0;
  std::map<std::string, int64_t> reasons;
  AddCounts(info, written, reasons);
  return archive::CountsSentence(written, reasons);
}

// Runs one export with its progress display; `body` holds the passphrase.
ExportOutcome ExportOne(CommandContext& ctx, const nlohmann::json& body, std::string prefix) {
  const std::string user_id = body["userID"];
  const fs::path base = Utf8Path(body["path"].get<std::string>());
  const std::set<fs::path> before = Folders(base);
  Result<uiclient::UiClient> poller = ctx.Connect();
  if (!poller && !ctx.options().quiet) {
    ctx.err() << "quork-admin: warning: no progress display: " << poller.error().text() << '\n';
  }

  ExportOutcome outcome;
  g_interrupts = 0;
  InterruptHandler interrupts(OnInterrupt);
  const std::string prefix_text = prefix;
  ExportWatcher watcher(poller ? std::optional(std::move(*poller)) : std::nullopt, user_id, body["teamID"], base,
                        std::move(prefix), !ctx.options().quiet);
  std::optional<Secret> text = DumpJson(body);
  if (!text) {
    watcher.Stop();
    outcome.code = ctx.Fail(kExitUsage, kNotUtf8);
    return outcome;
  }
  auto answer = ctx.Send("POST", "/archive/export", *text);
  text.reset();
  // The progress line ends before anything else is written; a cancel the
  // user asked for is reported as such, not as the failure the service
  // answers it with.
  const long long seconds = watcher.Stop();
  outcome.cancelled = watcher.cancelled() && !(answer && answer->ok());
  if (!outcome.cancelled) outcome.code = answer ? ctx.Report("POST", "/archive/export", *answer) : answer.error();
  if (outcome.cancelled) {
    outcome.code = kExitCancelled;
    ctx.err() << fmt::format("export cancelled after {} s; the service removed its folder\n", seconds);
    return outcome;
  }
  if (outcome.code != kExitOk) {
    ctx.err() << fmt::format("export failed after {} s\n", seconds);
    return outcome;
  }
  fs::path folder = FindFolder(watcher.folder(), base, before, user_id);
  outcome.folder = PathText(folder);
  if (!folder.empty()) outcome.info = ReadInfo(folder);
  if (!ctx.options().quiet) {
    ctx.err() << fmt::format("export finished after {} s{}{}\n", seconds, folder.empty() ? "" : ": ",
                             outcome.folder);
  }
  // Messages left out are said even with --quiet.
  if (outcome.info.is_object() && (!ctx.options().quiet || Skipped(outcome.info) > 0)) {
    ctx.err() << prefix_text << CountsText(outcome.info) << '\n';
  }
  return outcome;
}


std::string Count(const nlohmann::json& info, std::string_view key) {
  if (!info.is_object() || !info.contains("counts")) return "-";
  return std::to_string(info["counts"].value(std::string(key), int64_t{0}));
}

// `body` holds the passphrase.
int RunAllMembers(CommandContext& ctx, nlohmann::json body) {
  const Scrubbed scrub_body(body);
  Result<nlohmann::json> members = TeamMembers(ctx, body["teamID"]);
  if (!members) return ctx.Fail(kExitFailure, fmt::format("cannot list the team's members: {}", members.error().text()));

  struct Row {
    std::string member, folder, messages, attachments, result;
  };
  std::vector<Row> rows;
  int code = kExitOk;
  size_t index = 0;
  int64_t written = 0;
  std::map<std::string, int64_t> reasons;  // of every member exported
  for (const nlohmann::json& m : *members) {
    ++index;
    const std::string id = m.value("userID", "");
    const std::string name = fmt::format("{} {}", m.value("firstname", ""), m.value("lastname", ""));
    const std::string who = fmt::format("{} ({})", name, id);
    if (m.value("status", "") == "invited") {
      rows.push_back({who, "", "-", "-", "skipped: invited, never joined"});
      continue;
    }
    body["userID"] = id;
    ExportOutcome outcome = ExportOne(ctx, body, fmt::format("[{}/{} {}] ", index, members->size(), name));
    if (outcome.cancelled) {
      rows.push_back({who, "", "-", "-", "cancelled"});
      code = kExitCancelled;
      break;  // Ctrl-C stops the whole run
    }
    if (outcome.code != kExitOk) {
      rows.push_back({who, "", "-", "-", fmt::format("failed (exit code {})", outcome.code)});
      if (code == kExitOk) code = outcome.code;
      continue;
    }
    rows.push_back({who, outcome.folder, Count(outcome.info, "messagesWritten"), Count(outcome.info, "attachments"),
                    "ok"});
    AddCounts(outcome.info, written, reasons);
  }

  Row head{"MEMBER", "FOLDER", "MESSAGES", "ATTACHMENTS", "RESULT"};
  // Widths in characters, not bytes: names and folders may be in any script.
  size_t w[4] = {DisplayWidth(head.member), DisplayWidth(head.folder), DisplayWidth(head.messages),
                 DisplayWidth(head.attachments)};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], DisplayWidth(Printable(r.member)));
    w[1] = std::max(w[1], DisplayWidth(Printable(r.folder)));
    w[2] = std::max(w[2], DisplayWidth(r.messages));
    w[3] = std::max(w[3], DisplayWidth(r.attachments));
  }
  auto pad = [](std::string_view text, size_t width) { return std::string(width - DisplayWidth(text), ' '); };
  auto print = [&](const Row& r) {
    const std::string member = Printable(r.member), folder = Printable(r.folder);
    ctx.out() << member << pad(member, w[0]) << "  " << folder << pad(folder, w[1]) << "  " << pad(r.messages, w[2])
              << r.messages << "  " << pad(r.attachments, w[3]) << r.attachments << "  " << r.result << '\n';
  };
  print(head);
  for (const Row& r : rows) print(r);
  ctx.out() << "in all: " << archive::CountsSentence(written, reasons) << '\n';
  return code;
}

int RunExport(CommandContext& ctx) {
  const std::vector<std::string>& args = ctx.args();
  nlohmann::json body = nlohmann::json::object();
  const Scrubbed scrub_body(body);  // it will hold the passphrase
  bool from_stdin = false;
  bool all_members = false;
  const std::string usage = fmt::format("usage: quork-admin export {}", kUsage);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kPassphraseStdin) {
      from_stdin = true;
      continue;
    }
    if (args[i] == kShares) {
      body["exportShares"] = true;
      continue;
    }
    if (args[i] == kAllMembers) {
      all_members = true;
      continue;
    }
    if (args[i] == kSinceLast) {
      body["previous"] = true;
      continue;
    }
    if (args[i] == kJsonl) {
      body["jsonl"] = true;
      continue;
    }
    bool known = false;
    for (const auto& [option, member] : kValueOptions) {
      if (args[i] != option) continue;
      if (i + 1 >= args.size()) return ctx.Fail(kExitUsage, fmt::format("{} needs a value", option));
      body[std::string(member)] = args[++i];
      known = true;
    }
    if (!known) return ctx.Fail(kExitUsage, usage);
  }
  if (all_members == body.contains("userID")) return ctx.Fail(kExitUsage, usage);
  for (std::string_view required : {"teamID", "path"}) {
    if (!body.contains(required)) return ctx.Fail(kExitUsage, usage);
  }
  // The service runs in a folder of its own: a relative path is made
  // absolute here, where it was typed. An existing file is refused here
  // too: the service could only answer that it may not write there.
  {
    std::error_code ec;
    const fs::path path = fs::absolute(Utf8Path(body["path"].get<std::string>()), ec).lexically_normal();
    if (ec) return ctx.Fail(kExitUsage, fmt::format("--path {}: {}", body["path"].get<std::string>(), ec.message()));
    if (fs::exists(path, ec) && !fs::is_directory(path, ec)) {
      return ctx.Fail(kExitUsage, fmt::format("--path {} is not a folder (it is a file)", PathText(path)));
    }
    body["path"] = PathText(path);
  }
  std::optional<Secret> passphrase =
      ReadSecret(ctx, from_stdin, "key backup passphrase", kPassphraseStdin, /*confirm=*/false);
  if (!passphrase) return kExitUsage;
  body["passphrase"] = passphrase->view();
  ctx.set_timeout(kExportTimeout);

  if (all_members) return RunAllMembers(ctx, std::move(body));
  return ExportOne(ctx, body, "").code;
}

}  // namespace

// Lists the team's members through the service.
Result<nlohmann::json> TeamMembers(CommandContext& ctx, const std::string& team_id) {
  Result<uiclient::UiClient> client = ctx.Connect();
  if (!client) return std::unexpected(client.error());
  Result<uiclient::Answer> answer =
      client->Post("/team/getTeamMembers", {{"teamID", team_id}, {"status", nlohmann::json::array()}});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(Error(fmt::format("POST /team/getTeamMembers: the service answered {}", answer->status)));
  }
  Result<nlohmann::json> members = answer->Json();
  if (!members) return std::unexpected(members.error());
  if (!members->contains("members")) return nlohmann::json::array();
  return (*members)["members"];
}

std::vector<Command> ExportCommands() {
  std::vector<std::string> flags{std::string(kPassphraseStdin), std::string(kShares), std::string(kAllMembers),
                                 std::string(kSinceLast), std::string(kJsonl)};
  for (const auto& [option, member] : kValueOptions) flags.emplace_back(option);
  return {
      {"export", std::string(kUsage), "export a member's (or every member's) message archive into a new folder",
       "POST /archive/export. Writes one transcript per conversation (and, with --exportShares, the\n"
       "attachments) into a new folder under DIR named after the member and the export's start time, and\n"
       "SHA256SUMS and export.json beside them (check the folder with \"quork-admin verify\").\n"
       "TIME is RFC 3339 (2024-03-01T00:00:00Z); without --start or --end that side is open. Asks for\n"
       "the key backup passphrase on the terminal, or reads one line of standard input with\n"
       "--passphrase-stdin. Shows the export's progress on standard error (GET /archive/progress on a\n"
       "second connection); a failed export leaves no folder behind.\n"
       "Ctrl-C cancels the export at the service (POST /archive/cancel) and waits until its folder is\n"
       "removed; the exit code is then 130. A second Ctrl-C leaves at once.\n"
       "--all-members exports every member of the team (invited members who never joined are skipped)\n"
       "one after another with one passphrase, goes on past a member's failure, and prints a table of\n"
       "member, folder, messages, attachments and result; the exit code is that of the first failure.\n"
       "Every finished export is signed with the administrator's identity signing key (export.json.sig)\n"
       "and lists the messages it left out in skipped.jsonl; the counts written and skipped are printed\n"
       "at the end. --since-last continues the newest whole export of the member and team under DIR that\n"
       "this administrator signed: the new span starts one nanosecond after that one ended (without one,\n"
       "at --start or the beginning), and export.json names it as the predecessor (check a member's\n"
       "chain with \"quork-admin verify --chain DIR --member UID\"). --jsonl also writes messages.jsonl,\n"
       "one JSON object per record, beside each messages.txt.",
       5, 15, RunExport, flags},
  };
}

}  // namespace quork::admin
