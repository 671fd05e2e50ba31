/*
 * Runs KeyBackup against a fake key service and a fake backend client, and checks both the outcome
 * and what is left in storage. The table test makes one step fail per case and compares the stored
 * backup, the call counts and the log; the second test covers the owner check, which ends the run
 * before any key is made.
 */
#include "session/key_backup.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/fakes_for_test.h"
#include "frame/log.h"
#include "keys/fakes_for_test.h"

namespace quork::session {
namespace {

using ::testing::HasSubstr;

const backend::HeaderMap kSessionHeaders{{"Authorization", "Bearer t"}};

// A failure in the middle of a key backup leaves the backup that was stored
// before (or, when it cannot even be put back, says so); nothing is written
// before the earlier backup has been read.
TEST(KeyBackupTest, FailureInTheMiddleKeepsTheEarlierBackup) {
  struct Case {
    std::string name;
    std::optional<Error> snapshot_error, restore_error;
    // The status the fake backend gives to key uploads: 204 lets the run finish, 403 makes every
    // attempt fail.
    int add_status;
    KeyBackupOutcome::Answer answer;
    std::string error;   // the outcome's error text, "" for none
    // "earlier" means the old backup is in place, "keys of uid:admin" that the new one is.
    std::string stored;  // the backup afterwards
    // Both count attempts: a refused upload gives 3 and 3, as each retry stores the backup and
    // then uploads.
    int backups, uploads;
    std::string logged;  // a line the run logs, "" for none
  };
  using A = KeyBackupOutcome::Answer;
  const std::vector<Case> cases = {
      {"stored and published", {}, {}, 204, A::kDone, "", "keys of uid:admin", 1, 1, ""},
      {"earlier backup unreadable: nothing written", Error("metadata down"), {}, 204, A::kNoSnapshot,
       "cannot read the earlier key backup: metadata down", "earlier", 0, 0, ""},
      {"upload refused every time: earlier backup back", {}, {}, 403, A::kNotStored, "key already exists",
       "earlier", 3, 3, "Error backing keys up: key already exists"},
      {"earlier backup cannot be put back: logged", {}, Error("metadata gone"), 403, A::kNotStored,
       "key already exists", "keys of uid:admin", 3, 3, "cannot restore the earlier key backup: metadata gone"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string log;
    // The sink holds a reference to this iteration's `log`, so it is reset after the run, before
    // the string goes out of scope.
    log::SetSink([&log](std::string_view line) { log.append(line); });
    keys::testing::FakeSessionKeys keys;
    keys.owner = "uid:admin";
    keys.make_keys = true;
    keys.stored = "earlier";
    keys.snapshot_error = tc.snapshot_error;
    keys.restore_error = tc.restore_error;
    auto me = std::make_shared<backend::testing::FakeMe>();
    me->add_status = tc.add_status;
    AccountService account("http://unused");
    account.SetClient(me);
    // The sleeper does nothing, so the retries run without waiting.
    const KeyBackup backup(account, keys, {backend::WithSleeper([](std::chrono::milliseconds) {})});

    const KeyBackupOutcome outcome = backup.Run(nullptr, kSessionHeaders, Secret("a passphrase"));
    log::SetSink({});
    EXPECT_EQ(outcome.answer, tc.answer);
    EXPECT_EQ(outcome.error ? outcome.error->text() : "", tc.error);
    EXPECT_EQ(keys.stored, tc.stored);
    EXPECT_EQ(keys.backups, tc.backups);
    // With an unreadable snapshot this is 0, which shows that the run stopped before the store
    // step.
    EXPECT_EQ(me->adds.load(), tc.uploads);
    if (!tc.logged.empty()) {
      EXPECT_THAT(log, HasSubstr(tc.logged));
    }
  }
}

TEST(KeyBackupTest, NoKeysAreMadeWithoutAnOwner) {
  keys::testing::FakeSessionKeys keys;
  // Key making is enabled, so the zero counts below come from the missing owner.
  keys.make_keys = true;
  // Needs no fake client, because the run is refused before the account is used.
  AccountService account("http://unused");
  const KeyBackupOutcome outcome = KeyBackup(account, keys).Run(nullptr, kSessionHeaders, Secret("a passphrase"));
  EXPECT_EQ(outcome.answer, KeyBackupOutcome::Answer::kRefused);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->Is(ErrorKind::kForbidden));
  EXPECT_EQ(keys.created, 0);
  EXPECT_EQ(keys.backups, 0);
}

}  // namespace
}  // namespace quork::session
