/*
 * Runs Ledger on files in a temporary folder and hands the lines it wrote to CheckLedger, first as
 * written and then altered. Entry supplies the records, and the tests parse lines back to compare
 * `previous` with the hash of the line before. The altered cases come in two groups: breaks that
 * the chain shows by itself, and changes at the end that show only against a separately kept head.
 * A last test covers a line that was cut short.
 */
#include "archive/ledger.h"

#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "archive/integrity.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace quork::archive {
namespace {

// Fills the optional parts by outcome: only "finished" gets a digest and only "failed" an error
// text. That text is 5023 bytes, well over kMaxLedgerErrorBytes, so appending it exercises the
// cut. Times are fixed, which keeps the entries the same from run to run.
LedgerEntry Entry(std::string user, std::string result) {
  LedgerEntry e;
  e.time = "2024-03-05T10:02:07.31542Z";
  e.admin = "uid:admin";
  e.user_id = std::move(user);
  e.firstname = "Xena";
  e.lastname = "Export";
  e.team_id = "tid:1";
  e.start = "2024-03-01T00:00:00Z";
  e.end = "2024-03-05T10:02:07.31542Z";
  e.folder = "/exports/Xena_Export_2024-03-05T110207.315";
  if (result == "finished") e.export_json = std::string(64, 'a');
  if (result == "failed") e.error = "Archive export failed: " + std::string(5000, 'x');
  // Moved last, because the two comparisons above still read `result`.
  e.result = std::move(result);
  return e;
}

using quork::testing::ReadFile;

TEST(LedgerTest, EntriesChainAndSurviveARestart) {
  quork::testing::TempDir dir;
  const auto ledger_path = dir.path() / kLedgerName;
  {
    Ledger ledger(ledger_path);
    ASSERT_TRUE(ledger.Append(Entry("uid:a", "finished")));
    ASSERT_TRUE(ledger.Append(Entry("uid:b", "failed")));
  }
  Ledger again(ledger_path);  // a new process: chains to what is on disk
  ASSERT_TRUE(again.Append(Entry("uid:c", "cancelled")));
  Result<std::vector<std::string>> lines = again.Lines();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ(nlohmann::json::parse((*lines)[0])["previous"], kLedgerGenesis);
  EXPECT_EQ(nlohmann::json::parse((*lines)[2])["previous"], Sha256Hex((*lines)[1]));
  nlohmann::json failed = nlohmann::json::parse((*lines)[1]);
  EXPECT_EQ(failed["result"], "failed");
  EXPECT_EQ(failed["exportJson"], nullptr);
  EXPECT_LE(failed["error"].get<std::string>().size(), kMaxLedgerErrorBytes);
  LedgerCheck check = CheckLedger(*lines);
  EXPECT_FALSE(check.broken) << check.why;
  EXPECT_EQ(check.entries, 3u);
}

TEST(LedgerTest, CheckNamesTheFirstBreak) {
  quork::testing::TempDir dir;
  Ledger ledger(dir.path() / kLedgerName);
  for (const char* user : {"uid:a", "uid:b", "uid:c", "uid:d"}) ASSERT_TRUE(ledger.Append(Entry(user, "finished")));
  const std::vector<std::string> good = *ledger.Lines();

  // Works on a copy of `good`, so the cases stay independent of one another. ordered_json keeps
  // the members in their order when the line is parsed and dumped again.
  auto edited = [&](size_t i, std::function<void(nlohmann::ordered_json&)> edit) {
    std::vector<std::string> lines = good;
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(lines[i]);
    edit(j);
    lines[i] = j.dump();
    return lines;
  };
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    size_t broken;
    std::string why;
  };
  const Case cases[] = {
      {"member of the second entry edited",
       edited(1, [](auto& j) { j["member"]["userID"] = "uid:z"; }), 3, "does not follow line 2"},
      {"result of the first entry edited", edited(0, [](auto& j) { j["result"] = "failed"; }), 2,
       "does not follow line 1"},
      {"third entry removed", {good[0], good[1], good[3]}, 3, "does not follow line 2"},
      {"first entry removed", {good[1], good[2], good[3]}, 1, "does not start the chain"},
      {"entries swapped", {good[0], good[2], good[1], good[3]}, 2, "does not follow line 1"},
      {"garbage line", {good[0], "{not json", good[1]}, 2, "not a JSON object"},
      {"no result", edited(2, [](auto& j) { j.erase("result"); }), 3, "no result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerCheck check = CheckLedger(c.lines);
    ASSERT_TRUE(check.broken);
    EXPECT_EQ(*check.broken, c.broken);
    EXPECT_NE(check.why.find(c.why), std::string::npos) << check.why;
  }
}

TEST(LedgerTest, TheHeadKeptApartShowsTheEndOfTheLedger) {
  quork::testing::TempDir dir;
  std::optional<std::string> kept;
  // The digest arrives as a view, so it is copied into a string that outlives the call. Both
  // functions share `kept`, which the checks below also read directly.
  LedgerHeadStore store{.save = [&](std::string_view digest) -> Status {
                          kept = std::string(digest);
                          return {};
                        },
                        .load = [&]() -> Result<std::optional<std::string>> { return kept; }};
  Ledger ledger(dir.path() / kLedgerName, store);
  EXPECT_FALSE(CheckLedger(*ledger.Lines(), *ledger.Head()).broken);  // empty, no head yet
  for (const char* user : {"uid:a", "uid:b", "uid:c"}) ASSERT_TRUE(ledger.Append(Entry(user, "finished")));
  const std::vector<std::string> good = *ledger.Lines();
  // The first star unwraps the Result, the second the optional inside it.
  ASSERT_EQ(**ledger.Head(), Sha256Hex(good[2]));
  LedgerCheck whole = CheckLedger(good, kept);
  EXPECT_FALSE(whole.broken) << whole.why;
  EXPECT_TRUE(whole.head);

  nlohmann::ordered_json forged = nlohmann::ordered_json::parse(good[2]);
  forged["result"] = "failed";
  // Names the hash of the true last line, so the chain accepts it and only the head can give it
  // away.
  nlohmann::ordered_json added = LedgerJson(Entry("uid:d", "finished"), Sha256Hex(good[2]));
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    size_t broken;
  };
  const Case cases[] = {
      {"last entry edited", {good[0], good[1], forged.dump()}, 3},
      {"last entry removed", {good[0], good[1]}, 2},
      {"every entry removed", {}, 1},
      {"an entry added, chained", {good[0], good[1], good[2], added.dump()}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerCheck check = CheckLedger(c.lines, kept);
    ASSERT_TRUE(check.broken);
    EXPECT_EQ(*check.broken, c.broken);
  }
  // Without a head the chain alone cannot tell.
  EXPECT_FALSE(CheckLedger({good[0], good[1]}).broken);
}

TEST(LedgerTest, AnEntryCutShortStaysVisibleAfterTheNextAppend) {
  quork::testing::TempDir dir;
  const auto ledger_path = dir.path() / kLedgerName;
  {
    Ledger ledger(ledger_path);
    ASSERT_TRUE(ledger.Append(Entry("uid:a", "finished")));
  }
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // next Ledger reads them.
  std::ofstream(ledger_path, std::ios::binary | std::ios::app) << R"({"time": "2024)";  // a write cut short
  Ledger again(ledger_path);
  ASSERT_TRUE(again.Append(Entry("uid:b", "finished")));
  std::vector<std::string> lines = *again.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"time": "2024)");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["previous"], Sha256Hex(lines[1]));
  LedgerCheck check = CheckLedger(lines);
  ASSERT_TRUE(check.broken);
  EXPECT_EQ(*check.broken, 2u);
  EXPECT_TRUE(ReadFile(ledger_path).ends_with("\n"));
}

}  // namespace
}  // namespace quork::archive
