// The backend calls of the archive export: the team's member list, the
// member's conversations and the streamed archive message list.
//
// Thread-safety: implementations are immutable after construction and shared
// by all request threads and conversation tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/message.h"
#include "backend/api_client.h"
#include "backend/client.h"
#include "backend/records.h"
#include "backend/teams_service_api.h"
#include "frame/context.h"

namespace quork::archive {

class ArchiveClient {
 public:
  virtual ~ArchiveClient() = default;
  // POST /teams/getTeamMembers (Bearer, the caller's headers).
  virtual backend::ApiResult<backend::TeamsGetTeamMembersResponse> GetTeamMembers(
      const backend::HeaderMap& headers, const backend::TeamsGetTeamMembersRequest& request) const = 0;
  // POST /teams/archive/groups/list (Bearer, the caller's headers).
  virtual backend::ApiResult<backend::TeamsGroupsResponse> ListGroups(const backend::HeaderMap& headers,
                                                                      const backend::TeamsGroupQuery& query) const = 0;
  // ListGroups with each group handed to `each` as the answer arrives, so that the list is never held
  // whole; `restart` is called before a retried attempt delivers the list again. The groups, statuses
  // and errors are those of ListGroups; an error of `each` ends the call with it. By default the whole
  // answer is read first.
  virtual backend::ApiResult<backend::Empty> StreamGroups(const backend::HeaderMap& headers,
                                                          const backend::TeamsGroupQuery& query,
                                                          const std::function<Status(backend::TeamsGroup&&)>& each,
                                                          const std::function<void()>& restart) const {
    (void)restart;
    backend::ApiResult<backend::TeamsGroupsResponse> all = ListGroups(headers, query);
    backend::ApiResult<backend::Empty> out;
    out.response = std::move(all.response);
    out.error = std::move(all.error);
    if (out.error || out.response.status_code < 200 || out.response.status_code > 299) return out;
    for (backend::TeamsGroup& group : all.result.groups) {
      if (Status taken = each(std::move(group)); !taken) {
        out.error = taken.error();
        break;
      }
    }
    return out;
  }
  // POST /teams/archive/messages/list with "Authorization: Bearer <token>",
  // the answer read as a stream. Non-2xx: "Unexpected response <status>".
  virtual Result<std::vector<Message>> ListTeamArchiveMessages(const Context* ctx, const backend::ArchiveQuery& query,
                                                               const std::string& access_token) const = 0;
  // The same call handing each message to `each` as it arrives; an error of
  // `each` ends the call with it. By default the whole list is read first.
  virtual Status StreamTeamArchiveMessages(const Context* ctx, const backend::ArchiveQuery& query,
                                           const std::string& access_token,
                                           const std::function<Status(Message&&)>& each) const {
    Result<std::vector<Message>> all = ListTeamArchiveMessages(ctx, query, access_token);
    if (!all) return std::unexpected(all.error());
    for (Message& m : *all) {
      if (Status taken = each(std::move(m)); !taken) return taken;
    }
    return {};
  }
};

// The process's client: a shared API client for the message list and a
// TeamsServiceApi (base path = the API base URL) for the other two calls.
std::shared_ptr<ArchiveClient> NewArchiveClient(backend::ApiConfig config);

}  // namespace quork::archive
