// A temporary folder removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include "frame/path.h"

namespace quork::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return PathText(path_); }

 private:
  std::filesystem::path path_;
};

}  // namespace quork::testing
