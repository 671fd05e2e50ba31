// The console's export: one member, several or all of a team, one after
// another, run by the console on a thread of its own so that the page only
// polls. The passphrase is held for the run and wiped when it ends. After
// each member the new folder is found, its export.json read and the folder
// verified as "quork-admin verify" does.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/console/service_link.h"
#include "frame/secret.h"

namespace quork::admin::console {

struct ExportRequest {
  std::string team_id;
  std::vector<std::string> user_ids;  // empty: every member of the team
  std::string path;
  nlohmann::json start, end;  // RFC 3339 text or null
  bool export_shares = false;
  quork::Secret passphrase;  // wiped when the request goes
};

// A verification in the API's words, as "quork-admin verify DIR" checks:
// {"complete","whole","good","checked","missing","changed","extra",
// "signature","sentence"} (at most 50 names of each kind); good: whole and
// signed with a good signature.
nlohmann::json VerificationJson(const std::string& folder);

class ExportJob {
 public:
  explicit ExportJob(ServiceLink& link) : link_(link) {}
  ~ExportJob();

  // Starts a run; false when one is running.
  bool Start(ExportRequest request);
  // {"running", "cancelled", "members": [{userID, name, state, folder,
  //  counts, verification, error}], "progress": the current run's entry of
  //  GET /archive/progress or null}
  nlohmann::json State();
  // Asks the service to cancel the member's export in progress and skips the
  // members after it. False when nothing runs.
  bool Cancel();

 private:
  struct Member {
    std::string user_id, name, state = "waiting", folder, error;
    nlohmann::json counts, verification;
  };
  void Run(ExportRequest request);
  void ExportMember(const ExportRequest& request, size_t index);
  // The current member's entry among the running exports, or null.
  nlohmann::json CurrentRun();

  ServiceLink& link_;
  std::mutex mu_;
  std::thread thread_;
  bool running_ = false;              // guarded by mu_
  std::atomic<bool> cancelled_ = false;
  std::vector<Member> members_;       // guarded by mu_
  size_t current_ = 0;                // guarded by mu_
  std::string team_id_, base_;        // guarded by mu_
  std::set<std::string> runs_before_;  // guarded by mu_: run ids listed before the current export
};

}  // namespace quork::admin::console
