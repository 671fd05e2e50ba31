// The export check: verify. Runs on the local disk only; the service is not
// asked.
#include <string>

#include "admin/commands.h"
#include "archive/integrity.h"
#include "frame/path.h"

namespace quork::admin {
namespace {

// At most this many names of each kind are listed; the count is always given.
constexpr size_t kListed = 20;

void ListNames(std::ostream& err, std::string_view what, const std::vector<std::string>& names) {
  if (names.empty()) return;
  err << fmt::format("{} {} file{}:\n", names.size(), what, names.size() == 1 ? "" : "s");
  for (size_t i = 0; i < names.size() && i < kListed; ++i) {
    // Escaped as in SHA256SUMS, so that a line feed cannot break the listing.
    err << "  " << archive::EscapePath(names[i]) << '\n';
  }
  if (names.size() > kListed) err << fmt::format("  ... and {} more\n", names.size() - kListed);
}

int RunVerify(CommandContext& ctx) {
  const std::string& dir = ctx.args()[0];
  Result<archive::Verification> v = archive::VerifyExport(Utf8Path(dir));
  if (!v) return ctx.Fail(kExitFailure, v.error().text());
  if (!v->complete) {
    return ctx.Fail(kExitFailure, fmt::format("{}: incomplete export (no {}): it did not finish, or it failed and "
                                              "could not be removed",
                                              dir, archive::kExportInfoName));
  }
  if (v->whole()) {
    ctx.out() << fmt::format("{}: whole export, {} file{} verified\n", dir, v->checked, v->checked == 1 ? "" : "s");
    return kExitOk;
  }
  if (!v->sums_match) {
    ctx.err() << fmt::format("{} does not match the digest in {}\n", archive::kSumsName, archive::kExportInfoName);
  }
  ListNames(ctx.err(), "missing", v->missing);
  ListNames(ctx.err(), "changed", v->changed);
  ListNames(ctx.err(), "extra", v->extra);
  return ctx.Fail(kExitFailure, fmt::format("{}: the export is not whole", dir));
}

}  // namespace

std::vector<Command> VerifyCommands() {
  return {
      {"verify", "DIR", "check that an export folder is complete and unaltered",
       "Reads DIR/export.json and DIR/SHA256SUMS, rehashes every file and looks for files that are not\n"
       "listed. Without export.json the export is incomplete (it never finished, or it failed and could\n"
       "not be removed). Prints \"whole export\" and exits 0 only when SHA256SUMS is the one export.json\n"
       "names and every file is present, unchanged and listed; otherwise lists the missing, changed and\n"
       "extra files on standard error and exits 1. Works without the service.",
       1, 1, RunVerify},
  };
}

}  // namespace quork::admin
