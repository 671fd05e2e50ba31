#include "archive/conversation_list.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quork::archive {
namespace {

namespace fs = std::filesystem;

size_t FilesIn(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

backend::TeamsGroup Group(size_t i, size_t name_bytes) {
  return backend::TeamsGroup{.group_id = "gid:" + std::to_string(i),
                             .group_type = i % 3 ? "Group" : "",
                             .name = std::string(name_bytes, char('a' + i % 26)) + std::string("\0\n", 2)};
}

// Every record comes back as it went in, from memory and from the file alike,
// also when four threads take them at once in list order (as the export's
// pool does); the file exists only for a list past the memory, and goes with
// the list, or with Clear.
TEST(ConversationListTest, GivesEveryRecordBack) {
  struct Case {
    const char* what;
    size_t count, name_bytes;
    bool folder;
    bool file;
  } cases[] = {
      {"empty", 0, 0, true, false},
      {"in memory", 300, 600, true, false},
      {"past the memory: a file", 9000, 600, true, true},
      {"one name longer than a block", 3, ConversationList::kMemoryBytes + 1, true, true},
      {"no folder: memory only", 9000, 600, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quork::testing::TempDir dir;
    {
      ConversationList list(c.folder ? dir.path() : fs::path());
      for (size_t i = 0; i < c.count; ++i) ASSERT_TRUE(list.Append(Group(i, c.name_bytes)));
      ASSERT_TRUE(list.Seal());
      EXPECT_EQ(FilesIn(dir.path()), c.file ? 1u : 0u);
      ASSERT_EQ(list.size(), c.count);
      std::atomic<size_t> next = 0;
      std::atomic<int> wrong = 0;
      {
        std::vector<std::jthread> pool;
        for (int t = 0; t < 4; ++t) {
          pool.emplace_back([&] {
            for (size_t i; (i = next++) < c.count;) {
              Result<backend::TeamsGroup> g = list.At(i);
              if (!g || *g != Group(i, c.name_bytes)) ++wrong;
            }
          });
        }
      }
      EXPECT_EQ(wrong, 0);
      if (c.count > 0) {
        EXPECT_EQ(*list.At(0), Group(0, c.name_bytes)) << "back to the start";
      }
    }
    EXPECT_EQ(FilesIn(dir.path()), 0u) << "the file goes with the list";
  }

  // A listing that starts over (a retried call) forgets what came before.
  quork::testing::TempDir dir;
  ConversationList list(dir.path());
  for (size_t i = 0; i < 9000; ++i) ASSERT_TRUE(list.Append(Group(i, 600)));
  EXPECT_EQ(FilesIn(dir.path()), 1u);
  list.Clear();
  EXPECT_EQ(FilesIn(dir.path()), 0u);
  for (size_t i = 0; i < 9000; ++i) ASSERT_TRUE(list.Append(Group(i + 1, 600)));
  ASSERT_TRUE(list.Seal());
  ASSERT_EQ(list.size(), 9000u);
  EXPECT_EQ(*list.At(8999), Group(9000, 600));
}

TEST(ConversationListTest, BoundsEndTheList) {
  ConversationList by_count(fs::path(), {.conversations = 3});
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(by_count.Append(Group(i, 1)));
  Status fourth = by_count.Append(Group(3, 1));
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().text(), "more than 3 conversations listed");

  ConversationList by_bytes(fs::path(), {.bytes = 100});
  ASSERT_TRUE(by_bytes.Append(Group(1, 50)));
  Status second = by_bytes.Append(Group(2, 50));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "conversation list longer than 100 bytes");
  EXPECT_EQ(by_bytes.size(), 1u);
}

}  // namespace
}  // namespace quork::archive
