/*
 * Sends the team calls to the backend, nearly all as one JSON POST whose answer is decoded whole.
 * StreamGroups differs: it gives the sender a GroupsTarget, which takes the head first, feeds the
 * body to a splitter and passes each decoded group to the caller as it arrives. When a body starts
 * over, the target replaces its splitter and tells the caller through the restart callback. After
 * the transfer StreamGroups still has to finish the target, since only then is the end of the JSON
 * checked.
 */
#include "backend/teams_service_api.h"

#include <memory>
#include <string_view>

#include "backend/json_stream.h"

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

// A request with no fields set is a valid one and encodes as "{}".
ApiResult<TeamsMyTeamsResponse> TeamsServiceApi::MyTeams(const HeaderMap& headers,
                                                         const TeamsMyTeamsRequest& request) const {
  return client_internal::PostJson<TeamsMyTeamsResponse>(config_, headers, "/teams/myTeams", request);
}

ApiResult<TeamsTeam> TeamsServiceApi::Update(const HeaderMap& headers,
                                             const TeamsUpdateTeamRequest& request) const {
  return client_internal::PostJson<TeamsTeam>(config_, headers, "/teams/update", request);
}

// An empty status list is left out of the body, which is then just {"team_id":"tid:1"} for that
// team.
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

// Holds the whole listing in memory before returning. StreamGroups asks the same route, so a
// change of path or request belongs in both.
ApiResult<TeamsGroupsResponse> TeamsServiceApi::ListGroups(const HeaderMap& headers,
                                                           const TeamsGroupQuery& request) const {
  return client_internal::PostJson<TeamsGroupsResponse>(config_, headers, "/teams/archive/groups/list", request);
}

namespace {

// The groups of a listing as they arrive: {"groups": [...]} split element by
// element, each decoded as the whole answer's decoder decodes its elements.
class GroupsTarget : public RequestSender::StreamTarget {
 public:
  // Keeps references to both callbacks, so they must outlive the target; a lambda converted on the
  // spot in the constructor call would be gone by the first group.
  GroupsTarget(const std::function<Status(TeamsGroup&&)>& each, const std::function<void()>& restart)
      : each_(each), restart_(restart) {
    Restart();
  }

  Status OnHead(const HttpResponseHead& head) override {
    head_ = head;
    return {};
  }
  // Needs OnHead to have run, because the stored status decides whether the bytes are parsed. An
  // error returned by the splitter goes on to the sender.
  Status OnData(std::string_view data) override {
    if (!success()) return {};  // the body of a refusal is not read
    return splitter_->Feed(data);
  }
  // The constructor's call finds no splitter and only creates one. A later call means the body
  // begins again, so the caller is told first, to drop the groups it already has; otherwise they
  // would be counted twice. The new splitter forgets any half-read element.
  void Restart() override {
    if (splitter_) restart_();
    splitter_ = std::make_unique<JsonMemberListSplitter>(
        "groups", [this](std::string_view element) { return Element(element); },
        [this](std::string_view value, bool top_level) { return Other(value, top_level); });
  }
  // The end of the body.
  Status Finish() { return success() ? splitter_->Finish() : Status(); }
  // The head received, for an answer that the target refused (which the call then fails with).
  APIResponse Response() const {
    APIResponse r;
    // Status 0 stands for "no head has arrived", in which case the response is marked as not
    // received.
    r.received = head_.status_code != 0;
    r.status_code = head_.status_code;
    r.status = head_.status;
    r.headers = head_.headers;
    return r;
  }

 private:
  bool success() const { return head_.status_code >= 200 && head_.status_code <= 299; }

  Status Element(std::string_view text) {
    Result<Json> value = codec_internal::ParseJson(text);
    if (!value) return std::unexpected(value.error());
    TeamsGroup group;
    // A null element skips the decoding and is passed on as a default group, so [null, {}] leads
    // to two calls of each_.
    if (!value->is_null()) {
      // Gives the record and field name of the full answer, so an error here names the same place
      // as it would in ListGroups.
      if (Status s = codec_internal::ValueFromJson(*value, group, TeamsGroupsResponse::kName, "groups"); !s) return s;
    }
    // The caller's status becomes the element's status, which lets the caller refuse a group and
    // stop the reading.
    return each_(std::move(group));
  }
  // No object, or a "groups" that is no list: decoded as the whole answer would be.
  Status Other(std::string_view text, bool top_level) {
    Result<Json> value = codec_internal::ParseJson(text);
    if (!value) return std::unexpected(value.error());
    TeamsGroupsResponse answer;
    // With top_level the text is the entire answer, so the record decoder judges it; otherwise it
    // is just the value of "groups" and is decoded into that one field. Both ways meet in the loop
    // below, which makes no call if the list stayed empty.
    if (top_level) {
      Result<TeamsGroupsResponse> decoded = FromJson<TeamsGroupsResponse>(*value);
      if (!decoded) return std::unexpected(decoded.error());
      answer = std::move(*decoded);
    } else if (Status decoded = codec_internal::ValueFromJson(*value, answer.groups, TeamsGroupsResponse::kName,
                                                              "groups");
               !decoded) {
      return decoded;
    }
    for (TeamsGroup& group : answer.groups) {
      if (Status s = each_(std::move(group)); !s) return s;
    }
    return {};
  }

  const std::function<Status(TeamsGroup&&)>& each_;
  const std::function<void()>& restart_;
  HttpResponseHead head_;
  std::unique_ptr<JsonMemberListSplitter> splitter_;
};

}  // namespace

// Delivers the groups through each and returns only the outcome. Groups may already have been
// delivered when an error comes back, so a caller must not take them for the full listing until
// the call has succeeded.
ApiResult<Empty> TeamsServiceApi::StreamGroups(const HeaderMap& headers, const TeamsGroupQuery& request,
                                               const std::function<Status(TeamsGroup&&)>& each,
                                               const std::function<void()>& restart) const {
  RequestSender sender(config_);
  GroupsTarget target(each, restart);
  ApiResult<Empty> out = client_internal::Finish<Empty>(sender.Send(
      headers, RequestSender::Call{"POST", "/teams/archive/groups/list", RequestSender::BodyKind::kJson, Encode(request)},
      target));
  // A transfer without error can still have ended in the middle of the JSON, which Finish reports.
  // For a status outside 2xx Finish succeeds, and the caller finds the refusal in the response. If
  // the transfer failed and carries no response, the head kept by the target fills it in.
  if (!out.error) {
    if (Status finished = target.Finish(); !finished) out.error = finished.error();
  } else if (!out.response.received) {
    out.response = target.Response();  // as for a 2xx body that does not decode
  }
  return out;
}

// As with the other calls, a refusal by status is not an error in itself, so check the response
// before using the token.
ApiResult<TeamsPermissionToken> TeamsServiceApi::GetPermissionToken(
    const HeaderMap& headers, const TeamsPermissionTokenRequest& request) const {
  return client_internal::PostJson<TeamsPermissionToken>(config_, headers, "/teams/permissionToken", request);
}

}  // namespace quork::backend
