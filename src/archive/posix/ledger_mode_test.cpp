// The export ledger is the user's own, as every file of the data folder: mode 0600.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "archive/ledger.h"
#include "support/temp_dir.h"

namespace quork::archive {
namespace {

TEST(LedgerModeTest, TheLedgerIsReadableByItsOwnerOnly) {
  quork::testing::TempDir dir;
  const auto ledger_path = dir.path() / kLedgerName;
  Ledger ledger(ledger_path);
  LedgerEntry entry;
  entry.user_id = "uid:a";
  entry.result = "finished";
  ASSERT_TRUE(ledger.Append(entry));
  struct stat st {};
  ASSERT_EQ(::stat(ledger_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

}  // namespace
}  // namespace quork::archive
