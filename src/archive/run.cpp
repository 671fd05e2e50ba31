/*
 * Keeps the list of messages an export leaves out and closes it at the end. The first failure
 * sticks in skipped_error_: later messages are still counted but no longer written.
 */
#include "archive/run.h"

#include "archive/jsonl.h"

namespace quork::archive {

void ExportRun::LeaveOut(const SkippedMessage& message) {
  std::lock_guard lock(mu_);
  ++skipped_[std::string(message.reason)];
  if (skipped_error_) return;
  // Made under mu_, so concurrent tasks make it once; CreateNew would refuse the name a second
  // time.
  if (!skipped_file_) {
    Result<std::unique_ptr<ExportFile>> file = ExportFile::CreateNew(info_.folder / kSkippedName, &manifest_);
    if (!file) {
      skipped_error_ = file.error();
      return;
    }
    skipped_file_ = std::move(*file);
  }
  if (Status written = skipped_file_->Write(SkippedLine(message)); !written) skipped_error_ = written.error();
}

Status ExportRun::CloseSkipped() {
  std::lock_guard lock(mu_);
  if (!skipped_file_ && !skipped_error_) {
    Result<std::unique_ptr<ExportFile>> file = ExportFile::CreateNew(info_.folder / kSkippedName, &manifest_);
    if (!file) return std::unexpected(file.error());
    skipped_file_ = std::move(*file);
  }
  // Closed even after a failed write, whose error is then the one returned.
  if (skipped_file_) {
    Status closed = skipped_file_->Close();
    if (!closed && !skipped_error_) skipped_error_ = closed.error();
  }
  if (skipped_error_) return std::unexpected(*skipped_error_);
  return {};
}

}  // namespace quork::archive
