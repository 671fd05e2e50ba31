// TeamAdminServiceApi: team administration operations.
//
// Every operation sends the caller's header map (normally "Authorization"), returns the decoded
// result, the response and an error as described in client.h, and never fails on a status by itself.
// A TeamAdminServiceApi is immutable once built and may be shared by all request threads; methods are virtual so
// that tests can put a fake in its place.
#pragma once

#include <string>
#include <utility>

#include "backend/client.h"
#include "backend/records.h"

namespace quork::backend {

class TeamAdminServiceApi {
 public:
  explicit TeamAdminServiceApi(Configuration config) : config_(std::move(config)) {}
  virtual ~TeamAdminServiceApi() = default;
  TeamAdminServiceApi(const TeamAdminServiceApi&) = delete;
  TeamAdminServiceApi& operator=(const TeamAdminServiceApi&) = delete;

  const Configuration& configuration() const { return config_; }

  // POST /teamadmin/subscriptionInfo (Bearer).
  virtual ApiResult<SubscriptionInfoResponse> SubscriptionInfo(
      const HeaderMap& headers, const TeamadminSubscriptionInfoRequest& request) const;
  // POST /teamadmin/archiveTeamMember (Bearer).
  virtual ApiResult<TeamsTeamMember> ArchiveTeamMember(const HeaderMap& headers,
                                                       const TeamadminArchiveTeamMemberRequest& request) const;
  // POST /teamadmin/getKeyRestoration (Bearer).
  virtual ApiResult<TeamsKeyRestoration> GetKeyRestorationAdmin(
      const HeaderMap& headers, const TeamadminGetKeyRestorationRequest& request) const;
  // POST /teamadmin/confirmKeyRestoration (Bearer).
  virtual ApiResult<TeamsKeyRestoration> ConfirmKeyRestorationAdmin(
      const HeaderMap& headers, const TeamsConfirmKeyRestorationRequest& request) const;
  // POST /teamadmin/rejectKeyRestoration (Bearer).
  virtual ApiResult<TeamsKeyRestoration> RejectKeyRestorationAdmin(
      const HeaderMap& headers, const TeamsRejectKeyRestorationRequest& request) const;

 private:
  Configuration config_;
};

}  // namespace quork::backend
