// One export while it runs: what GET /archive/progress shows of it, the
// switch POST /archive/cancel turns, and the files and counts that end up in
// its SHA256SUMS and export.json.
//
// Thread-safety: the counters and the switch are atomics, the skip reasons
// and the manifest have locks of their own; the request thread, every
// conversation task of the export and the progress and cancel handlers use
// one ExportRun at the same time. The fixed fields are set before it is
// shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/export_file.h"
#include "archive/integrity.h"
#include "frame/path.h"
#include "archive/message.h"
#include "frame/error.h"
#include "frame/time.h"

namespace quork::archive {

inline constexpr std::string_view kCancelledText = "export cancelled";

class ExportRun {
 public:
  struct Info {
    std::string id;  // the id progress and cancel use
    std::string user_id;
    std::string team_id;
    std::string firstname;
    std::string lastname;
    std::filesystem::path folder;
    Time started;  // UTC
  };

  explicit ExportRun(Info info) : info_(std::move(info)), manifest_(info_.folder) {}

  const Info& info() const { return info_; }
  Manifest& manifest() { return manifest_; }
  const Manifest& manifest() const { return manifest_; }

  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  // The switch itself, for code that only needs to look at it.
  const std::atomic<bool>* cancel_flag() const { return &cancelled_; }

  std::atomic<int64_t> conversations_total{0};
  std::atomic<int64_t> conversations_done{0};
  std::atomic<int64_t> conversations_written{0};  // with a transcript
  std::atomic<int64_t> messages_written{0};
  std::atomic<int64_t> attachments_written{0};

  void AddSkipped(std::string_view reason, int64_t n = 1) {
    std::lock_guard lock(mu_);
    skipped_[std::string(reason)] += n;
  }
  // Counts a message left out and writes its line to skipped.jsonl (made at
  // the first one), as it happens, so that no list grows in memory. A write
  // failure is kept and reported by CloseSkipped.
  void LeaveOut(const SkippedMessage& message);
  // Closes skipped.jsonl, making it empty when nothing was left out, so
  // that SHA256SUMS lists it; the first write failure wins.
  Status CloseSkipped();
  std::map<std::string, int64_t> skipped() const {
    std::lock_guard lock(mu_);
    return skipped_;
  }

  // The entry of GET /archive/progress.
  nlohmann::ordered_json ProgressJson() const {
    return {{"id", info_.id},
            {"userID", info_.user_id},
            {"teamID", info_.team_id},
            {"firstname", info_.firstname},
            {"lastname", info_.lastname},
            {"folder", PathText(info_.folder)},
            {"started", info_.started.RFC3339Nano()},
            {"conversationsTotal", conversations_total.load()},
            {"conversationsDone", conversations_done.load()},
            {"messagesWritten", messages_written.load()},
            {"attachmentsWritten", attachments_written.load()},
            {"bytesWritten", manifest_.bytes()},
            {"cancelling", cancelled()}};
  }

 private:
  const Info info_;
  Manifest manifest_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  std::map<std::string, int64_t> skipped_;  // guarded by mu_
  std::unique_ptr<ExportFile> skipped_file_;  // guarded by mu_
  std::optional<Error> skipped_error_;        // guarded by mu_
};

// The exports running now, by id. Thread-safe.
class RunList {
 public:
  void Add(std::shared_ptr<ExportRun> run) {
    std::lock_guard lock(mu_);
    runs_[run->info().id] = std::move(run);
  }
  // Takes the run off the list; true when it was cancelled before that. A
  // cancel either found the run before this point and turned its switch, or
  // finds nothing: it never reports a stop that does not happen.
  bool Remove(const ExportRun& run) {
    std::lock_guard lock(mu_);
    runs_.erase(run.info().id);
    return run.cancelled();
  }
  // Turns the switch of the run `id`; the run, or null when none has this id.
  std::shared_ptr<ExportRun> Cancel(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return nullptr;
    it->second->Cancel();
    return it->second;
  }
  // Every listed run, oldest first.
  std::vector<std::shared_ptr<ExportRun>> List() const {
    std::vector<std::shared_ptr<ExportRun>> out;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, run] : runs_) out.push_back(run);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a->info().started, a->info().id) < std::tie(b->info().started, b->info().id);
    });
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ExportRun>> runs_;  // guarded by mu_
};

}  // namespace quork::archive
