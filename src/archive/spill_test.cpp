#include "archive/spill.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quork::archive {
namespace {

namespace fs = std::filesystem;

size_t Entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

bool operator==(const Export& a, const Export& b) {
  return a.sender_name == b.sender_name && a.sender_id == b.sender_id && a.body == b.body &&
         a.timestamp == b.timestamp && a.type == b.type && a.share_id == b.share_id && a.filename == b.filename &&
         a.affected_names == b.affected_names && a.message_id == b.message_id;
}

// Every field comes back as it went in, the last record first, from memory
// from blocks held in memory and from the blocks on disk alike; the file
// exists only while the spill holds more than its memory, and goes with it.
TEST(RecordSpillTest, GivesTheRecordsBackLastFirst) {
  quork::testing::TempDir dir;
  const Export shapes[] = {
      Export{},
      Export{.sender_name = "Ann Lee", .sender_id = "uid:1", .body = "hello\r\nworld", .timestamp = -5,
             .type = MessageType::kChat, .message_id = "m1"},
      Export{.sender_name = "Unknown", .body = std::string(3000, '\0'), .timestamp = INT64_MAX,
             .type = MessageType::kShare, .share_id = "s=1", .filename = "a(1).txt", .message_id = "m2"},
      Export{.type = MessageType::kGroupUsersAdded, .affected_names = {"Ann Lee", "", "Bo"}, .message_id = "m3"},
  };
  // About 790 bytes a record: one partial block; several blocks, all in
  // memory; more than the memory.
  for (size_t count : {size_t{3}, size_t{700}, size_t{2000}}) {
    SCOPED_TRACE(count);
    std::vector<Export> in;
    {
      RecordSpill spill(dir.path());
      for (size_t i = 0; i < count; ++i) {
        Export r = shapes[i % std::size(shapes)];
        r.message_id += "#" + std::to_string(i);
        ASSERT_TRUE(spill.Append(r));
        in.push_back(std::move(r));
      }
      EXPECT_EQ(Entries(dir.path()), count < 1000 ? 0u : 1u);
      std::vector<Export> out;
      ASSERT_TRUE(spill.ReadBackwards([&](Export& r) -> Status {
        out.push_back(r);
        return {};
      }));
      ASSERT_EQ(out.size(), in.size());
      for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(out[i] == in[in.size() - 1 - i]) << i;
    }
    EXPECT_EQ(Entries(dir.path()), 0u) << "the spill file goes with the spill";
  }
}

}  // namespace
}  // namespace quork::archive
