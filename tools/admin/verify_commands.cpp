// The export checks: verify. A folder is checked on the local disk alone
// (the files against SHA256SUMS and export.json, the administrator's
// signature against the key export.json names); --online also asks the
// service for the key the backend publishes for the signer. --chain checks
// every export of a member below a folder.
#include <expected>
#include <iterator>
#include <string>

#include "admin/commands.h"
#include "archive/custody.h"
#include "archive/integrity.h"
#include "frame/json_parse.h"
#include "frame/path.h"
#include "archive/ledger.h"
#include "crypto/bytes.h"
#include "crypto/sshsig.h"

namespace quork::admin {
namespace {

namespace fs = std::filesystem;

// At most this many names of each kind are listed; the count is always given.
constexpr size_t kListed = 20;
// Shared by the command table and the usage error in RunVerify, so the help and the message stay
// the same.
constexpr std::string_view kVerifyUsage =
    "DIR [--signer UID] [--online] [--allow-unsigned] | --chain PATH --member UID [--signer UID]";

// Prints the full count first and then at most kListed names. With 25 changed files the heading
// says 25, 20 names follow, and the last line says "and 5 more". An empty list prints nothing, so
// callers need not check.
void ListNames(std::ostream& err, std::string_view what, const std::vector<std::string>& names) {
  if (names.empty()) return;
  err << fmt::format("{} {} file{}:\n", names.size(), what, names.size() == 1 ? "" : "s");
  for (size_t i = 0; i < names.size() && i < kListed; ++i) {
    // Escaped as in SHA256SUMS, so that a line feed cannot break the listing.
    err << "  " << archive::EscapePath(names[i]) << '\n';
  }
  if (names.size() > kListed) err << fmt::format("  ... and {} more\n", names.size() - kListed);
}

// What RunVerify has read from the command line. An empty string means the option was not given.
// By the time a check starts, exactly one of dir and chain is set, and member is set only together
// with chain.
struct VerifyOptions {
  std::string dir;
  std::string signer;  // required signer, or empty
  bool online = false;
  bool allow_unsigned = false;
  std::string chain;   // --chain PATH
  std::string member;  // --member UID
};

// "Ada Admin <ada@example.org> (uid:...)", leaving out what export.json lacks.
std::string SignerText(const archive::Signer& s) {
  // Each part brings its own separator only when something stands before it, so a lone last name
  // or a lone address has no leading blank. With neither name nor address the bare user id is
  // returned, without parentheses.
  std::string name = s.firstname;
  if (!s.lastname.empty()) name += (name.empty() ? "" : " ") + s.lastname;
  std::string text = name;
  if (!s.email.empty()) text += (text.empty() ? "<" : " <") + s.email + ">";
  return text.empty() ? s.user_id : fmt::format("{} ({})", text, s.user_id);
}

// The Ed25519 identity signing key the backend publishes for `user_id`, as
// the service's member list of `team_id` shows it.
Result<crypto::Bytes> PublishedSigningKey(CommandContext& ctx, const std::string& team_id, const std::string& user_id) {
  Result<nlohmann::json> members = TeamMembers(ctx, team_id);
  if (!members) return std::unexpected(members.error());
  for (const nlohmann::json& m : *members) {
    // Skipping non-objects first matters because value() throws on anything that is not an object.
    if (!m.is_object() || m.value("userID", "") != user_id) continue;
    const nlohmann::json ring = m.value("user", nlohmann::json::object()).value("key_ring", nlohmann::json::object());
    for (const nlohmann::json& k : ring.value("keys", nlohmann::json::array())) {
      // The first IdentitySigning key that decodes to the right size wins. One that is not Base64
      // or has another length is passed over like a key of another usage.
      if (!k.is_object() || k.value("usage", "") != "IdentitySigning") continue;
      Result<crypto::Bytes> key = crypto::Base64Decode(k.value("key", ""));
      if (key && key->size() == crypto::sshsig::kPublicKeySize) return key;
    }
    // The member was found but had no usable key, so the search stops here. This keeps the message
    // apart from the one below for a user who is not in the team at all.
    return std::unexpected(Error(fmt::format("the backend publishes no identity signing key for {}", user_id)));
  }
  return std::unexpected(Error(fmt::format("{} is not a member of the team {}", user_id, team_id)));
}

// The checks run from the cheapest claim to the strongest: finished, whole, signed, signed by the
// right person, and with --online signed by the published key. Each failure ends the run with its
// own message, so a later step can rely on the earlier ones. Only the last step talks to the
// service.
int VerifyFolder(CommandContext& ctx, const VerifyOptions& o) {
  const std::string& dir = o.dir;
  Result<archive::Verification> v = archive::VerifyExport(Utf8Path(dir));
  if (!v) return ctx.Fail(kExitFailure, v.error().text());
  // Tested before whole(), so that an export which never finished is reported as such and not as a
  // list of missing files.
  if (!v->complete) {
    return ctx.Fail(kExitFailure, fmt::format("{}: incomplete export (no {}): it did not finish, or it failed and "
                                              "could not be removed",
                                              dir, archive::kExportInfoName));
  }
  if (!v->whole()) {
    // A digest mismatch and the three lists are independent of each other, so every one that
    // applies is printed before the single failure line.
    if (!v->sums_match) {
      ctx.err() << fmt::format("{} does not match the digest in {}\n", archive::kSumsName, archive::kExportInfoName);
    }
    ListNames(ctx.err(), "missing", v->missing);
    ListNames(ctx.err(), "changed", v->changed);
    ListNames(ctx.err(), "extra", v->extra);
    return ctx.Fail(kExitFailure, fmt::format("{}: the export is not whole", dir));
  }
  Result<archive::ExportSummary> summary = archive::ReadExport(Utf8Path(dir));
  if (!summary) return ctx.Fail(kExitFailure, summary.error().text());
  const archive::SignatureCheck& sig = summary->signature;
  if (!sig.present) {
    // A missing signature is accepted only with --allow-unsigned and without --signer or --online,
    // since both of those ask about a signature. The hint about the flag is left out when the user
    // has already given it.
    if (!o.allow_unsigned || !o.signer.empty() || o.online) {
      return ctx.Fail(kExitFailure, fmt::format("{}: the export is not signed (no {}){}", dir, archive::kSignatureName,
                                                o.allow_unsigned ? "" : "; --allow-unsigned accepts a whole export "
                                                                        "made before exports were signed"));
    }
    ctx.out() << fmt::format("{}: whole export, {} file{} verified\n", dir, v->checked, v->checked == 1 ? "" : "s");
    ctx.out() << fmt::format("{}: not signed (no {}); accepted with --allow-unsigned\n", dir, archive::kSignatureName);
    return kExitOk;
  }
  // --allow-unsigned is not consulted here: it excuses a missing signature, not a bad one.
  if (!sig.good) return ctx.Fail(kExitFailure, fmt::format("{}: the signature is not good: {}", dir, sig.why));
  if (!o.signer.empty() && sig.signer.user_id != o.signer) {
    return ctx.Fail(kExitFailure, fmt::format("{}: signed by {}, not by {}", dir, sig.signer.user_id, o.signer));
  }
  // These two lines go out before the online check. When that check fails, they are already on
  // standard output, so a script has to go by the exit code.
  ctx.out() << fmt::format("{}: whole export, {} file{} verified\n", dir, v->checked, v->checked == 1 ? "" : "s");
  ctx.out() << fmt::format("{}: signed by {}, key {}\n", dir, SignerText(sig.signer),
                           crypto::sshsig::Fingerprint(sig.public_key));
  if (o.online) {
    // Team and signer both come from the export itself, so the user has to name neither for
    // --online.
    Result<crypto::Bytes> published = PublishedSigningKey(ctx, summary->team_id, sig.signer.user_id);
    if (!published) {
      return ctx.Fail(kExitFailure, fmt::format("{}: cannot get the signer's published key: {}", dir,
                                                published.error().text()));
    }
    // Compares the raw key bytes. On a mismatch the published key's fingerprint is printed, to be
    // held against the signing key's fingerprint in the line above.
    if (*published != sig.public_key) {
      return ctx.Fail(kExitFailure,
                      fmt::format("{}: the key that signed is NOT the one the backend publishes for {} ({})", dir,
                                  sig.signer.user_id, crypto::sshsig::Fingerprint(*published)));
    }
    ctx.out() << fmt::format("{}: the key that signed is the one the backend publishes for {}\n", dir,
                             sig.signer.user_id);
  }
  return kExitOk;
}

// Checks all finished exports of one member as a sequence. The spans are listed first, so that a
// reader can see where the chain stands even when the next step reports a break.
int VerifyChain(CommandContext& ctx, const VerifyOptions& o) {
  std::vector<archive::ExportSummary> exports = archive::ExportsOf(Utf8Path(o.chain), o.member, "");
  if (exports.empty()) return ctx.Fail(kExitFailure, fmt::format("{}: no finished export of {}", o.chain, o.member));
  // An export without a start reaches back to the beginning, and one without an end shows a
  // question mark. Times are printed in UTC, so the listing does not depend on the local zone.
  for (const archive::ExportSummary& e : exports) {
    ctx.out() << fmt::format("{}  {} .. {}\n", PathText(e.folder.filename()),
                             e.start ? e.start->UTC().RFC3339Nano() : "beginning",
                             e.end ? e.end->UTC().RFC3339Nano() : "?");
  }
  // The closing sentence of this function rests on this call: an empty result is what allows it to
  // say whole, signed, linked and without gap or overlap.
  if (std::optional<std::string> broken = archive::ChainBreak(exports)) {
    return ctx.Fail(kExitFailure, fmt::format("{}: the chain of {} breaks: {}", o.chain, o.member, *broken));
  }
  // With --signer every export in the chain must carry that user id; the first one that differs is
  // named and ends the check.
  if (!o.signer.empty()) {
    for (const archive::ExportSummary& e : exports) {
      if (e.signature.signer.user_id != o.signer) {
        return ctx.Fail(kExitFailure, fmt::format("{}: {} is signed by {}, not by {}", o.chain,
                                                  PathText(e.folder.filename()), e.signature.signer.user_id, o.signer));
      }
    }
  }
  ctx.out() << fmt::format("{}: {} export{} of {}, each whole and signed, linked and without gap or overlap\n",
                           o.chain, exports.size(), exports.size() == 1 ? "" : "s", o.member);
  return kExitOk;
}

// Reads the words in any order, then picks the mode: --chain leads to VerifyChain, a folder to
// VerifyFolder. Mixed forms end in the usage message before any file is read.
int RunVerify(CommandContext& ctx) {
  const std::vector<std::string>& args = ctx.args();
  const std::string usage = fmt::format("usage: quork-admin verify {}", kVerifyUsage);
  VerifyOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    // Takes the word after the option and moves i onto it, so the loop does not meet it again. For
    // "--signer U7 DIR" i goes from 0 to 1 here and the loop continues at DIR. It returns false
    // when the option is the last word. An option given twice keeps its later value.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (args[i] == "--signer") {
      if (!value(o.signer)) return ctx.Fail(kExitUsage, "--signer needs a value");
    } else if (args[i] == "--chain") {
      if (!value(o.chain)) return ctx.Fail(kExitUsage, "--chain needs a value");
    } else if (args[i] == "--member") {
      if (!value(o.member)) return ctx.Fail(kExitUsage, "--member needs a value");
    } else if (args[i] == "--online") {
      o.online = true;
    } else if (args[i] == "--allow-unsigned") {
      o.allow_unsigned = true;
    } else if (args[i].starts_with("--") || !o.dir.empty()) {
      // Reached by an unknown option and also by a second folder, because only one can be checked
      // per run.
      return ctx.Fail(kExitUsage, usage);
    } else {
      o.dir = args[i];
    }
  }
  if (!o.chain.empty()) {
    // A chain needs its member, takes no folder beside it and has no online form.
    if (o.member.empty() || !o.dir.empty() || o.online) return ctx.Fail(kExitUsage, usage);
    return VerifyChain(ctx, o);
  }
  // --member makes sense only with --chain, so with a folder it is refused and not silently
  // ignored.
  if (o.dir.empty() || !o.member.empty()) return ctx.Fail(kExitUsage, usage);
  return VerifyFolder(ctx, o);
}

constexpr std::string_view kExportsUsage = "[--member UID] [--format table|json|csv|jsonl] | --check";
// The names --json FIELDS takes: the members of a ledger entry.
constexpr std::string_view kLedgerFields[] = {"time",   "admin",      "member", "teamID", "span", "folder",
                                              "exportJson", "result", "error",  "previous"};

// The export ledger as the service keeps it: list or check.
int RunExports(CommandContext& ctx) {
  // The entry list and its field names are set before CheckFields runs, so that --json FIELDS can
  // be held against them.
  ctx.set_entries("entries", {std::begin(kLedgerFields), std::end(kLedgerFields)});
  if (int code = ctx.CheckFields("exports"); code != kExitOk) return code;
  ValueOptions o = SplitOptions(ctx.args(), {"--member", "--format"});
  if (!o.error.empty()) return ctx.Fail(kExitUsage, o.error);
  const std::string usage = fmt::format("usage: quork-admin exports {}", kExportsUsage);
  bool check = false;
  // SplitOptions has taken out the options that carry a value; --check is the only word that may
  // be left, and repeating it changes nothing.
  for (const std::string& word : o.rest) {
    if (word != "--check") return ctx.Fail(kExitUsage, usage);
    check = true;
  }
  const std::string* member = o.Find("--member");
  // The chain covers every line of the ledger, so a check on one member's entries would have no
  // meaning, and a sentence has nothing to format or filter.
  if (check && (member != nullptr || o.Find("--format") != nullptr || !ctx.options().jq.empty() ||
                !ctx.options().fields.empty())) {
    return ctx.Fail(kExitUsage, "exports --check checks the whole ledger and answers with a sentence: it takes no "
                                "--member, --format, --jq or --json FIELDS");
  }
  if (!TakeFormat(ctx, o, "exports")) return kExitUsage;
  std::expected<uiclient::Answer, int> answer = ctx.Send("GET", "/archive/ledger");
  // The error value of Send is already an exit code, so it is returned as it is.
  if (!answer) return answer.error();
  // An answer outside 200 to 299 is reported unchanged and without LedgerView, since its body is
  // not a ledger.
  if (!answer->ok()) return ctx.Report("GET", "/archive/ledger", *answer);
  nlohmann::json body = ParseJsonOrDiscarded(answer->body);
  // Text that is not JSON comes back as a discarded value, which is no object either, so both
  // cases end in this message.
  if (!body.is_object()) return ctx.Fail(kExitFailure, "GET /archive/ledger: the answer is no JSON object");
  std::vector<std::string> lines;
  // Each entry is a string holding one ledger line. The lines are kept as text because the check
  // works on digests, and parsing and writing a line again could change its bytes.
  for (const nlohmann::json& e : body.value("entries", nlohmann::json::array())) {
    if (e.is_string()) lines.push_back(e.get<std::string>());
  }
  const std::string file = body.value("file", "");
  if (check) {
    // A head that is missing or not a string stays empty, which tells CheckLedger that the service
    // has recorded none. The success message below then says what could not be seen without it.
    std::optional<std::string> head;
    if (auto it = body.find("head"); it != body.end() && it->is_string()) head = it->get<std::string>();
    archive::LedgerCheck result = archive::CheckLedger(lines, head);
    if (result.broken) {
      return ctx.Fail(kExitFailure, fmt::format("{}: the export ledger is broken at line {}: {}", file,
                                                *result.broken, result.why));
    }
    ctx.out() << fmt::format("{}: the export ledger is whole, {} entr{} chained{}\n", file, result.entries,
                             result.entries == 1 ? "y" : "ies",
                             result.head ? ", the last one the service recorded"
                                         : "; the service keeps no head for it yet, so an edit of the last entry "
                                           "or the removal of the last entries cannot be seen");
    return kExitOk;
  }
  // The answer carries each line as text (for the check's digests); the
  // listing shows them as records, those of --member only.
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const std::string& line : lines) {
    // The ordered type keeps the fields in the order the ledger has them; plain nlohmann::json
    // would sort them by name.
    nlohmann::ordered_json e = ParseOrderedJsonOrDiscarded(line);
    // A line that is no JSON object is left out of the listing, while --check hands every line to
    // CheckLedger unparsed. A short listing alone therefore says nothing about the state of the
    // ledger.
    if (!e.is_object()) continue;
    if (member != nullptr) {
      const nlohmann::ordered_json who = e.value("member", nlohmann::ordered_json::object());
      // With a filter set, an entry that has no member object or no userID in it does not match
      // and is left out.
      if (!who.is_object() || who.value("userID", "") != *member) continue;
    }
    listed.push_back(std::move(e));
  }
  // Starts from a copy, so that status and content type stay those of the real answer and only the
  // body is replaced by the filtered records.
  uiclient::Answer shown = *answer;
  // The arguments ask for compact output and for invalid UTF-8 to be replaced; by default dump()
  // throws on a string that is not UTF-8.
  shown.body = nlohmann::ordered_json{{"file", file}, {"entries", std::move(listed)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  return ctx.Report("GET", "/archive/ledger", shown, LedgerView);
}

}  // namespace

// The numbers are the fewest and the most arguments, with an option and its value counted as two:
// "--chain P --member U --signer S" makes six. exports may come with none, which lists the whole
// ledger.
std::vector<Command> VerifyCommands() {
  return {
      {"verify", std::string(kVerifyUsage), "check that an export folder is complete, unaltered and signed",
       "Reads DIR/export.json and DIR/SHA256SUMS, rehashes every file and looks for files that are not\n"
       "listed. Without export.json the export is incomplete (it never finished, or it failed and could\n"
       "not be removed). The export is whole only when SHA256SUMS is the one export.json names and every\n"
       "file is present, unchanged and listed; otherwise the missing, changed and extra files are listed\n"
       "on standard error and the exit code is 1.\n"
       "A whole export must also be signed: export.json.sig is the administrator's OpenSSH signature\n"
       "(namespace quork-steward-export) over export.json, by the key export.json names for its signer;\n"
       "the signer is printed. --signer UID requires that signer. --online asks the service for the\n"
       "identity signing key the backend publishes for the signer and says whether it is the one that\n"
       "signed. A whole folder without a signature (made before exports were signed) passes only with\n"
       "--allow-unsigned. Works without the service, except --online.\n"
       "--chain PATH --member UID checks every finished export of the member directly below PATH: each\n"
       "whole and signed, each naming the one before it, the spans following each other without gap or\n"
       "overlap; it names the first break.",
       1, 7, RunVerify, {"--signer", "--online", "--allow-unsigned", "--chain", "--member"}},
      {"exports", std::string(kExportsUsage), "list the service's export ledger, or check its chain",
       "GET /archive/ledger. The service writes one entry per export that made a folder (who exported\n"
       "whom, when, the span, the folder, the SHA-256 of its export.json, and whether it finished,\n"
       "failed or was cancelled) into export-ledger.jsonl in its data folder, each entry naming the\n"
       "SHA-256 of the one before it. Lists the entries (--member: of that member only): on a terminal\n"
       "a table (local time, result, member, span, folder), else JSON ({\"file\", \"entries\": [...]});\n"
       "--format csv gives a header row and one row per entry, jsonl one entry per line. --check\n"
       "verifies the chain and names the first line where it breaks (exit 1); it also compares the\n"
       "last entry with the head the service keeps in the credential store (the SHA-256 of the last\n"
       "entry it wrote), which shows an edit of the last entry and removed or added last entries.",
       0, 5, RunExports, {"--member", "--check", "--format"}},
  };
}

}  // namespace quork::admin
