// What an export file does on every system: buffering, the digest of what
// reaches the disk, the bookkeeping of the manifest. The system calls are in
// the platform folders.
#include "archive/export_file.h"

#include <cerrno>

namespace quork::archive {

ExportFile::ExportFile(std::intptr_t fd, std::filesystem::path path, Manifest* manifest)
    : fd_(fd), path_(std::move(path)), manifest_(manifest) {
  buffer_.reserve(kBufferSize);
  if (manifest_ != nullptr) hash_ = std::make_unique<Sha256>();
}

ExportFile::~ExportFile() { (void)Close(); }

Status ExportFile::WriteAll(const char* data, size_t size) {
  // The digest is taken from the very bytes handed to the disk, while they
  // are still in the cache: no file is ever read back.
  if (hash_ && !digest_taken_) hash_->Update(std::string_view(data, size));
  if (Status written = WriteToDisk(data, size); !written) {
    failed_ = true;
    return written;
  }
  size_ += size;
  if (manifest_ != nullptr) manifest_->AddBytes(size);
  return {};
}

Status ExportFile::Write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(FileError("write", path_, EBADF));
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return {};
  }
  if (Status flushed = Flush(); !flushed) return flushed;
  // Large pieces go straight to the disk instead of through the buffer.
  if (bytes.size() >= kBufferSize) return WriteAll(bytes.data(), bytes.size());
  buffer_.append(bytes);
  return {};
}

Status ExportFile::Flush() {
  if (buffer_.empty()) return {};
  if (fd_ < 0) return std::unexpected(FileError("write", path_, EBADF));
  Status written = WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
  return written;
}

Status ExportFile::Close() {
  if (fd_ < 0) return {};
  Status result = Flush();
  if (Status closed = CloseOnDisk(); !closed && result) result = closed;
  fd_ = -1;
  // A failed close after whole writes leaves the content as written.
  if (manifest_ != nullptr && !failed_ && hash_) manifest_->Record(path_, hash_->HexDigest(), size_);
  return result;
}

std::unique_ptr<Sha256> ExportFile::TakeDigest() {
  if (hash_) digest_taken_ = true;
  return std::move(hash_);
}

void ExportFile::ReturnDigest(std::unique_ptr<Sha256> digest) { hash_ = std::move(digest); }

}  // namespace quork::archive
