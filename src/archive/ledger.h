// The export ledger: one JSON line per export request that made a folder,
// appended to "export-ledger.jsonl" in the service's data folder. Each entry
// names the SHA-256 of the entry before it (its line's bytes without the line
// feed; 64 zeros for the first), so that an edited, removed or inserted entry
// breaks the chain at that point. It holds no secret: who exported whom,
// when, the span, the folder, the digest of its export.json, and how it
// ended ("finished", "failed" or "cancelled").
//
// The chain alone cannot show an edit of the last entry, nor the removal of
// the last entries: no later line names them. So the service also keeps the
// ledger's head, the SHA-256 of its last line, apart from the data folder
// (LedgerHeadStore: the credential store), and a check compares the last
// line with it.
//
// Thread-safety: Append is serialised by the ledger's own lock; one service
// process owns a data folder (its lock file), so no other writer appends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/error.h"

namespace quork::archive {

inline constexpr std::string_view kLedgerName = "export-ledger.jsonl";
inline constexpr std::string_view kLedgerGenesis = "0000000000000000000000000000000000000000000000000000000000000000";
// A ledger longer than this is not read whole (GET answers, checks).
inline constexpr uint64_t kMaxLedgerBytes = 64ull << 20;
// An error text in an entry is cut to this many bytes.
inline constexpr size_t kMaxLedgerErrorBytes = 1024;

struct LedgerEntry {
  std::string time;          // RFC 3339 UTC, when the entry was written
  std::string admin;         // user id of the administrator
  std::string user_id;       // the exported member
  std::string firstname, lastname;
  std::string team_id;
  std::optional<std::string> start, end;  // the span used (RFC 3339), null when open
  std::string folder;        // absolute path
  std::optional<std::string> export_json;  // SHA-256 of export.json, when finished
  std::string result;        // "finished", "failed", "cancelled"
  std::string error;         // failed only
};

// Where the head is kept. Either function may be empty: no head is kept.
struct LedgerHeadStore {
  std::function<Status(std::string_view digest)> save;
  std::function<Result<std::optional<std::string>>()> load;  // nullopt: none kept yet
};

class Ledger {
 public:
  explicit Ledger(std::filesystem::path file, LedgerHeadStore head = {})
      : file_(std::move(file)), head_(std::move(head)) {}

  // Appends `entry` chained to the last line on disk. A last line without
  // its line feed (a write cut short) is chained to as it stands, after a
  // line feed, so the break stays visible to a check.
  Status Append(const LedgerEntry& entry);

  // The ledger's lines, without line feeds; no file is an empty ledger.
  Result<std::vector<std::string>> Lines() const;
  // The head kept apart; nullopt when none is (no store, or nothing appended
  // since heads were kept).
  Result<std::optional<std::string>> Head() const;

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
  LedgerHeadStore head_;
  std::mutex mu_;
  std::optional<std::string> last_;  // hash of the last line, once known; guarded by mu_
};

// One ledger line as JSON, with `previous` its predecessor's SHA-256.
nlohmann::ordered_json LedgerJson(const LedgerEntry& entry, std::string_view previous);

// What a check of the ledger's lines found: the first break, if any.
struct LedgerCheck {
  size_t entries = 0;           // lines read
  std::optional<size_t> broken;  // 1-based line of the first break
  std::string why;              // of the break
  bool head = false;            // the last line was compared with a head
};
// `head`: the digest of the last line the service wrote, when it keeps one.
LedgerCheck CheckLedger(const std::vector<std::string>& lines, const std::optional<std::string>& head = std::nullopt);

}  // namespace quork::archive
