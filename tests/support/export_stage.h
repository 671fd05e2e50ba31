// The stage of the end-to-end tests that export an archive under faults or
// against the service's bounds: a simulator and a service (SimAndService), an
// organisation whose first member has an archive of conversations with
// attachments, and a UI registered and logged in as its administrator.
//
//   quork::testing::ExportStage s({.team_name = "Fault Team", .seed = "faults"});
//   ASSERT_TRUE(s.ok()) << s.error();
//   EXPECT_EQ(s.Export(s.member(0), out.path() / "1"), 204);
//   EXPECT_TRUE(s.Serving());
//
// Header-only: the programs that use it link steward_uiclient. Not
// thread-safe; Export(*SecondClient(), ...) may run on another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/path.h"
#include "support/process.h"
#include "support/sim_harness.h"
#include "support/ui_session.h"

namespace quork::testing {

// The backend's paths of the export's message lists and attachment downloads,
// where the tests put their faults.
inline const std::string kMessageListPath = "/teams/archive/messages/list";
inline const std::string kSharePath = "/sharing2/getShare";

struct ExportStageOptions {
  SimAndServiceOptions env;
  std::string team_name = "Export Team";
  // The organisation's members (at least two): the first has the archive, the
  // second is the peer of its conversations.
  nlohmann::json members = {{{"firstname", "Ann"}, {"lastname", "Archive"}},
                            {{"firstname", "Pat"}, {"lastname", "Peer"}}};
  // The first member's archive, as the simulator generates it.
  int conversations = 3;
  int messages = 4;
  int attachments = 2;
  int64_t attachment_size = 100000;
  std::string seed = "export";
  // The administrator's upload limit (the login answer's maxUploadSize); 0: the simulator's.
  int64_t upload_limit = 0;
  // The UI clients' time limit for one request.
  std::chrono::seconds timeout{300};
};

// The service's warning and error lines in `log` (its standard error).
inline std::string ProblemLines(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const bool problem = line.find(R"("level":"error")") != std::string::npos ||
                         line.find(R"("level":"warning")") != std::string::npos;
    if (problem) out += line + "\n";
  }
  return out;
}

class ExportStage : public UiSession {
 public:
  explicit ExportStage(ExportStageOptions options) : options_(std::move(options)), env_(options_.env) {
    error_ = Stage();
  }

  // False when the stage could not be set up; error() says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  SimAndService& env() { return env_; }
  const nlohmann::json& org() const { return org_; }
  const std::string& member(size_t i) const { return members_.at(i); }

  // POST /archive/export of `user_id`'s archive, with its attachments, into
  // `path`: the answer's status, or 0 when none came (from a service killed
  // meanwhile, say).
  int Export(uiclient::UiClient& ui, const std::string& user_id, const std::filesystem::path& path) {
    Result<uiclient::Answer> a = ui.Post("/archive/export", {{"userID", user_id},
                                                             {"teamID", org_["team_id"]},
                                                             {"path", PathText(path)},
                                                             {"passphrase", org_["passphrase"]},
                                                             {"exportShares", true}});
    return a ? a->status : 0;
  }
  int Export(const std::string& user_id, const std::filesystem::path& path) { return Export(*ui_, user_id, path); }

  // The service answers the next request.
  bool Serving() {
    Result<uiclient::Answer> a = ui_->Get("/isLoggedIn");
    return a && a->status == 200;
  }

  // The service's peak resident size in KiB.
  long PeakKiB() { return ProcStatusKiB(env_.service_process()->pid(), "VmHWM"); }

  // After the service was started again (on another port): a client
  // registered and logged in anew. False when that failed (error() says why).
  bool Reconnect() {
    error_ = ConnectAndLogIn();
    return ok();
  }

  // Stops the service: it ends cleanly, with no sanitizer finding on the way.
  void ExpectCleanStop() {
    std::optional<ExitStatus> end = env_.StopService();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited && end->code == 0) << "exit " << end->code << ", signal " << end->signal;
    const std::string err = env_.ServiceStderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(err.find("Sanitizer"));
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err.substr(err.find("runtime error:"));
  }

 private:
  // Sets the stage up; empty, or what failed.
  std::string Stage() {
    if (!env_.ok()) return env_.error();
    if (options_.upload_limit != 0 && !env_.sim().SetMaxUploadSize(options_.upload_limit)) {
      return "the simulator did not take the upload limit";
    }
    org_ = env_.sim().Organisation({{"team_name", options_.team_name}, {"members", options_.members}});
    if (!org_.is_object() || !org_.contains("members")) return "the simulator made no organisation";
    for (const auto& m : org_["members"]) members_.push_back(m["user_id"]);
    if (members_.size() < 2) return "the organisation needs two members";
    const nlohmann::json archive = env_.sim().GenerateArchive({{"team_id", org_["team_id"]},
                                                               {"user_id", members_[0]},
                                                               {"peer", members_[1]},
                                                               {"conversations", options_.conversations},
                                                               {"messages", options_.messages},
                                                               {"attachments", options_.attachments},
                                                               {"attachment_size", options_.attachment_size},
                                                               {"seed", options_.seed}});
    if (!archive.is_object()) return "the simulator made no archive";
    return ConnectAndLogIn();
  }

  std::string ConnectAndLogIn() {
    uiclient::Options opts = ClientOptions(env_);
    opts.timeout = options_.timeout;
    if (Status connected = Connect(opts); !connected) return "cannot register: " + connected.error().text();
    const uiclient::Answer login = LogIn(org_);
    if (login.status != 200) return "cannot log in: " + std::to_string(login.status) + " " + login.body;
    return "";
  }

  ExportStageOptions options_;
  SimAndService env_;
  nlohmann::json org_;
  std::vector<std::string> members_;
  std::string error_;
};

}  // namespace quork::testing
