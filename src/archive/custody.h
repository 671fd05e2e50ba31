// The custody of finished exports: the administrator's signature over
// export.json (export.json.sig, OpenSSH's SSHSIG format in the namespace
// "quork-steward-export"), the span an export covered, and the chain the
// exports of one member form (each export.json names its predecessor's
// folder and the SHA-256 of its export.json; spans follow each other to the
// nanosecond).
//
// Works on the disk alone; stateless and thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/bytes.h"
#include "frame/error.h"
#include "frame/time.h"

namespace quork::archive {

inline constexpr std::string_view kSignatureName = "export.json.sig";
inline constexpr std::string_view kSignatureTempName = "export.json.sig.tmp";
inline constexpr std::string_view kSignatureNamespace = "quork-steward-export";
// export.json is small; one larger than this is not one of ours.
inline constexpr uintmax_t kMaxExportInfoBytes = 1 << 20;

// The administrator who signed, as export.json names them.
struct Signer {
  std::string user_id;
  std::string firstname, lastname, email;
  std::string allowed_signers;  // `UID namespaces="quork-steward-export" ssh-ed25519 AAAA...`
};

// export.json's "signer" member.
nlohmann::ordered_json SignerJson(const Signer& signer);

struct SignatureCheck {
  bool present = false;  // export.json.sig exists
  bool good = false;     // it verifies, by the key export.json names for the signer
  std::string why;       // when present but not good
  Signer signer;         // from export.json (empty when it names none)
  crypto::Bytes public_key;  // the key that signed, when good
};

// Checks <folder>/export.json.sig over `export_json` (the exact bytes of
// export.json) against the key in its "signer" member, whose principal must
// be the signer's user id.
SignatureCheck CheckSignature(const std::filesystem::path& folder, std::string_view export_json,
                              const nlohmann::json& info);

// What the chain needs to know of one finished export.
struct ExportSummary {
  std::filesystem::path folder;
  std::string user_id, team_id;
  std::optional<Time> start;  // span; nullopt: from the beginning
  std::optional<Time> end;    // span; nullopt only in exports made before spans were recorded
  std::string started;        // RFC 3339, as written
  std::optional<std::string> previous_folder, previous_digest;  // the predecessor it names
  std::string digest;         // SHA-256 of its export.json
  bool whole = false;         // VerifyExport found it whole
  SignatureCheck signature;
};

// Reads and checks one export folder (its files rehashed only with
// `check_files`; `whole` stays false without). Fails when there is no
// readable export.json.
Result<ExportSummary> ReadExport(const std::filesystem::path& folder, bool check_files = true);

// The finished exports of `user_id` directly below `base` (and of `team_id`
// when it is not empty), oldest span first (by span end, then start time).
// Their files are rehashed only with `check_files`.
std::vector<ExportSummary> ExportsOf(const std::filesystem::path& base, std::string_view user_id,
                                     std::string_view team_id, bool check_files = true);

// The newest export of the member and team below `base` that is whole and
// signed by `signer_key` (the administrator's public key): the predecessor
// of a chained export. nullopt when there is none. Only the newest signed
// candidates are rehashed, until one is whole.
std::optional<ExportSummary> LatestSigned(const std::filesystem::path& base, std::string_view user_id,
                                          std::string_view team_id, crypto::ByteView signer_key);

// The first break of a member's chain, or nullopt when every export is whole
// and signed, each names the one before it (the first names none), and each
// span starts one nanosecond after the one before it ended.
std::optional<std::string> ChainBreak(const std::vector<ExportSummary>& exports);

}  // namespace quork::archive
