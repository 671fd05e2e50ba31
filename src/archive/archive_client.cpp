/*
 * Carries the archive export's backend calls over two clients built from one configuration: one
 * for members and groups, the other for archive messages. Each method forwards its arguments and
 * returns the client's answer as it is, errors included. Both streaming calls are overridden, so
 * the interface's defaults, which read the whole answer first, are not used here.
 */
#include "archive/archive_client.h"

namespace quork::archive {
namespace {

class BackendArchiveClient : public ArchiveClient {
 public:
  // Members are initialised in the order they are declared, not the order written here. teams_
  // must stay declared ahead of api_, because it copies its settings out of config before api_
  // moves config away.
  explicit BackendArchiveClient(backend::ApiConfig config)
      : teams_(backend::Configuration{.base_path = config.host,
                                      .timeout_seconds = config.timeout_seconds,
                                      .user_agent = config.user_agent,
                                      .default_client = config.default_client}),
        api_(std::move(config)) {}

  backend::ApiResult<backend::TeamsGetTeamMembersResponse> GetTeamMembers(
      const backend::HeaderMap& headers, const backend::TeamsGetTeamMembersRequest& request) const override {
    return teams_.GetTeamMembers(headers, request);
  }
  backend::ApiResult<backend::TeamsGroupsResponse> ListGroups(const backend::HeaderMap& headers,
                                                              const backend::TeamsGroupQuery& query) const override {
    return teams_.ListGroups(headers, query);
  }
  backend::ApiResult<backend::Empty> StreamGroups(const backend::HeaderMap& headers,
                                                  const backend::TeamsGroupQuery& query,
                                                  const std::function<Status(backend::TeamsGroup&&)>& each,
                                                  const std::function<void()>& restart) const override {
    // After restart the groups come again from the beginning, so a caller that collects them has
    // to drop what it took before, or it would count them twice.
    return teams_.StreamGroups(headers, query, each, restart);
  }
  Result<std::vector<Message>> ListTeamArchiveMessages(const Context* ctx, const backend::ArchiveQuery& query,
                                                       const std::string& access_token) const override {
    return api_.ListTeamArchiveMessages(ctx, query, access_token);
  }
  Status StreamTeamArchiveMessages(const Context* ctx, const backend::ArchiveQuery& query,
                                   const std::string& access_token,
                                   const std::function<Status(Message&&)>& each) const override {
    // Unlike the group stream, this call has no restart callback to pass on.
    return api_.StreamTeamArchiveMessages(ctx, query, access_token, each);
  }

 private:
  backend::TeamsServiceApi teams_;
  backend::APIClient api_;
};

}  // namespace

// The concrete class is local to this file, so callers depend on the interface alone and share
// ownership through the pointer.
std::shared_ptr<ArchiveClient> NewArchiveClient(backend::ApiConfig config) {
  return std::make_shared<BackendArchiveClient>(std::move(config));
}

}  // namespace quork::archive
