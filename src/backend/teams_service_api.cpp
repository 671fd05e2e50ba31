#include "backend/teams_service_api.h"

namespace quork::backend {

ApiResult<TeamsGetProtectedKeysResponse> TeamsServiceApi::GetProtectedKeys(
    const HeaderMap& headers, const TeamsGetProtectedKeysRequest& request) const {
  return client_internal::PostJson<TeamsGetProtectedKeysResponse>(config_, headers, "/teams/getProtectedKeys",
                                                                  request);
}

ApiResult<TeamsTeam> TeamsServiceApi::Get(const HeaderMap& headers, const TeamsId& request) const {
  return client_internal::PostJson<TeamsTeam>(config_, headers, "/teams/get", request);
}

ApiResult<TeamsAddTeamPublicKeysResponse> TeamsServiceApi::AddTeamPublicKeys(
    const HeaderMap& headers, const TeamsAddTeamPublicKeysRequest& request) const {
  return client_internal::PostJson<TeamsAddTeamPublicKeysResponse>(config_, headers, "/teams/addTeamPublicKeys",
                                                                   request);
}

ApiResult<TeamsAddProtectedKeysResponse> TeamsServiceApi::AddProtectedKeys(
    const HeaderMap& headers, const TeamsAddProtectedKeysRequest& request) const {
  return client_internal::PostJson<TeamsAddProtectedKeysResponse>(config_, headers, "/teams/addProtectedKeys",
                                                                  request);
}

ApiResult<TeamsMyTeamsResponse> TeamsServiceApi::MyTeams(const HeaderMap& headers,
                                                         const TeamsMyTeamsRequest& request) const {
  return client_internal::PostJson<TeamsMyTeamsResponse>(config_, headers, "/teams/myTeams", request);
}

ApiResult<TeamsTeam> TeamsServiceApi::Update(const HeaderMap& headers,
                                             const TeamsUpdateTeamRequest& request) const {
  return client_internal::PostJson<TeamsTeam>(config_, headers, "/teams/update", request);
}

ApiResult<TeamsGetTeamMembersResponse> TeamsServiceApi::GetTeamMembers(
    const HeaderMap& headers, const TeamsGetTeamMembersRequest& request) const {
  return client_internal::PostJson<TeamsGetTeamMembersResponse>(config_, headers, "/teams/getTeamMembers",
                                                                request);
}

ApiResult<TeamsTeamMember> TeamsServiceApi::InviteMember(const HeaderMap& headers,
                                                         const TeamsInviteTeamMemberRequest& request) const {
  return client_internal::PostJson<TeamsTeamMember>(config_, headers, "/teams/inviteMember", request);
}

ApiResult<TeamsTeamMember> TeamsServiceApi::ReinviteMember(const HeaderMap& headers,
                                                           const TeamsReinviteMemberRequest& request) const {
  return client_internal::PostJson<TeamsTeamMember>(config_, headers, "/teams/reinviteMember", request);
}

ApiResult<TeamsRevokeResponse> TeamsServiceApi::RevokeInvitation(const HeaderMap& headers,
                                                                 const TeamsRevokeRequest& request) const {
  return client_internal::PostJson<TeamsRevokeResponse>(config_, headers, "/teams/revokeInvitation", request);
}

ApiResult<TeamsLicenseInfo> TeamsServiceApi::GetLicenseInfo(const HeaderMap& headers,
                                                            const TeamsId& request) const {
  return client_internal::PostJson<TeamsLicenseInfo>(config_, headers, "/teams/getLicenseInfo", request);
}

ApiResult<TeamsTeamMember> TeamsServiceApi::UpdateUserNames(const HeaderMap& headers,
                                                            const TeamsUpdateUserNamesRequest& request) const {
  return client_internal::PostJson<TeamsTeamMember>(config_, headers, "/teams/updateUserNames", request);
}

ApiResult<TeamsGroupsResponse> TeamsServiceApi::ListGroups(const HeaderMap& headers,
                                                           const TeamsGroupQuery& request) const {
  return client_internal::PostJson<TeamsGroupsResponse>(config_, headers, "/teams/archive/groups/list", request);
}

ApiResult<TeamsPermissionToken> TeamsServiceApi::GetPermissionToken(
    const HeaderMap& headers, const TeamsPermissionTokenRequest& request) const {
  return client_internal::PostJson<TeamsPermissionToken>(config_, headers, "/teams/permissionToken", request);
}

}  // namespace quork::backend
