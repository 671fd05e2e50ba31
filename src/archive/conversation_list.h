// The member's conversations as the backend listed them, held compactly while
// the export runs: the records in one byte stream, in memory up to
// kMemoryBytes, beyond that in a file of their own in the export folder
// (created when the memory is full, removed when the list goes), so that a
// member with 100,000 conversations costs eight bytes of memory for each (its
// place in the stream), not its record with the sealed name.
//
// Bounded, as everything from outside: more than kMaxConversations
// conversations, or more than kMaxBytes of records, fail the list ("more than
// 1000000 conversations listed", "conversation list longer than 1073741824
// bytes"); far above any member's archive, and an end for a list without one.
//
// Thread-safety: Append, Clear and Seal from one thread while the list is read;
// once sealed, At from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive/export_file.h"
#include "backend/records.h"
#include "frame/error.h"

namespace quork::archive {

class ConversationList {
 public:
  static constexpr size_t kMemoryBytes = 4 << 20;
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kMaxConversations = 1'000'000;
  static constexpr uint64_t kMaxBytes = uint64_t{1} << 30;
  struct Limits {
    size_t conversations = kMaxConversations;
    uint64_t bytes = kMaxBytes;
  };

  // The file, when one is needed, goes into `folder`; an empty path keeps
  // the whole list in memory.
  explicit ConversationList(std::filesystem::path folder);
  ConversationList(std::filesystem::path folder, Limits limits);
  ~ConversationList();  // removes the file
  ConversationList(const ConversationList&) = delete;
  ConversationList& operator=(const ConversationList&) = delete;

  Status Append(const backend::TeamsGroup& group);
  // Forgets every record (a listing that starts over).
  void Clear();
  // The list is complete: what is still in memory goes to the file, which is
  // then read from. Call once, before At.
  Status Seal();

  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // The record at `i` < size(); an error when the file cannot be read back.
  Result<backend::TeamsGroup> At(size_t i) const;

 private:
  Status Spill(const std::string& bytes);
  void RemoveFile();

  std::filesystem::path folder_;
  Limits limits_;
  std::vector<uint64_t> starts_;  // where each record begins in the stream
  uint64_t total_ = 0;            // bytes of the stream
  std::string memory_;            // the stream from memory_begin_ to its end
  uint64_t memory_begin_ = 0;
  std::filesystem::path file_path_;     // empty while everything is in memory
  std::unique_ptr<ExportFile> writer_;  // open until sealed
  mutable std::mutex read_mu_;          // guards the reader and its window
  mutable std::ifstream reader_;
  mutable std::string window_;  // bytes of the file from window_begin_
  mutable uint64_t window_begin_ = 0;
};

}  // namespace quork::archive
