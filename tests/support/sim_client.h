// The control calls of a running quork-backend-sim, for tests: seed data,
// ready-made organisations, simulated members and conversations, faults, the
// token clock, and the log of every backend request the simulator received.
//
// The convenience calls report a failed control call as a test failure
// (ADD_FAILURE) and return null. Not thread-safe: one test thread per client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quork::testing {

class SimClient {
 public:
  // `base_url`: http://127.0.0.1:<port> or https://...; `ca_file` is trusted for https.
  explicit SimClient(std::string base_url, std::string ca_file = "");

  struct Answer {
    int status = 0;  // 0: no answer (connection failed)
    std::string text;
    nlohmann::json body;  // null when the text is not JSON
    // As the HTTP library hands them over: it percent-decodes header values,
    // so read armour-valued headers (which may hold '%') another way.
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Any call (control or backend). `body` null sends no body; a JSON body is
  // sent as application/json. `headers` are added to the request.
  Answer Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  // An administrator with key backup, a team with its keys and members who
  // joined with keys of their own. seed (all optional): username, password,
  // passphrase, team_name, members [{firstname, lastname}], conversations (bool).
  // Answer: user_id, username, password, passphrase, private_keys, team_id,
  // members [{user_id, username, password, private_keys}], groups.
  nlohmann::json Organisation(const nlohmann::json& seed = nlohmann::json::object());
  // A plain account without keys (for key backup and team creation tests).
  // Answer: {user_id}.
  nlohmann::json CreateUser(const std::string& username, const std::string& password,
                            const std::string& firstname = "Test", const std::string& lastname = "User");
  // A member joins a team (see POST /__sim/members). Answer: user_id,
  // username, password, private_keys.
  nlohmann::json AddMember(const nlohmann::json& seed);
  // A conversation with archived messages. Answer: group_id, messages [{id, type, share_id?}].
  nlohmann::json AddConversation(const nlohmann::json& seed);
  // A member asks for a data-key restoration. Answer: etag, private_key.
  nlohmann::json RequestKeyRestoration(const std::string& team_id, const std::string& user_id);
  // Conversations x messages and attachments of `attachment_size` bytes made on the fly.
  nlohmann::json GenerateArchive(const nlohmann::json& seed);
  // Adds or replaces accounts, teams, groups and shares (the form of State()).
  bool Seed(const nlohmann::json& seed);
  nlohmann::json State();
  // Appends raw audit stream elements (JSON values, or text sent as it is).
  bool AppendAudit(const std::string& team_id, const nlohmann::json& elements);

  // The requests that reached the backend operations, oldest first:
  // [{seq, method, path, target, query, headers [[name, value]...], body}].
  // `path` matches exactly, or as a prefix when it ends in '*'.
  nlohmann::json Requests(const std::string& path = "", int64_t since = 0);
  void ClearRequests();

  // fault: {path, method?, status?, body?, headers?, delay_ms?, drop?, truncate?, cut?, stall_ms?, flip?,
  // times?} (tools/backend-sim/README.md)
  bool AddFault(const nlohmann::json& fault);
  void ClearFaults();

  // Moves the clock token lifetimes are measured with; returns the total shift.
  int64_t AdvanceClock(int64_t seconds);
  bool SetTokenLifetime(int64_t seconds);
  bool SetPermissionTokenLifetime(int64_t seconds);
  // The maxUploadSize of every account's quotaInfo (read by the service at login).
  bool SetMaxUploadSize(int64_t bytes);

  // An access token by the password grant, with the given client credentials.
  std::string Login(const std::string& username, const std::string& password, const std::string& client_id,
                    const std::string& client_secret);

  // The value of header `name` in a request entry of Requests() ("" when absent).
  static std::string Header(const nlohmann::json& request, const std::string& name);

 private:
  nlohmann::json Expect200(const Answer& answer, const std::string& what);
  std::string base_url_;
  std::string ca_file_;
};

}  // namespace quork::testing
