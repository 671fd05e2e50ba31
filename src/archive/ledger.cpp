/*
 * Keeps a ledger of exports as JSON lines in which each entry carries the SHA-256 of the line
 * before it. Append finds the digest of the last line, from memory or from the end of the file,
 * builds the new line on it, writes it and hands the new digest to the head hook. CheckLedger
 * follows the same chain over the lines it is given and compares its end with the recorded head.
 * Digests cover a line's exact bytes without the line feed, and writing, reading and checking must
 * agree on that.
 */
#include "archive/ledger.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "archive/export_file.h"
#include "archive/integrity.h"
#include "frame/json_parse.h"
#include "frame/path.h"

namespace quork::archive {
namespace {

// The last line of the file as it stands (without its line feed) and whether
// the file ends in one; nullopt line for an empty or missing file.
struct Tail {
  std::optional<std::string> line;
  bool ends_in_line_feed = true;
};

Result<Tail> ReadTail(const std::filesystem::path& file_path) {
  Tail tail;
  std::error_code ec;
  if (!std::filesystem::exists(file_path, ec)) return tail;
  // Gives no line or one; ends_in_line_feed is set on `tail` from inside.
  Result<std::vector<std::string>> lines = [&]() -> Result<std::vector<std::string>> {
    std::ifstream in(file_path, std::ios::binary);
    if (!in) return std::unexpected(FileError("open", file_path, errno));
    // Entries are small; the tail of the file holds the last one whole.
    constexpr std::streamoff kTail = 1 << 20;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(size > kTail ? size - kTail : 0);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(FileError("read", file_path, EIO));
    tail.ends_in_line_feed = text.empty() || text.back() == '\n';
    // Only the closing line feed goes: "a\nb\n" becomes "a\nb", and the text after the last line
    // feed left is "b".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) return std::vector<std::string>{};
    size_t lf = text.rfind('\n');
    // With no line feed in the part read, the entry began before it, and a digest of the rest
    // would be wrong. In a smaller file the same finding just means there is a single line.
    if (lf == std::string::npos && size > kTail) return std::unexpected(Error("the last ledger entry is too long"));
    return std::vector<std::string>{lf == std::string::npos ? text : text.substr(lf + 1)};
  }();
  if (!lines) return std::unexpected(lines.error());
  if (!lines->empty()) tail.line = std::move(lines->front());
  return tail;
}

// Keeps a value that was not given (null) apart from an empty one ("").
nlohmann::ordered_json NullOrText(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

nlohmann::ordered_json LedgerJson(const LedgerEntry& entry, std::string_view previous) {
  // The cut counts bytes and may split a character. If it falls between the two bytes of "é" (C3
  // A9), the first byte left out, A9, is a continuation byte, so C3 is dropped too; C3 is then the
  // next byte left out, is no continuation byte, and the loop stops.
  std::string error = entry.error.substr(0, kMaxLedgerErrorBytes);
  // Cut inside a UTF-8 sequence: drop the partial character.
  while (error.size() < entry.error.size() && !error.empty() &&
         (static_cast<unsigned char>(entry.error[error.size()]) & 0xC0) == 0x80) {
    error.pop_back();
  }
  nlohmann::ordered_json j{
      {"time", entry.time},
      {"admin", entry.admin},
      {"member", {{"userID", entry.user_id}, {"firstname", entry.firstname}, {"lastname", entry.lastname}}},
      {"teamID", entry.team_id},
      {"span", {{"start", NullOrText(entry.start)}, {"end", NullOrText(entry.end)}}},
      {"folder", entry.folder},
      {"exportJson", NullOrText(entry.export_json)},
      {"result", entry.result},
  };
  if (!error.empty()) j["error"] = std::move(error);
  j["previous"] = std::string(previous);
  return j;
}

Status Ledger::Append(const LedgerEntry& entry) {
  // Held from finding the last digest to saving the new head; two entries made at once would
  // otherwise name the same predecessor.
  std::lock_guard lock(mu_);
  bool line_feed_first = false;
  if (!last_) {
    Result<Tail> tail = ReadTail(file_);
    if (!tail) return std::unexpected(tail.error().Wrap("export ledger"));
    last_ = tail->line ? Sha256Hex(*tail->line) : std::string(kLedgerGenesis);
    // A last line that was cut short gets its line feed before the new entry, which then starts on
    // a line of its own. The cut line stays, and the new entry's `previous` covers it.
    line_feed_first = !tail->ends_in_line_feed;
  }
  // Invalid UTF-8 in a name or a path is replaced, never a reason to lose the entry.
  const std::string line = LedgerJson(entry, *last_).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::error_code ec;
  // Asked before the stream is opened, because opening creates the file.
  const bool is_new = !std::filesystem::exists(path(), ec);
  std::ofstream out(path(), std::ios::binary | std::ios::app);
  if (!out) return std::unexpected(FileError("open", file_, errno).Wrap("export ledger"));
  // Who exported whom is the user's own business, like the rest of the data folder: owner only
  // (on Windows the folder's own access list already keeps other users out).
  if (is_new) {
    std::filesystem::permissions(path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
  }
  out << (line_feed_first ? "\n" : "") << line << '\n';
  // Flushed before the test below, so that an error in writing buffered bytes is seen here.
  out.flush();
  if (!out) {
    // What reached the disk is unknown: read the tail again next time.
    last_.reset();
    return std::unexpected(FileError("write", file_, errno).Wrap("export ledger"));
  }
  // Set before the head is saved: the line is in the file even if saving fails, and the next entry
  // must follow it.
  last_ = Sha256Hex(line);
  if (head_.save) {
    // The entry is written; without its head a check names it as not recorded.
    if (Status kept = head_.save(*last_); !kept) return std::unexpected(kept.error().Wrap("export ledger head"));
  }
  return {};
}

Result<std::optional<std::string>> Ledger::Head() const {
  // Without a load hook there is no head, and CheckLedger then checks the chain alone.
  if (!head_.load) return std::optional<std::string>();
  return head_.load();
}

Result<std::vector<std::string>> Ledger::Lines() const {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return lines;
  const uintmax_t size = std::filesystem::file_size(file_, ec);
  if (ec) return std::unexpected(Error(fmt::format("stat {}: {}", PathText(file_), ec.message())));
  // Checked before reading, as all lines are held in memory at once.
  if (size > kMaxLedgerBytes) return std::unexpected(Error(fmt::format("{}: larger than 64 MiB", PathText(file_))));
  std::ifstream in(path(), std::ios::binary);
  if (!in) return std::unexpected(FileError("open", file_, errno));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (in.bad()) return std::unexpected(FileError("read", file_, EIO));
  return lines;
}

LedgerCheck CheckLedger(const std::vector<std::string>& lines, const std::optional<std::string>& head) {
  LedgerCheck check;
  std::string previous(kLedgerGenesis);
  for (const std::string& line : lines) {
    ++check.entries;
    auto broken = [&](std::string why) {
      check.broken = check.entries;
      check.why = std::move(why);
      return check;
    };
    nlohmann::json j = ParseJsonOrDiscarded(line);
    if (!j.is_object()) return broken("not a JSON object");
    // A missing key and a value that is not a string both read as "", so neither passes as a
    // result.
    auto text = [&](const char* key) -> std::string {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string result = text("result");
    if (result != "finished" && result != "failed" && result != "cancelled") return broken("no result");
    if (text("previous") != previous) {
      return broken(check.entries == 1 ? "the first entry does not start the chain (entries before it were removed)"
                                       : fmt::format("it does not follow line {} (that line was edited, or lines "
                                                     "were removed or inserted between them)",
                                                     check.entries - 1));
    }
    previous = Sha256Hex(line);
  }
  check.head = head.has_value();
  if (head && *head != previous) {
    check.broken = std::max<size_t>(check.entries, 1);
    check.why = check.entries == 0
                    ? "the ledger is empty, but the service recorded entries (they were removed)"
                    : "it is not the last entry the service recorded (it was edited, or entries after it were "
                      "removed, or it was added)";
  }
  return check;
}

}  // namespace quork::archive
