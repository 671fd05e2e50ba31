// The proof an export carries: SHA256SUMS, one line per file in the format
// sha256sum writes (so that `sha256sum -c SHA256SUMS` run in the export
// folder checks it), and export.json, which describes the export and holds
// the SHA-256 of SHA256SUMS. export.json is written last, under a temporary
// name and renamed: a folder with export.json is complete, one without is not.
//
// Files are hashed while they are written (ExportFile feeds the bytes it
// hands to the disk into a Sha256), never read back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/error.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace quork::archive {

inline constexpr std::string_view kSumsName = "SHA256SUMS";
inline constexpr std::string_view kExportInfoName = "export.json";
inline constexpr std::string_view kExportInfoTempName = "export.json.tmp";
// The most of SHA256SUMS a check reads (some ten million files' lines).
inline constexpr uintmax_t kMaxSumsBytes = 1ull << 30;

// Incremental SHA-256 (OpenSSL). Not thread-safe; one per file.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest as 64 lower-case hex digits. Call once, after the last Update.
  std::string HexDigest();

 private:
  EVP_MD_CTX* ctx_;
};

std::string Sha256Hex(std::string_view bytes);

// `path` as sha256sum shows names: a backslash, a line feed and a carriage
// return become a backslash followed by a backslash, "n" and "r".
std::string EscapePath(std::string_view path);

// One line of SHA256SUMS, line feed included: "<hex>  <path>\n". As
// sha256sum does, a path holding a backslash, a line feed or a carriage
// return is written with "\\", "\n" and "\r" in their places and the line
// begins with a backslash.
std::string SumsLine(std::string_view hex, std::string_view path);

struct SumsEntry {
  std::string hex;   // lower case
  std::string path;  // unescaped, "/" separated, relative
};
// Reads SHA256SUMS text written by SumsLine (or by sha256sum, text or binary
// mode). A malformed line fails with "SHA256SUMS line <n>: <why>".
Result<std::vector<SumsEntry>> ParseSums(std::string_view text);

// The files one export has written and their digests, and the bytes written
// so far. Thread-safe: every conversation task of the export records into it.
class Manifest {
 public:
  explicit Manifest(std::filesystem::path root) : root_(std::move(root)) {}

  // Bytes handed to the disk (progress), counted as they are written.
  void AddBytes(uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

  // A file below the root finished whole; a later record of the same path
  // replaces the earlier one.
  void Record(const std::filesystem::path& file, std::string hex, uint64_t size);

  // The digest recorded for `file`, or "" when none is.
  std::string Digest(const std::filesystem::path& file) const;

  size_t files() const;
  uint64_t file_bytes() const;
  // The SHA256SUMS text: one SumsLine per file, sorted by path (bytewise).
  std::string SumsText() const;
  // The same text in pieces of about `piece` bytes, in order (an export of
  // 100,000 files need not hold its SHA256SUMS whole); stops at an error.
  Status EachSumsPiece(size_t piece, const std::function<Status(std::string_view)>& each) const;

 private:
  // The digest as its 32 bytes (an export holds one per file), and the file's size.
  struct Entry {
    std::array<unsigned char, 32> digest{};
    uint64_t size = 0;
  };
  const std::filesystem::path root_;
  std::atomic<uint64_t> bytes_{0};
  mutable std::mutex mu_;
  std::map<std::string, Entry> files_;  // relative "/" path -> digest; guarded by mu_
};

// Writes <folder>/SHA256SUMS from `manifest` (exclusively: it never replaces
// anything) and returns the SHA-256 of its text.
Result<std::string> WriteSums(const std::filesystem::path& folder, const Manifest& manifest);

// Writes `info` as <folder>/export.json.tmp and renames it to export.json.
Status WriteExportInfo(const std::filesystem::path& folder, const nlohmann::ordered_json& info);
// The bytes of export.json for `info` (what the signature covers).
std::string ExportInfoText(const nlohmann::ordered_json& info);
// WriteExportInfo with the bytes already made.
Status WriteExportInfoText(const std::filesystem::path& folder, std::string_view text);

// What a check of an export folder found.
struct Verification {
  bool complete = false;            // export.json present and readable
  bool sums_match = false;          // SHA256SUMS is the one export.json names
  std::vector<std::string> missing;  // listed, not on disk
  std::vector<std::string> changed;  // listed, other content
  std::vector<std::string> extra;    // on disk, not listed
  size_t checked = 0;                // files listed
  bool whole() const { return complete && sums_match && missing.empty() && changed.empty() && extra.empty(); }
};

// Checks an export folder: export.json present (else complete is false and
// nothing else is looked at), SHA256SUMS matching the digest in it, every
// listed file rehashed, and every file on disk listed (but SHA256SUMS,
// export.json and export.json.sig, custody.h). A listed file reached through
// a link, or that is not a regular file, is missing. Fails when the folder or
// one of the two files cannot be read at all, or either is not a regular file
// of the folder (a link, a pipe) or larger than its bound (kMaxExportInfoBytes,
// kMaxSumsBytes).
Result<Verification> VerifyExport(const std::filesystem::path& folder);

}  // namespace quork::archive
