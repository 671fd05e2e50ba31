// The application-data folder and the service's data folder in it.
//
// Application-data folder: $APPDATA when set and not empty; else
// $XDG_CONFIG_HOME when it is an absolute path; else $HOME/.config when $HOME
// is an absolute path; else none (the empty text). The data folder is the
// application-data folder joined with the folder's name (the -datafolder
// flag); without an application-data folder it is a relative path, which the
// lock file refuses at start-up.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace quork::platform {

// The application-data folder as described above (read from the environment
// at each call).
std::string AppDataFolder();

// The data folder of one name, and the folders made for it. Thread-safe.
class DataFolder {
 public:
  explicit DataFolder(std::string name = "QuorkSteward") : name_(std::move(name)) {}
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::string& name() const { return name_; }
  // The data folder path (not created).
  std::filesystem::path Path() const;

  // Creates the data folder when it is missing (every missing parent too,
  // mode 0755 before the umask) and returns it joined with `file_name` (the
  // file is not created). Joining is lexical: "a/../b" names "b", and a
  // leading "/" of `file_name` does not make it absolute. On failure returns
  // the error of the folder creation, "mkdir <path>: <reason>"; folders it
  // created before the failure are removed again.
  Result<std::filesystem::path> FilePath(std::string_view file_name);

  // Removes the folders FilePath made when they are empty; for a start-up
  // that ends before the folder is used.
  void RemoveIfCreatedAndEmpty();

 private:
  const std::string name_;
  std::mutex mu_;
  std::vector<std::string> created_;  // guarded by mu_; folders FilePath made, outermost first
};

// Joins like the lexical path join of the service: "/" between the parts,
// then "." and ".." resolved, doubled and trailing slashes dropped. An empty
// result is ".".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace quork::platform
