// One small JSON file in the data folder, read and written whole.
//
// Each provider has its own lock, held for one whole read or write; writes
// replace the file atomically (a temporary file in the same folder, renamed
// into place) with mode 0600, so no reader ever sees half a file.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"

namespace quork::config {

// The file interface of the configuration service.
class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  // The file's bytes. ErrNotFound() itself when the file does not exist.
  virtual Result<std::string> GetConfig(const Context* ctx) = 0;
  // Replaces the file's content.
  virtual Status SetConfig(const Context* ctx, std::string_view bytes) = 0;
};

// Resolves a file name to its path in the data folder, creating the folder
// when it is missing (the environment's DataFile at start-up). Its failure is the
// folder creation's error.
using PathResolver = std::function<Result<std::filesystem::path>(std::string_view file_name)>;

class FileSystemConfigProvider final : public ConfigProvider {
 public:
  FileSystemConfigProvider(std::string filename, PathResolver resolve);

  // Failures: the path's error wrapped as "cannot get filepath: cannot create
  // directory: ..."; ErrNotFound() for a missing file; other read failures
  // wrapped with "Unable to get config".
  Result<std::string> GetConfig(const Context* ctx) override;
  // Failures: the path's error as above; a write failure unwrapped.
  Status SetConfig(const Context* ctx, std::string_view bytes) override;

  const std::string& filename() const { return filename_; }

  // Removes the temporary files a write of this file left behind when the
  // process ended between making one and renaming it into place (regular
  // files named "<filename>.tmp-..." beside it; one of "proxy.config" may
  // hold the sealed password). Only while the data folder's lock is held, so
  // that no other writer's file is taken. Returns the paths removed.
  std::vector<std::filesystem::path> RemoveStaleTemporaryFiles();

 private:
  Result<std::filesystem::path> Path() const;

  std::mutex mu_;  // one whole read or write at a time
  std::string filename_;
  PathResolver resolve_;
};

}  // namespace quork::config
