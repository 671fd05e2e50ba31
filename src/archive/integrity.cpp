/*
 * Writes and checks the integrity data of an export folder: a checksum list in sha256sum's text
 * format, and a JSON description that carries the list's own SHA-256. Manifest collects digests
 * under a mutex; WriteSums streams them into the list and returns the list's digest, and
 * WriteExportInfo then puts the description in place by a rename. The description has to come
 * last, because VerifyExport takes its presence as the mark of a complete export. VerifyExport
 * goes the other way: it reads the description, compares the list's digest, parses the list,
 * hashes the listed files again and walks the folder for unlisted ones.
 */
#include "archive/integrity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "archive/custody.h"
#include "archive/export_file.h"
#include "frame/path.h"
#include "frame/json_parse.h"

namespace quork::archive {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Upper-case digits pass too; ParseSums lowers them afterwards, because digests are compared as
// text with HexDigest's lower-case output.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string LowerHexDigits(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A file of the folder itself, whole: a regular file (a link is not
// followed, a pipe or device never opened) of at most `max` bytes. Read in
// pieces up to the bound, so a file growing while it is read stops there too.
Result<std::string> ReadBounded(const std::filesystem::path& path, uintmax_t max) {
  std::error_code ec;
  // A failed status call yields a type that is not a regular file, so a missing or unreachable
  // path ends here as well and `ec` needs no check of its own.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected(Error(fmt::format("{}: not a regular file", PathText(path))));
  }
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(Error(fmt::format("stat {}: {}", PathText(path), ec.message())));
  auto too_large = [&] { return std::unexpected(Error(fmt::format("{}: larger than {} bytes", PathText(path), max))); };
  if (size > max) return too_large();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(FileError("open", path, errno));
  std::string text;
  std::string buffer(64 << 10, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail bit, yet gcount still gives the bytes
    // it delivered, so they are appended before the loop ends.
    text.append(buffer.data(), static_cast<size_t>(in.gcount()));
    if (text.size() > max) return too_large();
  }
  // Reaching the end of the file also stops the loop; only the bad bit tells a real read error
  // from that.
  if (in.bad()) return std::unexpected(FileError("read", path, errno));
  return text;
}

// Whether `relative` is a regular file of `folder` reached through folders
// alone: no part of the way is a link, so a listed name cannot lead the check
// to a file elsewhere.
bool RegularInside(const std::filesystem::path& folder, const std::filesystem::path& relative) {
  std::filesystem::path at = folder;
  std::error_code ec;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    const std::filesystem::file_status status = std::filesystem::symlink_status(at, ec);
    // For "a/b.txt", "a" has to be a real folder and "b.txt" a regular file. symlink_status
    // reports a link as a link, so one in either place gives false, and an empty path falls
    // through to the final false.
    if (std::next(part) == relative.end()) return std::filesystem::is_regular_file(status);
    if (!std::filesystem::is_directory(status)) return false;
  }
  return false;
}

// The SHA-256 of a file, read in pieces.
Result<std::string> HashFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(FileError("open", path, errno));
  Sha256 hash;
  std::string buffer(1 << 20, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.Update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return std::unexpected(FileError("read", path, EIO));
  return hash.HexDigest();
}

}  // namespace

// The object owns its OpenSSL context from here to the destructor.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

// Ends the hash: the context is finalized, so neither Update nor a second HexDigest may follow on
// the same object.
std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "a" (10) and then "f" (15).
    hex.push_back(kHexDigits[digest[i] >> 4]);
    hex.push_back(kHexDigits[digest[i] & 15]);
  }
  return hex;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.HexDigest();
}

// The backslash is doubled so that ParseSums can tell an escaped line break from a name that
// really contains a backslash followed by "n".
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string SumsLine(std::string_view hex, std::string_view path) {
  const bool escape = path.find_first_of("\\\n\r") != std::string_view::npos;
  std::string line;
  // The 4 covers the optional leading backslash, the two spaces and the newline; escapes inside
  // the name may still make the string grow.
  line.reserve(hex.size() + path.size() + 4);
  // The mark stands before the digest and tells the reader that the name is escaped; without it,
  // backslashes in the name are taken literally.
  if (escape) line.push_back('\\');
  line.append(hex);
  line.append("  ");
  if (escape) {
    line.append(EscapePath(path));
  } else {
    line.append(path);
  }
  line.push_back('\n');
  return line;
}

// The first malformed line fails the whole list, with its number counted from 1. Empty text gives
// an empty list, and a last line without a newline is accepted.
Result<std::vector<SumsEntry>> ParseSums(std::string_view text) {
  std::vector<SumsEntry> entries;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto bad = [&](std::string_view why) {
      return std::unexpected(Error(fmt::format("SHA256SUMS line {}: {}", number, why)));
    };
    const bool escaped = line.starts_with('\\');
    if (escaped) line.remove_prefix(1);
    // 66 is 64 digits plus two separator characters. A line of exactly that length passes here and
    // is refused below for its empty name.
    if (line.size() < 66 || !IsHex64(line.substr(0, 64))) return bad("no SHA-256 digest");
    // sha256sum writes "*" as the second character for files read in binary mode, so both forms
    // are accepted.
    if (line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return bad("no separator after the digest");
    SumsEntry entry{LowerHexDigits(line.substr(0, 64)), {}};
    std::string_view name = line.substr(66);
    if (name.empty()) return bad("no file name");
    for (size_t i = 0; i < name.size(); ++i) {
      if (!escaped || name[i] != '\\') {
        entry.path.push_back(name[i]);
        continue;
      }
      if (++i == name.size()) return bad("backslash at the end of the name");
      switch (name[i]) {
        case '\\': entry.path.push_back('\\'); break;
        case 'n': entry.path.push_back('\n'); break;
        case 'r': entry.path.push_back('\r'); break;
        default: return bad("unknown escape in the name");
      }
    }
    // Names are relative and stay inside the folder: a list that points
    // elsewhere is not one this service wrote.
    const std::filesystem::path relative = Utf8Path(entry.path);
    // The root name and leading slash are tested separately because on Windows "C:x" and "/x" are
    // not absolute, yet appending them to the folder would drop part of it. Any ".." is refused,
    // even in "a/../b", which would stay inside.
    if (relative.is_absolute() || relative.has_root_name() || entry.path.starts_with('/') ||
        std::any_of(relative.begin(), relative.end(), [](const std::filesystem::path& part) { return part == ".."; })) {
      return bad("the name leaves the folder");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DigestHex(const std::array<unsigned char, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return hex;
}

}  // namespace

// The key is the path relative to the root, so recording the same file again replaces its entry
// and does not add a second one.
void Manifest::Record(const std::filesystem::path& file, std::string hex, uint64_t size) {
  std::string relative = GenericPathText(file.lexically_relative(root_));
  // Sha256::HexDigest's 64 lower-case digits.
  Entry entry{.size = size};
  for (size_t i = 0; i < entry.digest.size() && 2 * i + 1 < hex.size(); ++i) {
    const int high = HexValue(hex[2 * i]), low = HexValue(hex[2 * i + 1]);
    // Packs two digits into a byte: "af" gives 10 * 16 + 15 = 175. DigestHex reverses this when
    // the list is written.
    entry.digest[i] = static_cast<unsigned char>(high < 0 || low < 0 ? 0 : high * 16 + low);
  }
  std::lock_guard lock(mu_);
  files_[std::move(relative)] = entry;
}

// Gives an empty string for a file that was not recorded.
std::string Manifest::Digest(const std::filesystem::path& file) const {
  const std::string relative = GenericPathText(file.lexically_relative(root_));
  std::lock_guard lock(mu_);
  auto it = files_.find(relative);
  return it != files_.end() ? DigestHex(it->second.digest) : std::string();
}

size_t Manifest::files() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

uint64_t Manifest::file_bytes() const {
  std::lock_guard lock(mu_);
  uint64_t total = 0;
  for (const auto& [path, entry] : files_) total += entry.size;
  return total;
}

std::string Manifest::SumsText() const {
  std::string text;
  (void)EachSumsPiece(SIZE_MAX, [&](std::string_view piece) -> Status {
    text.append(piece);
    return {};
  });
  return text;
}

// Hands out whole lines in pieces of at least `piece` bytes, except perhaps the last: with a limit
// of 100 and lines of 75 bytes, the first piece has 150. An empty manifest makes no call, and a
// failing call ends the walk. The lock is held during the calls too, so a concurrent Record waits
// and `each` must not call back into the manifest.
Status Manifest::EachSumsPiece(size_t piece, const std::function<Status(std::string_view)>& each) const {
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& [path, entry] : files_) {
    text += SumsLine(DigestHex(entry.digest), path);
    if (text.size() < piece) continue;
    if (Status s = each(text); !s) return s;
    text.clear();
  }
  if (text.empty()) return {};
  return each(text);
}

Result<std::string> WriteSums(const std::filesystem::path& folder, const Manifest& manifest) {
  Result<std::unique_ptr<ExportFile>> file = ExportFile::CreateNew(folder / kSumsName);
  if (!file) return std::unexpected(file.error());
  Sha256 sha;
  Status written = manifest.EachSumsPiece(ExportFile::kBufferSize, [&](std::string_view piece) {
    // Hashing the very pieces that are written gives the list's digest without reading the file
    // back; VerifyExport expects that value under "sha256sums" in the description.
    sha.Update(piece);
    return (*file)->Write(piece);
  });
  if (!written) return std::unexpected(written.error());
  if (Status closed = (*file)->Close(); !closed) return std::unexpected(closed.error());
  return sha.HexDigest();
}

Status WriteExportInfo(const std::filesystem::path& folder, const nlohmann::ordered_json& info) {
  return WriteExportInfoText(folder, ExportInfoText(info));
}

std::string ExportInfoText(const nlohmann::ordered_json& info) {
  // With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
  // handler would throw on them.
  return info.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The text goes to a temporary name and is renamed only after a successful close, so an
// interrupted write does not leave a partial description under the final name.
Status WriteExportInfoText(const std::filesystem::path& folder, std::string_view text) {
  const std::filesystem::path temp = folder / kExportInfoTempName;
  Result<std::unique_ptr<ExportFile>> file = ExportFile::CreateNew(temp);
  if (!file) return std::unexpected(file.error());
  Status written = (*file)->Write(text);
  if (written) written = (*file)->Close();
  std::error_code ec;
  if (written) std::filesystem::rename(temp, folder / kExportInfoName, ec);
  if (written && ec) written = std::unexpected(Error(fmt::format("rename {}: {}", PathText(temp), ec.message())));
  // Reuses `ec` because a failed removal is ignored; the caller gets the earlier error.
  if (!written) std::filesystem::remove(temp, ec);
  return written;
}

// Returns an error when the folder or its lists cannot be read or understood; differences in the
// files themselves are collected in the Verification instead.
Result<Verification> VerifyExport(const std::filesystem::path& folder) {
  Verification v;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(Error(fmt::format("{}: not a folder", PathText(folder))));
  }
  // Without a description the export is unfinished, so the result goes back with `complete` not
  // set and nothing checked. A dangling link counts as present and is then refused by ReadBounded.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder / kExportInfoName, ec))) return v;
  Result<std::string> info_text = ReadBounded(folder / kExportInfoName, kMaxExportInfoBytes);
  if (!info_text) return std::unexpected(info_text.error());
  nlohmann::json info = ParseJsonOrDiscarded(*info_text);
  if (!info.is_object() || !info.contains("sha256sums") || !info["sha256sums"].is_string()) {
    return std::unexpected(Error(fmt::format("{}: not an export description", PathText(folder / kExportInfoName))));
  }
  v.complete = true;

  std::vector<SumsEntry> listed;
  // Separates an absent list from an unreadable one: the latter is an error, while an absent list
  // leaves nothing listed, so the files found below count as extra.
  const bool sums_present = std::filesystem::exists(std::filesystem::symlink_status(folder / kSumsName, ec));
  Result<std::string> sums_text = ReadBounded(folder / kSumsName, kMaxSumsBytes);
  if (sums_text) {
    // A mismatch does not stop the check; the listed files are still compared.
    v.sums_match = Sha256Hex(*sums_text) == LowerHexDigits(info["sha256sums"].get<std::string>());
    Result<std::vector<SumsEntry>> parsed = ParseSums(*sums_text);
    if (!parsed) return std::unexpected(parsed.error());
    listed = std::move(*parsed);
  } else if (sums_present) {
    return std::unexpected(sums_text.error());
  }

  std::set<std::string> known;
  for (const SumsEntry& entry : listed) {
    // Entered before the checks, so a listed path that turns out missing or changed is not
    // reported as extra as well.
    known.insert(entry.path);
    ++v.checked;
    const std::filesystem::path file = folder / Utf8Path(entry.path);
    if (!RegularInside(folder, Utf8Path(entry.path))) {
      v.missing.push_back(entry.path);
      continue;
    }
    Result<std::string> hex = HashFile(file);
    // A file that is there but cannot be read counts as changed.
    if (!hex || *hex != entry.hex) v.changed.push_back(entry.path);
  }
  // The walk does not descend into linked folders. A failed increment sets `ec` and ends the loop,
  // and the test after it turns that into an error, so a partial walk is not returned as a result.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (std::filesystem::is_directory(status)) continue;
    std::string relative = GenericPathText(it->path().lexically_relative(folder));
    // Compared as relative paths, so these names are exempt only at the top of the folder; the
    // same name in a subfolder is treated like any other file.
    if (relative == kSumsName || relative == kExportInfoName || relative == kSignatureName) continue;
    if (!known.contains(relative)) v.extra.push_back(std::move(relative));
  }
  if (ec) return std::unexpected(Error(fmt::format("{}: {}", PathText(folder), ec.message())));
  // Directory order is unspecified; sorting makes the report repeatable.
  std::sort(v.extra.begin(), v.extra.end());
  return v;
}

}  // namespace quork::archive
