/*
 * Reads finished export folders back from disk and judges their signatures and their order.
 * ReadExport turns one folder into a summary, with CheckSignature working on the very bytes of
 * export.json that were parsed and hashed. ExportsOf gathers and sorts the summaries of one
 * member; LatestSigned walks them from the newest back, and ChainBreak compares each with its
 * neighbour, so it relies on that sorting. Problems in a signature or a file set are recorded in
 * the summary and do not fail the read, which lets ChainBreak name them.
 */
#include "archive/custody.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "archive/integrity.h"
#include "crypto/sshsig.h"
#include "frame/json_parse.h"
#include "frame/path.h"

namespace quork::archive {
namespace {

namespace fs = std::filesystem;

// A small file whole, or nullopt when it is missing, larger than `max` or
// unreadable.
std::optional<std::string> ReadSmall(const fs::path& path, uintmax_t max) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is refused even when it points to a regular
  // file.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size > max) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// A missing key, a value that is no string and a `j` that is no object all give "", so odd JSON
// does not raise the library's type exceptions.
std::string Text(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Time> TimeOf(const nlohmann::json& j, std::string_view key) {
  std::string text = Text(j, key);
  if (text.empty()) return std::nullopt;
  Result<Time> t = Time::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// Nanoseconds are shown because neighbouring spans may differ by a single one.
std::string Shown(const std::optional<Time>& t) { return t ? t->UTC().RFC3339Nano() : "the beginning"; }

}  // namespace

// The keys are the ones CheckSignature reads back, so the two must change together.
nlohmann::ordered_json SignerJson(const Signer& s) {
  return {{"userID", s.user_id},
          {"firstname", s.firstname},
          {"lastname", s.lastname},
          {"email", s.email},
          {"allowedSigners", s.allowed_signers}};
}

SignatureCheck CheckSignature(const fs::path& folder, std::string_view export_json, const nlohmann::json& info) {
  SignatureCheck check;
  const nlohmann::json signer = info.is_object() && info.contains("signer") ? info["signer"] : nlohmann::json();
  // Filled in before the signature is looked for, so an unsigned export still tells which signer
  // it names.
  check.signer = Signer{Text(signer, "userID"), Text(signer, "firstname"), Text(signer, "lastname"),
                        Text(signer, "email"), Text(signer, "allowedSigners")};
  std::error_code ec;
  // A dangling link counts as present here; ReadSmall then refuses it, so it is reported as a bad
  // signature and not as a missing one.
  if (!fs::exists(fs::symlink_status(folder / kSignatureName, ec))) return check;
  check.present = true;
  auto refuse = [&](std::string why) {
    check.why = std::move(why);
    return check;
  };
  std::optional<std::string> armoured = ReadSmall(folder / kSignatureName, crypto::sshsig::kMaxArmouredSize);
  if (!armoured) return refuse(fmt::format("{} cannot be read or is too long", kSignatureName));
  if (check.signer.user_id.empty() || check.signer.allowed_signers.empty()) {
    return refuse(fmt::format("{} names no signer", kExportInfoName));
  }
  // The line's principal is the signer's user id, as ssh-keygen -I asks for it.
  const std::string& line = check.signer.allowed_signers;
  // The space ends the principal: without it, user "u1" would also match a line for "u10".
  if (!line.starts_with(check.signer.user_id + " ")) {
    return refuse(fmt::format("the signer's allowed_signers line is not for {}", check.signer.user_id));
  }
  Result<crypto::Bytes> named = crypto::sshsig::PublicKeyFromAllowedSigners(line);
  if (!named) return refuse(named.error().text());
  Result<crypto::Bytes> key = crypto::sshsig::Verify(*armoured, kSignatureNamespace, export_json);
  if (!key) return refuse(key.error().text());
  // Verify yields the key that made the signature; only this comparison ties it to the signer
  // named in export.json.
  if (*key != *named) return refuse("signed by another key than the one export.json names for the signer");
  check.good = true;
  check.public_key = std::move(*key);
  return check;
}

Result<ExportSummary> ReadExport(const fs::path& folder, bool check_files) {
  std::optional<std::string> text = ReadSmall(folder / kExportInfoName, kMaxExportInfoBytes);
  if (!text) return std::unexpected(Error(fmt::format("{}: no readable {}", PathText(folder), kExportInfoName)));
  nlohmann::json info = ParseJsonOrDiscarded(*text);
  if (!info.is_object()) {
    return std::unexpected(Error(fmt::format("{}: {} is not a JSON object", PathText(folder), kExportInfoName)));
  }
  ExportSummary s;
  s.folder = folder;
  // `info` is not const, so info["member"] would insert a null when the key is missing; contains
  // prevents that.
  s.user_id = info.contains("member") ? Text(info["member"], "userID") : "";
  s.team_id = Text(info, "teamID");
  s.started = Text(info, "started");
  // Taken over the bytes as read, not over re-serialized JSON, because a successor's "exportJson"
  // is compared with it.
  s.digest = Sha256Hex(*text);
  if (info.contains("span") && info["span"].is_object()) {
    s.start = TimeOf(info["span"], "start");
    s.end = TimeOf(info["span"], "end");
  }
  if (info.contains("previous") && info["previous"].is_object()) {
    // A "previous" object without a folder still sets this, to an empty string, so ChainBreak
    // treats the export as continuing another.
    s.previous_folder = Text(info["previous"], "folder");
    s.previous_digest = Text(info["previous"], "exportJson");
  }
  if (check_files) {
    Result<Verification> v = VerifyExport(folder);
    // A verification that fails to run counts as not whole; the summary is still returned.
    s.whole = v && v->whole();
  }
  s.signature = CheckSignature(folder, *text, info);
  return s;
}

std::vector<ExportSummary> ExportsOf(const fs::path& base, std::string_view user_id, std::string_view team_id,
                                     bool check_files) {
  std::vector<ExportSummary> out;
  std::error_code ec;
  // A base that cannot be opened gives an empty list. increment sets `ec` anew, so an error on one
  // entry skips just that entry.
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are excluded separately; otherwise an export could be
    // listed twice.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    Result<ExportSummary> s = ReadExport(it->path(), check_files);
    if (!s || s->user_id != user_id || (!team_id.empty() && s->team_id != team_id)) continue;
    out.push_back(std::move(*s));
  }
  std::sort(out.begin(), out.end(), [](const ExportSummary& a, const ExportSummary& b) {
    // An export without an end is sorted as if it ended at a default-constructed Time; equal ends
    // fall back to `started`, compared as text.
    const Time ae = a.end.value_or(Time()), be = b.end.value_or(Time());
    if (ae != be) return ae < be;
    return a.started < b.started;
  });
  return out;
}

std::optional<ExportSummary> LatestSigned(const fs::path& base, std::string_view user_id, std::string_view team_id,
                                          crypto::ByteView signer_key) {
  // Rehashing reads every file of an export, so it is put off until a candidate has passed the
  // cheaper checks below.
  std::vector<ExportSummary> all = ExportsOf(base, user_id, team_id, /*check_files=*/false);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    // Without an end there is no point from which a successor's span could start.
    if (!it->signature.good || !it->end) continue;
    // `good` only ties the signature to the key in export.json; this ties it to the caller's key.
    // With both end iterators given, keys of different length are unequal.
    if (!std::equal(it->signature.public_key.begin(), it->signature.public_key.end(), signer_key.begin(),
                    signer_key.end())) {
      continue;
    }
    Result<Verification> v = VerifyExport(it->folder);
    // A damaged export is passed over, and the search goes on with the next older one.
    if (!v || !v->whole()) continue;
    it->whole = true;
    return std::move(*it);
  }
  return std::nullopt;
}

// Expects the exports oldest first and read with check_files, since `whole` is otherwise false and
// the first one would be reported. An empty list has no break.
std::optional<std::string> ChainBreak(const std::vector<ExportSummary>& exports) {
  const ExportSummary* before = nullptr;
  for (const ExportSummary& e : exports) {
    const std::string name = PathText(e.folder.filename());
    if (!e.whole) return fmt::format("{}: the export is not whole", name);
    if (!e.signature.present) return fmt::format("{}: the export is not signed", name);
    if (!e.signature.good) return fmt::format("{}: the signature is not good: {}", name, e.signature.why);
    // Later steps dereference before->end, which holds because an export without an end returns
    // here.
    if (!e.end) return fmt::format("{}: the export records no span", name);
    if (before == nullptr) {
      if (e.previous_folder) {
        return fmt::format("{}: it continues {}, which is not there (removed, or under another folder)", name,
                           *e.previous_folder);
      }
    } else {
      const std::string before_name = PathText(before->folder.filename());
      // If the one before ends at 12:00:00.999999999, this one must start at 12:00:01 exactly: a
      // nanosecond less is an overlap, a nanosecond more a gap.
      const Time next = before->end->Add(std::chrono::nanoseconds(1));
      // No start means from the beginning, which overlaps whatever came before.
      if (!e.start || *e.start < next) {
        return fmt::format("{}: its span starts at {}, overlapping {}, which ends at {}", name, Shown(e.start),
                           before_name, Shown(before->end));
      }
      if (*e.start > next) {
        // The export it names, when not the one before it, is what is missing.
        const std::string missing =
            e.previous_folder && *e.previous_folder != before_name
                ? fmt::format("; it continues {}, which is not there (removed, or under another folder)",
                              *e.previous_folder)
                : std::string();
        return fmt::format("{}: its span starts at {}, leaving a gap after {}, which ends at {}{}", name,
                           Shown(e.start), before_name, Shown(before->end), missing);
      }
      if (!e.previous_folder) return fmt::format("{}: it names no predecessor, but follows {}", name, before_name);
      if (*e.previous_folder != before_name) {
        return fmt::format("{}: it continues {}, but the export before it is {} (an export between them is missing)",
                           name, *e.previous_folder, before_name);
      }
      // Differs as well when no digest was recorded, or when the predecessor's export.json changed
      // after this export named it.
      if (e.previous_digest != before->digest) {
        return fmt::format("{}: the export.json of its predecessor {} is not the one it names", name, before_name);
      }
    }
    before = &e;
  }
  return std::nullopt;
}

}  // namespace quork::archive
