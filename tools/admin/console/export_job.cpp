/*
 * Exports the members of a team one after another on a background thread and checks each finished
 * export. Start sets up the state and launches Run, which lists the members and calls ExportMember
 * for each one still waiting; that sends the request, finds the new folder and has
 * VerificationJson judge it. State and Cancel come from other threads and share the member list,
 * the current index and the running flag with Run under mu_. Requests to the service are made
 * without that lock, so a long export does not block the page's polling. Cancellation is a
 * separate atomic flag that Run reads between members.
 */
#include "admin/console/export_job.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "admin/console/fields.h"
#include "admin/scrubbed.h"
#include "archive/custody.h"
#include "archive/integrity.h"
#include "crypto/sshsig.h"
#include "frame/json_parse.h"
#include "frame/path.h"

namespace quork::admin::console {
namespace {

namespace fs = std::filesystem;

// Keeps the reply small for a badly damaged export; the full numbers go out beside the lists as
// missingCount, changedCount and extraCount.
constexpr size_t kListedNames = 50;
// The export request is answered only when the member's export has ended, so its timeout has to
// cover the whole run.
constexpr std::chrono::hours kExportTimeout{24};

nlohmann::json ListedNames(const std::vector<std::string>& names) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < names.size() && i < kListedNames; ++i) list.push_back(archive::EscapePath(names[i]));
  return list;
}

// Null when the file cannot be opened and discarded when it is not JSON; the caller's is_object()
// test covers both.
nlohmann::json ReadExportInfo(const fs::path& folder) {
  std::ifstream in(folder / archive::kExportInfoName, std::ios::binary);
  if (!in) return nullptr;
  return ParseJsonOrDiscarded(std::string(std::istreambuf_iterator<char>(in), {}));
}

// A snapshot of every entry, plain files included. The error_code overloads keep a missing or
// unreadable directory from throwing; the result is then empty or holds what was read so far.
std::set<fs::path> FoldersIn(const fs::path& base) {
  std::set<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.insert(it->path());
  }
  return out;
}

// The running exports GET /archive/progress lists, or an empty list.
nlohmann::json Runs(ServiceLink& link) {
  auto answer = link.Do("GET", "/archive/progress", {}, std::chrono::seconds(10));
  // Any failure looks like "no runs", so callers need no error path; progress is then simply not
  // shown.
  if (!answer || answer->status != 200) return nlohmann::json::array();
  nlohmann::json body = ParseJsonOrDiscarded(answer->body);
  if (!body.is_object() || !body.contains("exports") || !body["exports"].is_array()) return nlohmann::json::array();
  return body["exports"];
}


}  // namespace

// Judges in three steps, complete, whole, signed, and returns at the first that fails with a
// sentence for it. "good" starts as false and turns true only at the end, so no early return can
// leave it true.
nlohmann::json VerificationJson(const std::string& folder) {
  auto v = archive::VerifyExport(Utf8Path(folder));
  // If the check itself fails there is nothing to count, so this answer has fewer members than the
  // others.
  if (!v) return {{"complete", false}, {"whole", false}, {"good", false}, {"sentence", v.error().text()}};
  nlohmann::json out{{"complete", v->complete},
                     {"whole", v->whole()},
                     {"good", false},
                     {"checked", v->checked},
                     {"sumsMatch", v->sums_match},
                     {"missing", ListedNames(v->missing)},
                     {"changed", ListedNames(v->changed)},
                     {"extra", ListedNames(v->extra)},
                     {"missingCount", v->missing.size()},
                     {"changedCount", v->changed.size()},
                     {"extraCount", v->extra.size()},
                     {"signature", nullptr}};
  if (!v->complete) {
    out["sentence"] = fmt::format("Incomplete export (no {}): it did not finish, or it failed and could not be removed.",
                                  archive::kExportInfoName);
    return out;
  }
  if (!v->whole()) {
    out["sentence"] = fmt::format("The export is not whole: {} missing, {} changed, {} extra{}.", v->missing.size(),
                                  v->changed.size(), v->extra.size(),
                                  v->sums_match ? "" : ", and SHA256SUMS is not the one export.json names");
    return out;
  }
  const std::string files = fmt::format("Whole export, {} file{} verified", v->checked, v->checked == 1 ? "" : "s");
  // The administrator's signature, as "quork-admin verify DIR" checks it.
  auto summary = archive::ReadExport(Utf8Path(folder));
  if (!summary) {
    out["sentence"] = fmt::format("{}, but export.json cannot be read: {}.", files, summary.error().text());
    return out;
  }
  const archive::SignatureCheck& sig = summary->signature;
  std::string name = sig.signer.firstname;
  // The space is added only between two names, so a signer with just a last name gets no leading
  // blank.
  if (!sig.signer.lastname.empty()) name += (name.empty() ? "" : " ") + sig.signer.lastname;
  out["signature"] = {{"present", sig.present}, {"good", sig.good}, {"signer", sig.signer.user_id},
                      {"signerName", name}, {"signerEmail", sig.signer.email}};
  if (!sig.present) {
    out["sentence"] = fmt::format("{}, but it is not signed (no {}).", files, archive::kSignatureName);
  } else if (!sig.good) {
    out["sentence"] = fmt::format("{}, but the signature is not good: {}.", files, sig.why);
  } else {
    const std::string fingerprint = crypto::sshsig::Fingerprint(sig.public_key);
    out["signature"]["fingerprint"] = fingerprint;
    out["good"] = true;
    out["sentence"] = fmt::format("{}; signed by {}, key {}.", files,
                                  name.empty() ? sig.signer.user_id : fmt::format("{} ({})", name, sig.signer.user_id),
                                  fingerprint);
  }
  return out;
}

ExportJob::~ExportJob() {
  // A std::thread destroyed while joinable ends the process. Cancel comes first so that the join
  // need not wait for the remaining members; if the run is already over it returns at once.
  if (thread_.joinable()) {
    Cancel();
    thread_.join();
  }
}

bool ExportJob::Start(ExportRequest request) {
  std::lock_guard lock(mu_);
  if (running_) return false;
  // A finished thread stays joinable until it is joined, and assigning a new one over it would end
  // the process. It cannot block for long, as clearing running_ is the last thing Run does.
  if (thread_.joinable()) thread_.join();  // the last run has ended
  // Set before the thread exists and under the lock, so a second Start is refused at once and a
  // State right after this one already shows a running job.
  running_ = true;
  cancelled_ = false;
  members_.clear();
  current_ = 0;
  team_id_ = request.team_id;
  base_ = PathText(fs::absolute(Utf8Path(request.path)));
  // The thread uses `this`, so the job has to outlive it; the destructor's join sees to that. The
  // request is moved in, so the passphrase travels with the thread.
  thread_ = std::thread([this, r = std::move(request)]() mutable { Run(std::move(r)); });
  return true;
}

void ExportJob::Run(ExportRequest request) {
  std::vector<Member> members;
  std::string failure;
  // Every member of the team, or the ones asked for, with their names.
  auto answer = link_.Do("POST", "/team/getTeamMembers",
                         nlohmann::json{{"teamID", request.team_id}, {"status", nlohmann::json::array()}}.dump());
  nlohmann::json list = answer && answer->ok() ? ParseJsonOrDiscarded(answer->body) : nlohmann::json();
  if (!list.is_object() || !list.contains("members") || !list["members"].is_array()) {
    failure = answer ? "The team's members could not be listed." : "The service is not running.";
  } else {
    for (const nlohmann::json& m : list["members"]) {
      Member member;
      member.user_id = TextOf(m, "userID");
      member.name = TextOf(m, "firstname") + " " + TextOf(m, "lastname");
      // An empty selection means everyone. An asked ID that the team does not have gets no entry.
      const bool asked = request.user_ids.empty() ||
                         std::find(request.user_ids.begin(), request.user_ids.end(), member.user_id) !=
                             request.user_ids.end();
      if (!asked) continue;
      if (TextOf(m, "status") == "invited") {
        member.state = "skipped";
        member.error = "Invited, never joined: there is nothing to export.";
      }
      members.push_back(std::move(member));
    }
  }
  {
    std::lock_guard lock(mu_);
    members_ = std::move(members);
    // A job that fails before its first member still needs something to show, so the reason goes
    // into one entry without a name or ID. The loop below then stops at its first test.
    if (!failure.empty()) members_.push_back({"", "", "failed", "", failure, nullptr, nullptr});
  }
  for (size_t i = 0;; ++i) {
    {
      std::lock_guard lock(mu_);
      if (i >= members_.size() || !failure.empty()) break;
      // Skipped members keep their state and their place in the list. The lock ends with this
      // block, on `continue` and `break` too, so it is not held during ExportMember.
      if (members_[i].state != "waiting") continue;
      // After a cancel the loop still runs to the end, to mark the rest: cancelled during the
      // second of five, members three to five become "cancelled" without a request.
      if (cancelled_) {
        members_[i].state = "cancelled";
        continue;
      }
      current_ = i;
      members_[i].state = "running";
    }
    ExportMember(request, i);
  }
  // Kept until here because every member's request needs it.
  request.passphrase.Clear();
  std::lock_guard lock(mu_);
  running_ = false;
}

void ExportJob::ExportMember(const ExportRequest& request, size_t index) {
  std::string user_id;
  {
    std::lock_guard lock(mu_);
    user_id = members_[index].user_id;
  }
  // Read without the lock: Start alone writes base_, before this thread begins, and refuses to
  // while it runs.
  const fs::path base = Utf8Path(base_);
  // Taken before the request, like the run IDs below: what is there already cannot be this export,
  // so only newcomers are considered later.
  const std::set<fs::path> folders_before = FoldersIn(base);
  std::set<std::string> ids;
  for (const nlohmann::json& run : Runs(link_)) ids.insert(TextOf(run, "id"));
  {
    std::lock_guard lock(mu_);
    runs_before_ = std::move(ids);
  }
  Secret text;
  {
    nlohmann::json body{{"userID", user_id}, {"teamID", request.team_id}, {"path", request.path},
                        {"passphrase", request.passphrase.view()}};
    const Scrubbed scrub_body(body);
    // Null bounds are left out of the request instead of being sent as null.
    if (!request.start.is_null()) body["start"] = request.start;
    if (!request.end.is_null()) body["end"] = request.end;
    if (request.export_shares) body["exportShares"] = true;
    text = JsonSecret(body);
  }
  auto answer = link_.Do("POST", "/archive/export", text.view(), kExportTimeout);
  text.Clear();

  Member result;
  if (!answer) {
    result.state = "failed";
    result.error = "The service stopped during the export.";
  } else if (!answer->ok()) {
    // Any refusal after a cancel is put down to the cancel. An export that finished before the
    // cancel reached it still counts as "done" below.
    result.state = cancelled_ ? "cancelled" : "failed";
    if (cancelled_) {
      result.error = "Cancelled; the service removed the export's folder.";
    } else {
      nlohmann::json record = ParseJsonOrDiscarded(answer->body);
      std::string message = TextOf(record, "Message");
      if (message.empty()) message = TextOf(record, "error");
      // The service's own message comes first; the sentences by status only fill in when it has
      // none.
      result.error = !message.empty() ? message
                     : answer->status == 403 ? "The export folder is not valid or not writable, or the passphrase "
                                               "is wrong."
                     : answer->status == 504 ? "The messenger's backend cannot be reached."
                     : answer->status == 401 ? "You are not logged in, or your session has expired."
                                             : "The export failed; the service removed its folder.";
    }
  } else {
    result.state = "done";
    for (const fs::path& folder : FoldersIn(base)) {
      if (folders_before.contains(folder)) continue;
      nlohmann::json info = ReadExportInfo(folder);
      // Being new is not enough, as something else may write to the same directory meanwhile; the
      // export's own record has to name this member. If none does, the member is "done" with no
      // folder.
      if (info.is_object() && info.contains("member") && TextOf(info["member"], "userID") == user_id) {
        result.folder = PathText(folder);
        result.counts = info.value("counts", nlohmann::json());
        result.verification = VerificationJson(result.folder);
      }
    }
  }
  // All results are copied under one lock, so State cannot show "done" without the folder and
  // verdict that belong to it. The ID and name stay as Run set them.
  std::lock_guard lock(mu_);
  Member& m = members_[index];
  m.state = result.state;
  m.error = result.error;
  m.folder = result.folder;
  m.counts = result.counts;
  m.verification = result.verification;
}

// Finds the service's run for the member being exported, or gives null. It copies what it needs
// under the lock and lets go before asking the service, so callers must not hold mu_.
nlohmann::json ExportJob::CurrentRun() {
  std::string user_id, team_id;
  std::set<std::string> before;
  fs::path base;
  {
    std::lock_guard lock(mu_);
    // Also covers the time before the members are listed: the list is empty and current_ is 0, so
    // there is no run yet.
    if (!running_ || current_ >= members_.size()) return nullptr;
    user_id = members_[current_].user_id;
    team_id = team_id_;
    before = runs_before_;
    base = Utf8Path(base_);
  }
  for (const nlohmann::json& run : Runs(link_)) {
    // The same member may have been exported by someone else, so runs listed before this request
    // are ruled out by ID.
    if (TextOf(run, "userID") != user_id || TextOf(run, "teamID") != team_id || before.contains(TextOf(run, "id"))) continue;
    std::error_code ec;
    const fs::path parent = Utf8Path(TextOf(run, "folder")).parent_path();
    // The plain comparison is enough for equal spellings; fs::equivalent also accepts another path
    // to the same directory, such as one through a link. With `ec` a missing folder gives false
    // and does not throw.
    if (parent == base || fs::equivalent(parent, base, ec)) return run;
  }
  return nullptr;
}

nlohmann::json ExportJob::State() {
  // Has to come before the lock, as CurrentRun takes mu_ itself and waits for the service.
  nlohmann::json progress = CurrentRun();
  std::lock_guard lock(mu_);
  nlohmann::json members = nlohmann::json::array();
  for (const Member& m : members_) {
    members.push_back({{"userID", m.user_id}, {"name", m.name}, {"state", m.state}, {"folder", m.folder},
                       {"counts", m.counts}, {"verification", m.verification}, {"error", m.error}});
  }
  return {{"running", running_}, {"cancelled", cancelled_.load()}, {"members", members}, {"progress", progress}};
}

bool ExportJob::Cancel() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return false;
  }
  // Set before the wait, so Run starts no further member even if the current one cannot be found
  // in the list.
  cancelled_ = true;
  // The export is listed once its folder exists (after the key backup has
  // been opened): wait for it a little.
  for (int attempt = 0; attempt < 100; ++attempt) {
    nlohmann::json run = CurrentRun();
    if (run.is_object()) {
      (void)link_.Do("POST", "/archive/cancel", nlohmann::json{{"id", TextOf(run, "id")}}.dump());
      break;
    }
    {
      std::lock_guard lock(mu_);
      if (!running_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // True means that the cancel was accepted, not that the export has ended; State shows when it
  // has.
  return true;
}

}  // namespace quork::admin::console
