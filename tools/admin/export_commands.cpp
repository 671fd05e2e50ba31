// The archive export command: export.
//
// The request's members are options of their own; the passphrase is never
// taken from the command line: it is asked for on the terminal without echo,
// or read from standard input with --passphrase-stdin (one line; the line
// feed is dropped). An export can run for minutes, so the elapsed time is
// shown on standard error while it runs.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "admin/commands.h"
#include "admin/secret_input.h"

namespace quork::admin {
namespace {

constexpr std::string_view kShares = "--exportShares";
constexpr std::string_view kUsage =
    "--userID UID --teamID TID --path DIR [--start TIME] [--end TIME] [--exportShares] [--passphrase-stdin]";
// Options that take a value, and the request member each one fills.
constexpr std::pair<std::string_view, std::string_view> kValueOptions[] = {
    {"--userID", "userID"}, {"--teamID", "teamID"}, {"--path", "path"}, {"--start", "start"}, {"--end", "end"},
};

// Writes "export running: N s" to standard error every `period` until
// stopped; on a terminal one line is rewritten every second instead.
class ElapsedTicker {
 public:
  ElapsedTicker() : tty_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ElapsedTicker() { Stop(); }

  // Stops the ticker and returns the whole seconds elapsed.
  long long Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Seconds();
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (tty_ && printed_) Write("\r\033[K");
    return Seconds();
  }

 private:
  long long Seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  }
  static void Write(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

  void Run() {
    const auto period = tty_ ? std::chrono::seconds(1) : std::chrono::seconds(10);
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, period, [this] { return stopped_; })) {
      std::string line = fmt::format("export running: {} s", Seconds());
      Write(tty_ ? "\r" + line : line + "\n");
      printed_ = true;
    }
  }

  const bool tty_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool printed_ = false;  // written by the ticker thread, read after join
  std::thread thread_;
};

int RunExport(CommandContext& ctx) {
  const std::vector<std::string>& args = ctx.args();
  nlohmann::json body = nlohmann::json::object();
  bool from_stdin = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kPassphraseStdin) {
      from_stdin = true;
      continue;
    }
    if (args[i] == kShares) {
      body["exportShares"] = true;
      continue;
    }
    bool known = false;
    for (const auto& [option, member] : kValueOptions) {
      if (args[i] != option) continue;
      if (i + 1 >= args.size()) return ctx.Fail(kExitUsage, fmt::format("{} needs a value", option));
      body[std::string(member)] = args[++i];
      known = true;
    }
    if (!known) return ctx.Fail(kExitUsage, fmt::format("usage: quork-admin export {}", kUsage));
  }
  for (std::string_view required : {"userID", "teamID", "path"}) {
    if (!body.contains(required)) return ctx.Fail(kExitUsage, fmt::format("usage: quork-admin export {}", kUsage));
  }
  std::optional<std::string> passphrase =
      ReadSecret(ctx, from_stdin, "key backup passphrase", kPassphraseStdin, /*confirm=*/false);
  if (!passphrase) return kExitUsage;
  body["passphrase"] = std::move(*passphrase);

  ElapsedTicker ticker;
  std::string text = body.dump();
  body.clear();
  int code = ctx.Call("POST", "/archive/export", text);
  std::fill(text.begin(), text.end(), '\0');
  long long seconds = ticker.Stop();
  ctx.err() << fmt::format("export {} after {} s\n", code == kExitOk ? "finished" : "failed", seconds);
  return code;
}

}  // namespace

std::vector<Command> ExportCommands() {
  std::vector<std::string> flags{std::string(kPassphraseStdin), std::string(kShares)};
  for (const auto& [option, member] : kValueOptions) flags.emplace_back(option);
  return {
      {"export", std::string(kUsage), "export a member's message archive into a new folder",
       "POST /archive/export. Writes one transcript per conversation (and, with --exportShares, the\n"
       "attachments) into a new folder under DIR named after the member and the export's start time.\n"
       "TIME is RFC 3339 (2024-03-01T00:00:00Z); without --start or --end that side is open. Asks for\n"
       "the key backup passphrase on the terminal, or reads one line of standard input with\n"
       "--passphrase-stdin. Shows the elapsed time on standard error while the export runs; a failed\n"
       "export leaves no folder behind.",
       6, 13, RunExport, flags},
  };
}

}  // namespace quork::admin
