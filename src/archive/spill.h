// The transcript records of one conversation while its message list is still
// arriving. The backend lists a conversation newest first and the transcript
// prints it oldest first, so the records are kept in arrival order and read
// back from the last to the first once the list has ended. Up to
// kMemoryBytes of records stay in memory, so that a short conversation makes
// no file; beyond that, the records go in blocks of kBlockSize to a file of
// their own in the export folder (created when the memory is full, removed
// when the spill goes), so that memory does not grow with the conversation.
//
// Not thread-safe: one conversation task appends and reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/export_file.h"
#include "archive/message.h"
#include "frame/error.h"

namespace quork::archive {

// A record as the spill keeps it: EncodeRecord appends its bytes to `out`
// (led by their length, which the bytes handed out by ReadBackwardsEncoded do
// not carry); DecodeRecord reads those bytes back, false when they are not a
// whole record.
void EncodeRecord(std::string& out, const Export& record);
bool DecodeRecord(std::string_view encoded, Export& record);
// The error of records that cannot be read back.
inline constexpr std::string_view kSpillDamaged = "the spilled records cannot be read back";

class RecordSpill {
 public:
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kMemoryBytes = 1 << 20;

  // Full blocks go to a new file in `folder` once kMemoryBytes are held.
  explicit RecordSpill(std::filesystem::path folder);
  ~RecordSpill();  // removes the file
  RecordSpill(const RecordSpill&) = delete;
  RecordSpill& operator=(const RecordSpill&) = delete;

  Status Append(const Export& record);
  size_t size() const { return count_; }

  // Hands every record to `each`, the last appended first; stops at the
  // first error `each` returns, or when the file cannot be read back.
  Status ReadBackwards(const std::function<Status(Export&)>& each);
  // The same with each record's bytes as kept (DecodeRecord reads them).
  Status ReadBackwardsEncoded(const std::function<Status(std::string_view)>& each);

 private:
  Status WriteBlock(const std::string& block);

  std::filesystem::path folder_;
  std::filesystem::path file_path_;     // empty until the first block is written
  std::unique_ptr<ExportFile> writer_;  // open until the spill is read back
  std::ifstream reader_;
  std::string block_;                  // records not yet written
  std::vector<std::string> held_;      // full blocks kept in memory while there is no file, oldest first
  size_t held_bytes_ = 0;              // of held_
  std::vector<uint64_t> block_ends_;  // end offset of each block in the file
  size_t count_ = 0;
};

}  // namespace quork::archive
