// TeamsServiceApi: team operations.
//
// Every operation sends the caller's header map (normally "Authorization"), returns the decoded
// result, the response and an error as described in client.h, and never fails on a status by itself.
// A TeamsServiceApi is immutable once built and may be shared by all request threads; methods are virtual so
// that tests can put a fake in its place.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "backend/client.h"
#include "backend/records.h"

namespace quork::backend {

class TeamsServiceApi {
 public:
  explicit TeamsServiceApi(Configuration config) : config_(std::move(config)) {}
  virtual ~TeamsServiceApi() = default;
  TeamsServiceApi(const TeamsServiceApi&) = delete;
  TeamsServiceApi& operator=(const TeamsServiceApi&) = delete;

  const Configuration& configuration() const { return config_; }

  // POST /teams/getProtectedKeys (Bearer).
  virtual ApiResult<TeamsGetProtectedKeysResponse> GetProtectedKeys(
      const HeaderMap& headers, const TeamsGetProtectedKeysRequest& request) const;
  // POST /teams/get (Bearer).
  virtual ApiResult<TeamsTeam> Get(const HeaderMap& headers, const TeamsId& request) const;
  // POST /teams/addTeamPublicKeys (Bearer).
  virtual ApiResult<TeamsAddTeamPublicKeysResponse> AddTeamPublicKeys(
      const HeaderMap& headers, const TeamsAddTeamPublicKeysRequest& request) const;
  // POST /teams/addProtectedKeys (Bearer).
  virtual ApiResult<TeamsAddProtectedKeysResponse> AddProtectedKeys(
      const HeaderMap& headers, const TeamsAddProtectedKeysRequest& request) const;
  // POST /teams/myTeams (Bearer).
  virtual ApiResult<TeamsMyTeamsResponse> MyTeams(const HeaderMap& headers,
                                                  const TeamsMyTeamsRequest& request) const;
  // POST /teams/update (Bearer).
  virtual ApiResult<TeamsTeam> Update(const HeaderMap& headers, const TeamsUpdateTeamRequest& request) const;
  // POST /teams/getTeamMembers (Bearer).
  virtual ApiResult<TeamsGetTeamMembersResponse> GetTeamMembers(const HeaderMap& headers,
                                                                const TeamsGetTeamMembersRequest& request) const;
  // POST /teams/inviteMember (Bearer).
  virtual ApiResult<TeamsTeamMember> InviteMember(const HeaderMap& headers,
                                                  const TeamsInviteTeamMemberRequest& request) const;
  // POST /teams/reinviteMember (Bearer).
  virtual ApiResult<TeamsTeamMember> ReinviteMember(const HeaderMap& headers,
                                                    const TeamsReinviteMemberRequest& request) const;
  // POST /teams/revokeInvitation (Bearer).
  virtual ApiResult<TeamsRevokeResponse> RevokeInvitation(const HeaderMap& headers,
                                                          const TeamsRevokeRequest& request) const;
  // POST /teams/getLicenseInfo (Bearer).
  virtual ApiResult<TeamsLicenseInfo> GetLicenseInfo(const HeaderMap& headers, const TeamsId& request) const;
  // POST /teams/updateUserNames (Bearer).
  virtual ApiResult<TeamsTeamMember> UpdateUserNames(const HeaderMap& headers,
                                                     const TeamsUpdateUserNamesRequest& request) const;
  // POST /teams/archive/groups/list (Bearer).
  virtual ApiResult<TeamsGroupsResponse> ListGroups(const HeaderMap& headers,
                                                    const TeamsGroupQuery& request) const;
  // The same call with each group of a 2xx answer handed to `each` as it arrives (the list is never
  // held whole; each element bounded as a streamed element, kMaxStreamValueBytes); `restart` is called
  // before a retried attempt delivers the list again. The groups and errors are those of ListGroups;
  // an error of `each` ends the call with it.
  virtual ApiResult<Empty> StreamGroups(const HeaderMap& headers, const TeamsGroupQuery& request,
                                        const std::function<Status(TeamsGroup&&)>& each,
                                        const std::function<void()>& restart) const;
  // POST /teams/permissionToken (Bearer).
  virtual ApiResult<TeamsPermissionToken> GetPermissionToken(const HeaderMap& headers,
                                                             const TeamsPermissionTokenRequest& request) const;

 private:
  Configuration config_;
};

}  // namespace quork::backend
