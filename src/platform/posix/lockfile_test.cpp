#include "platform/lockfile.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace quork::platform {
namespace {

using quork::testing::ReadFile;

// A child process that lives until the object goes.
class LiveChild {
 public:
  LiveChild() {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~LiveChild() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class LockFileTest : public ::testing::Test {
 protected:
  std::filesystem::path Path() const { return dir_.path() / "Oqz-background-service.lock"; }
  LockFile Lock() const { return *LockFile::New(Path()); }
  void Write(const std::string& content) const { std::ofstream(Path()) << content; }
  std::string Self() const { return std::to_string(getpid()) + "\n"; }
  testing::TempDir dir_;
};

TEST_F(LockFileTest, NeedsAnAbsolutePath) {
  auto lock = LockFile::New("QuorkSteward/Oqz-background-service.lock");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().RootIs(ErrLockNeedAbsPath()));
  EXPECT_EQ(lock.error().text(), "Lockfiles must be given as absolute path names");
}

TEST_F(LockFileTest, TakesAFreeLockAndReleasesIt) {
  LockFile lock = Lock();
  ASSERT_TRUE(lock.TryLock());
  EXPECT_EQ(ReadFile(Path()), Self());
  EXPECT_TRUE(lock.TryLock()) << "taking it again is fine";
  EXPECT_EQ(*lock.GetOwner(), getpid());
  ASSERT_TRUE(lock.Unlock());
  EXPECT_FALSE(std::filesystem::exists(Path()));
  // Only the empty instance file is left behind, never a temporary file.
  EXPECT_EQ(lock.instance_path(), dir_.path() / "Oqz-background-service.instance");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(std::filesystem::file_size(lock.instance_path()), 0u);
  EXPECT_TRUE(Lock().TryLock()) << "released: another may take it";
}

TEST_F(LockFileTest, OnlyALiveHolderMeansBusy) {
  // A holder in this process (another object) and in another process: busy,
  // and the file stays as it is.
  LockFile holder = Lock();
  ASSERT_TRUE(holder.TryLock());
  auto taken = Lock().TryLock();
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().RootIs(ErrLockBusy()));
  EXPECT_EQ(taken.error().text(), "Locked by other process");
  EXPECT_EQ(ReadFile(Path()), Self());
  ASSERT_TRUE(holder.Unlock());

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t service = fork();
  if (service == 0) {
    LockFile held = Lock();
    char ok = held.TryLock() ? '1' : '0';
    (void)write(ready[1], &ok, 1);
    for (;;) pause();
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reap{service};
  close(ready[1]);
  char ok = '0';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, '1');
  Status refused = Lock().TryLock();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().RootIs(ErrLockBusy()));
  EXPECT_EQ(ReadFile(Path()), std::to_string(service) + "\n");
  // Killed: the system let its lock go, and the file it left is stale.
  kill(service, SIGKILL);
  waitpid(service, nullptr, 0);
  reap.pid = 0;
  EXPECT_TRUE(Lock().TryLock());
  EXPECT_EQ(ReadFile(Path()), Self());
}

TEST_F(LockFileTest, LiveProcessThatHoldsNoLockIsStale) {
  // The id of an ended service handed to another process: a live process,
  // but no service. The file is taken over, not a start refused.
  LiveChild other;
  ASSERT_TRUE(ProcessAlive(other.pid()));
  Write(std::to_string(other.pid()) + "\n");
  LockFile lock = Lock();
  ASSERT_TRUE(lock.TryLock());
  EXPECT_EQ(ReadFile(Path()), Self());
  EXPECT_TRUE(ProcessAlive(other.pid()));
  ASSERT_TRUE(lock.Unlock());
}

TEST_F(LockFileTest, StaleOrInvalidFilesAreTakenOver) {
  // Ended, but not yet reaped by its parent.
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  for (int i = 0; i < 5000 && ProcessAlive(zombie); ++i) usleep(1000);
  ASSERT_FALSE(ProcessAlive(zombie));
  const std::string contents[] = {std::to_string(zombie) + "\n", std::to_string(DeadPid()) + "\n", "", "\n",
                                  "abc\n", "0\n", "-12\n", "12 34\n", "99999999999\n"};
  for (const std::string& content : contents) {
    Write(content);
    EXPECT_TRUE(Lock().TryLock()) << content;
    EXPECT_EQ(ReadFile(Path()), Self()) << content;
  }
  waitpid(zombie, nullptr, 0);
}

TEST_F(LockFileTest, ReleaseRefusesFilesItDoesNotOwn) {
  LiveChild other;
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
  } cases[] = {{std::nullopt}, {std::to_string(other.pid()) + "\n"}, {std::to_string(DeadPid()) + "\n"}, {"junk"}};
  for (const Case& c : cases) {
    std::filesystem::remove(Path());
    if (c.content) Write(*c.content);
    auto released = Lock().Unlock();
    ASSERT_FALSE(released);
    EXPECT_TRUE(released.error().RootIs(ErrLockRogueDeletion())) << released.error().text();
    EXPECT_EQ(std::filesystem::exists(Path()), c.content.has_value());
  }
  // Any other read failure comes as it is.
  std::filesystem::remove(Path());
  std::filesystem::create_directory(Path());
  auto released = Lock().Unlock();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().text(), "read " + Path().string() + ": is a directory");
}

// Eight processes try at once, with no file, with a stale one and with an
// invalid one: exactly one of them holds the lock afterwards. A takeover is
// a race of its own (each contender finds the stale file), so it runs a few
// rounds.
TEST_F(LockFileTest, OfManyAtOnceExactlyOneWins) {
  constexpr int kProcesses = 8;
  const pid_t dead = DeadPid();
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    int rounds;
  } cases[] = {{"no file", std::nullopt, 1},
               {"stale file", std::to_string(dead) + "\n", 20},
               {"invalid file", "garbage", 20}};
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      std::filesystem::remove(Path());
      if (c.content) Write(*c.content);
      int start[2], results[2], finish[2];
      ASSERT_EQ(pipe(start), 0);
      ASSERT_EQ(pipe(results), 0);
      ASSERT_EQ(pipe(finish), 0);
      std::vector<pid_t> children;
      for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
          char ch;
          close(start[1]);
          close(finish[1]);
          (void)read(start[0], &ch, 1);  // wait until all are ready
          LockFile lock = Lock();  // held while it lives
          char won = lock.TryLock() ? '1' : '0';
          (void)write(results[1], &won, 1);
          (void)read(finish[0], &ch, 1);  // stay alive while the others try
          _exit(0);
        }
        children.push_back(pid);
      }
      close(start[0]);
      close(start[1]);
      int winners = 0;
      for (int i = 0; i < kProcesses; ++i) {
        char won = '0';
        ASSERT_EQ(read(results[0], &won, 1), 1);
        winners += won == '1';
      }
      close(finish[0]);
      close(finish[1]);
      close(results[0]);
      close(results[1]);
      for (pid_t pid : children) waitpid(pid, nullptr, 0);
      ASSERT_EQ(winners, 1) << c.name << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace quork::platform
