/*
 * Sends the team administration calls, each a JSON POST through the shared client helper with the
 * stored configuration and the caller's headers. The methods keep no state between calls, and the
 * return type chooses how the answer is decoded.
 */
#include "backend/team_admin_service_api.h"

namespace quork::backend {

ApiResult<SubscriptionInfoResponse> TeamAdminServiceApi::SubscriptionInfo(
    const HeaderMap& headers, const TeamadminSubscriptionInfoRequest& request) const {
  return client_internal::PostJson<SubscriptionInfoResponse>(config_, headers, "/teamadmin/subscriptionInfo",
                                                             request);
}

ApiResult<TeamsTeamMember> TeamAdminServiceApi::ArchiveTeamMember(
    const HeaderMap& headers, const TeamadminArchiveTeamMemberRequest& request) const {
  return client_internal::PostJson<TeamsTeamMember>(config_, headers, "/teamadmin/archiveTeamMember", request);
}

// Reading, confirming and rejecting a restoration give back the same record type, so callers can
// handle the three results with the same code.
ApiResult<TeamsKeyRestoration> TeamAdminServiceApi::GetKeyRestorationAdmin(
    const HeaderMap& headers, const TeamadminGetKeyRestorationRequest& request) const {
  return client_internal::PostJson<TeamsKeyRestoration>(config_, headers, "/teamadmin/getKeyRestoration", request);
}

// A data_messaging_key left unset is still encoded, as an empty object, so the key is present in
// the body either way.
ApiResult<TeamsKeyRestoration> TeamAdminServiceApi::ConfirmKeyRestorationAdmin(
    const HeaderMap& headers, const TeamsConfirmKeyRestorationRequest& request) const {
  return client_internal::PostJson<TeamsKeyRestoration>(config_, headers, "/teamadmin/confirmKeyRestoration",
                                                        request);
}

ApiResult<TeamsKeyRestoration> TeamAdminServiceApi::RejectKeyRestorationAdmin(
    const HeaderMap& headers, const TeamsRejectKeyRestorationRequest& request) const {
  return client_internal::PostJson<TeamsKeyRestoration>(config_, headers, "/teamadmin/rejectKeyRestoration",
                                                        request);
}

}  // namespace quork::backend
