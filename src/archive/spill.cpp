/*
 * Keeps records in arrival order and hands them back newest first. Append encodes each record into
 * block_; full blocks collect in held_ until the memory limit, then WriteBlock moves them to a
 * file and notes where each ends. Reading goes through the same three places in reverse: block_,
 * held_, then the file from its last block. The first read that reaches the file closes the
 * writer, after which no further block can be written.
 */
#include "archive/spill.h"

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "crypto/bytes.h"
#include "crypto/random.h"
#include "frame/path.h"

namespace quork::archive {
namespace {

// A record: its length (u32), then the fields in a fixed order; texts as a
// u32 length and their bytes. The file lives only as long as the export's
// process, so the byte order is the machine's.
void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void PutI64(std::string& out, int64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
// The length in front lets a text hold any bytes, zero bytes and line breaks included.
void PutText(std::string& out, std::string_view text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// A cursor over one record's bytes. at_ never passes the end of data_, so data_.size() - at_
// cannot wrap, and comparing a length with that remainder avoids the overflow that at_ + n could
// bring.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool U32(uint32_t& v) { return Raw(&v, sizeof v); }
  bool I64(int64_t& v) { return Raw(&v, sizeof v); }
  bool Text(std::string& out) {
    uint32_t n = 0;
    if (!U32(n) || n > data_.size() - at_) return false;
    out.assign(data_.substr(at_, n));
    at_ += n;
    return true;
  }
  bool done() const { return at_ == data_.size(); }

 private:
  // Copies with memcpy because a number that follows a text can lie at any alignment.
  bool Raw(void* out, size_t n) {
    if (n > data_.size() - at_) return false;
    std::memcpy(out, data_.data() + at_, n);
    at_ += n;
    return true;
  }
  std::string_view data_;
  size_t at_ = 0;
};

}  // namespace

void EncodeRecord(std::string& out, const Export& r) {
  // An offset rather than a pointer, since the appends below may reallocate out, which can already
  // hold earlier records.
  const size_t start = out.size();
  PutU32(out, 0);  // the length, set below
  PutText(out, r.sender_name);
  PutText(out, r.sender_id);
  PutText(out, r.body);
  PutI64(out, r.timestamp);
  PutU32(out, static_cast<uint32_t>(r.type));
  PutText(out, r.share_id);
  PutText(out, r.filename);
  PutU32(out, static_cast<uint32_t>(r.affected_names.size()));
  for (const std::string& name : r.affected_names) PutText(out, name);
  PutText(out, r.message_id);
  // The length leaves out its own four bytes. An empty record has six text lengths (24), the
  // timestamp (8), the type (4) and the name count (4), so 40 is stored and out grows by 44.
  const uint32_t length = static_cast<uint32_t>(out.size() - start - sizeof(uint32_t));
  std::memcpy(out.data() + start, &length, sizeof length);
}

bool DecodeRecord(std::string_view data, Export& r) {
  Reader in(data);
  uint32_t type = 0, names = 0;
  if (!in.Text(r.sender_name) || !in.Text(r.sender_id) || !in.Text(r.body) || !in.I64(r.timestamp) ||
      !in.U32(type) || !in.Text(r.share_id) || !in.Text(r.filename) || !in.U32(names)) {
    return false;
  }
  r.type = static_cast<MessageType>(type);
  // The caller may reuse r, as ReadBackwards does, so names from the previous record must go
  // first.
  r.affected_names.clear();
  // Nothing is reserved from the stored count: a count too large for the data ends at the first
  // name that cannot be read.
  for (uint32_t i = 0; i < names; ++i) {
    if (!in.Text(r.affected_names.emplace_back())) return false;
  }
  // Bytes left over after the last field also make the record invalid.
  return in.Text(r.message_id) && in.done();
}

namespace {

Error Damaged() { return Error(std::string(kSpillDamaged)); }

// The records of one block from the last to the first, encoded.
Status EachBackwards(std::string_view block, const std::function<Status(std::string_view)>& each) {
  // Lengths stand before their records, so a block can only be walked forwards; the spans make the
  // way back possible. Two records of 40 bytes give (4, 40) and (48, 40). The whole block is
  // checked before its first record is handed out.
  std::vector<std::pair<size_t, size_t>> spans;  // offset and length of each record
  for (size_t at = 0; at < block.size();) {
    uint32_t length = 0;
    if (block.size() - at < sizeof length) return std::unexpected(Damaged());
    std::memcpy(&length, block.data() + at, sizeof length);
    at += sizeof length;
    if (length > block.size() - at) return std::unexpected(Damaged());
    spans.emplace_back(at, length);
    at += length;
  }
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (Status s = each(block.substr(it->first, it->second)); !s) return s;
  }
  return {};
}

}  // namespace

RecordSpill::RecordSpill(std::filesystem::path folder) : folder_(std::move(folder)) {}

RecordSpill::~RecordSpill() {
  if (file_path_.empty()) return;
  // Both handles are let go before the removal, as some platforms refuse to remove an open file.
  writer_.reset();
  reader_.close();
  std::error_code ignored;
  std::filesystem::remove(file_path_, ignored);
}

Status RecordSpill::Append(const Export& record) {
  EncodeRecord(block_, record);
  ++count_;
  if (block_.size() < kBlockSize) return {};
  if (file_path_.empty()) {
    held_bytes_ += block_.size();
    held_.push_back(std::move(block_));
    // A moved-from string has no specified content, so it is cleared before the next record is
    // appended.
    block_.clear();
    // Each held block has at least 262144 bytes, so the fourth at the latest reaches the limit of
    // 1048576 and starts the file.
    if (held_bytes_ < kMemoryBytes) return {};
    // The memory is full: the held blocks go to the file, oldest first, and
    // every full block after them.
    for (const std::string& held : held_) {
      if (Status written = WriteBlock(held); !written) return written;
    }
    held_.clear();
    held_bytes_ = 0;
    return {};
  }
  Status written = WriteBlock(block_);
  block_.clear();
  return written;
}

Status RecordSpill::WriteBlock(const std::string& block) {
  if (file_path_.empty()) {
    Result<crypto::Bytes> random = crypto::GetRandomBytes(12);
    if (!random) return std::unexpected(random.error().Wrap("cannot name the spill file"));
    // A dot name beside the conversation-kind folders, made as the export's
    // own files are (exclusively, for the owner only); never listed in
    // SHA256SUMS, and gone before the export is sealed.
    file_path_ = folder_ / Utf8Path(fmt::format(".records-{}.tmp", crypto::HexEncode(*random)));
    Result<std::unique_ptr<ExportFile>> made = ExportFile::CreateNew(file_path_);
    if (!made) {
      // With the path cleared, the destructor will not remove a file that this spill did not
      // create.
      file_path_.clear();
      return std::unexpected(made.error());
    }
    writer_ = std::move(*made);
  }
  if (!writer_) return std::unexpected(Error("the spill is being read"));
  if (Status written = writer_->Write(block); !written) return written;
  // Ends are running totals: blocks of 262200 and 262300 bytes give 262200 and 524500.
  block_ends_.push_back((block_ends_.empty() ? 0 : block_ends_.back()) + block.size());
  return {};
}

Status RecordSpill::ReadBackwards(const std::function<Status(Export&)>& each) {
  // The same object is passed to each call, so a callback that wants to keep a record must copy or
  // move it out.
  Export record;  // its buffers reused
  return ReadBackwardsEncoded([&](std::string_view encoded) -> Status {
    if (!DecodeRecord(encoded, record)) return std::unexpected(Damaged());
    return each(record);
  });
}

Status RecordSpill::ReadBackwardsEncoded(const std::function<Status(std::string_view)>& each) {
  if (Status s = EachBackwards(block_, each); !s) return s;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (Status s = EachBackwards(*it, each); !s) return s;
  }
  if (block_ends_.empty()) return {};
  // Only the first read finds a writer; later ones use the reader already open. Binary mode keeps
  // the bytes in line with the offsets in block_ends_.
  if (writer_) {
    Status closed = writer_->Close();
    writer_.reset();
    if (!closed) return closed;
    reader_.open(file_path_, std::ios::binary);
  }
  // One block of the file is in memory at a time, and the views given to the callback are valid
  // only during its call.
  std::string block;
  for (size_t i = block_ends_.size(); i > 0; --i) {
    // A block begins where the one before it ends, the first at 0. With ends 262200 and 524500, i
    // = 2 reads 262300 bytes from 262200.
    const uint64_t begin = i == 1 ? 0 : block_ends_[i - 2];
    block.resize(static_cast<size_t>(block_ends_[i - 1] - begin));
    reader_.seekg(static_cast<std::streamoff>(begin));
    reader_.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (!reader_) return std::unexpected(Error(fmt::format("cannot read the spill file {}", PathText(file_path_))));
    if (Status s = EachBackwards(block, each); !s) return s;
  }
  return {};
}

}  // namespace quork::archive
