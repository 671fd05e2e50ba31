/*
 * Keeps conversation records as one byte stream and hands them back by index. Append adds to the
 * tail in memory and spills it to a temporary file once it is large enough; Seal writes out the
 * rest, closes the writer and opens the same file for reading. At looks up a record's offset and
 * decodes it from memory or from a window of the file. Offsets count from the start of the whole
 * stream, so memory_begin_ divides what is in the file from what is still in memory.
 */
#include "archive/conversation_list.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "crypto/bytes.h"
#include "crypto/random.h"
#include "frame/path.h"

namespace quork::archive {
namespace {

// A record: the group id, type and name, each as a u32 length and its bytes.
// The file lives only as long as the export, so the byte order is the machine's.
void PutText(std::string& out, std::string_view text) {
  const auto n = static_cast<uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(text);
}

// Sizes are checked before each read, so a cut-off record gives false instead of a read past its
// end. `out` gets a copy, so a decoded record outlives the window it came from.
bool TakeText(std::string_view& in, std::string& out) {
  uint32_t n = 0;
  if (in.size() < sizeof n) return false;
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  if (in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

Result<backend::TeamsGroup> Decode(std::string_view record) {
  backend::TeamsGroup group;
  // Bytes left after the name count as damage too: the offsets and the lengths then disagree.
  if (!TakeText(record, group.group_id) || !TakeText(record, group.group_type) || !TakeText(record, group.name) ||
      !record.empty()) {
    return std::unexpected(Error("the conversation list's file is damaged"));
  }
  return group;
}

}  // namespace

ConversationList::ConversationList(std::filesystem::path folder) : ConversationList(std::move(folder), Limits{}) {}

ConversationList::ConversationList(std::filesystem::path folder, Limits limits)
    : folder_(std::move(folder)), limits_(limits) {}

ConversationList::~ConversationList() { RemoveFile(); }

void ConversationList::RemoveFile() {
  // Both streams are closed before the removal, since Windows can refuse to remove an open file.
  writer_.reset();
  if (reader_.is_open()) reader_.close();
  if (file_path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(file_path_, ignored);
  file_path_.clear();
}

Status ConversationList::Append(const backend::TeamsGroup& group) {
  if (starts_.size() >= limits_.conversations) {
    return Errorf("more than {} conversations listed", limits_.conversations);
  }
  // Three 4-byte lengths plus the texts: 12 + 5 + 5 + 52 = 74. Under a limit of 100 a second such
  // record is refused, as 74 + 74 = 148. Both limits are checked before anything changes, so a
  // refused record leaves the list as it was.
  const uint64_t size = 3 * sizeof(uint32_t) + group.group_id.size() + group.group_type.size() + group.name.size();
  if (total_ + size > limits_.bytes) return Errorf("conversation list longer than {} bytes", limits_.bytes);
  starts_.push_back(total_);
  PutText(memory_, group.group_id);
  PutText(memory_, group.group_type);
  PutText(memory_, group.name);
  total_ += size;
  // The first spill waits for 4 MiB, so short lists need no file; later ones go out at 256 KiB,
  // enough for ExportFile to pass them on without buffering.
  const size_t limit = file_path_.empty() ? kMemoryBytes : kBlockSize;
  if (folder_.empty() || memory_.size() < limit) return {};
  return Spill(memory_);
}

Status ConversationList::Spill(const std::string& bytes) {
  if (file_path_.empty()) {
    Result<crypto::Bytes> random = crypto::GetRandomBytes(12);
    if (!random) return std::unexpected(random.error().Wrap("cannot name the conversation list's file"));
    // A dot name beside the conversation-kind folders, made as the export's
    // own files are (exclusively, for the owner only); never listed in
    // SHA256SUMS, and gone before the export is sealed.
    std::filesystem::path path = folder_ / Utf8Path(fmt::format(".conversations-{}.tmp", crypto::HexEncode(*random)));
    Result<std::unique_ptr<ExportFile>> made = ExportFile::CreateNew(path);
    if (!made) return std::unexpected(made.error());
    // Set only after the file was created, so RemoveFile cannot delete one that this list did not
    // make.
    file_path_ = std::move(path);
    writer_ = std::move(*made);
  }
  if (!writer_) return std::unexpected(Error("the conversation list is sealed"));
  if (Status written = writer_->Write(bytes); !written) return written;
  // Append has already counted the newest record in total_, so the tail now begins where the file
  // ends.
  memory_begin_ = total_;
  memory_.clear();
  return {};
}

void ConversationList::Clear() {
  RemoveFile();
  starts_.clear();
  total_ = 0;
  memory_.clear();
  memory_begin_ = 0;
}

Status ConversationList::Seal() {
  if (file_path_.empty()) return {};
  if (!memory_.empty()) {
    if (Status written = Spill(memory_); !written) return written;
  }
  // Close writes out what ExportFile still buffers, so it has to come before the reader opens the
  // file.
  Status closed = writer_->Close();
  writer_.reset();
  if (!closed) return closed;
  reader_.open(file_path_, std::ios::binary);
  if (!reader_) return std::unexpected(Error(fmt::format("cannot read {}", PathText(file_path_))));
  return {};
}

Result<backend::TeamsGroup> ConversationList::At(size_t i) const {
  const uint64_t begin = starts_[i];
  const uint64_t end = i + 1 < starts_.size() ? starts_[i + 1] : total_;
  if (begin >= memory_begin_) return Decode(std::string_view(memory_).substr(begin - memory_begin_, end - begin));
  // The conversations are taken in list order: a window of the file serves
  // the next ones too.
  std::lock_guard lock(read_mu_);
  if (begin < window_begin_ || end > window_begin_ + window_.size()) {
    window_begin_ = begin;
    // At least a block or the whole record, but not past the end: with total_ 1,000,000 and begin
    // 900,000, a 600-byte record loads 100,000 bytes.
    window_.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(kBlockSize, end - begin), total_ - begin)));
    // A failed read leaves the stream in an error state in which seekg would fail too.
    reader_.clear();
    reader_.seekg(static_cast<std::streamoff>(begin));
    reader_.read(window_.data(), static_cast<std::streamsize>(window_.size()));
    if (!reader_) {
      // An empty window covers no record, so the next call reads the file again.
      window_.clear();
      return std::unexpected(Error(fmt::format("cannot read {}", PathText(file_path_))));
    }
  }
  return Decode(std::string_view(window_).substr(begin - window_begin_, end - begin));
}

}  // namespace quork::archive
