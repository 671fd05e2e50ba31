// Test doubles of the backend's API clients (teams_service_api.h,
// metadata_api.h, me_api.h) for the components that call them: each answers
// from what the test set and records what it was asked. Header-only; tests only.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/me_api.h"
#include "backend/metadata_api.h"
#include "backend/teams_service_api.h"

namespace quork::backend::testing {

// An answer received with `status`.
inline APIResponse Received(int status) {
  APIResponse r;
  r.received = true;
  r.status_code = status;
  return r;
}

// A call's result: received with `status`, holding `value`.
template <typename T>
ApiResult<T> Reply(int status, T value = {}) {
  ApiResult<T> out;
  out.result = std::move(value);
  out.response = Received(status);
  return out;
}

// A call's result that reached no backend.
template <typename T>
ApiResult<T> Unreached(Error error) {
  ApiResult<T> out;
  out.error = std::move(error);
  return out;
}

// Checks the headers of every call against `expected_headers` when that is set.
class HeaderCheck {
 public:
  std::optional<HeaderMap> expected_headers;

 protected:
  void Check(const HeaderMap& headers) const {
    if (expected_headers) {
      EXPECT_EQ(headers, *expected_headers);
    }
  }
};

// The teams service: records the last request of each kind it received.
//   InviteMember    201 with the member "uid:new", status "invited".
//   GetTeamMembers  members_status with `members`.
//   Get             200 with an empty team.
//   GetProtectedKeys  protected_keys_error when set (no answer), else
//                   protected_keys_status with the list of (subject, team).
class FakeTeams final : public TeamsServiceApi, public HeaderCheck {
 public:
  FakeTeams() : TeamsServiceApi(Configuration{}) {}

  ApiResult<TeamsTeamMember> InviteMember(const HeaderMap& headers,
                                          const TeamsInviteTeamMemberRequest& r) const override {
    Check(headers);
    std::lock_guard lock(mu_);
    invited = r;
    TeamsTeamMember m;
    m.user_id = "uid:new";
    m.status = "invited";
    return Reply(201, m);
  }
  ApiResult<TeamsGetTeamMembersResponse> GetTeamMembers(const HeaderMap& headers,
                                                        const TeamsGetTeamMembersRequest& r) const override {
    Check(headers);
    std::lock_guard lock(mu_);
    listed = r;
    return Reply(members_status, TeamsGetTeamMembersResponse{.members = members});
  }
  ApiResult<TeamsTeam> Get(const HeaderMap& headers, const TeamsId& r) const override {
    Check(headers);
    std::lock_guard lock(mu_);
    got = r;
    return Reply(200, TeamsTeam{});
  }
  ApiResult<TeamsGetProtectedKeysResponse> GetProtectedKeys(const HeaderMap& headers,
                                                            const TeamsGetProtectedKeysRequest& request) const override {
    Check(headers);
    std::lock_guard lock(mu_);
    if (protected_keys_error) return Unreached<TeamsGetProtectedKeysResponse>(*protected_keys_error);
    ApiResult<TeamsGetProtectedKeysResponse> out = Reply<TeamsGetProtectedKeysResponse>(protected_keys_status);
    auto it = protected_keys.find({request.subject_id, request.team_id});
    if (protected_keys_status == 200 && it != protected_keys.end()) out.result.protected_keys = it->second;
    return out;
  }

  mutable std::optional<TeamsInviteTeamMemberRequest> invited;
  mutable std::optional<TeamsGetTeamMembersRequest> listed;
  mutable std::optional<TeamsId> got;
  int members_status = 200;
  std::vector<TeamsTeamMember> members;
  std::map<std::pair<std::string, std::string>, std::vector<CryptoProtectedKey>> protected_keys;
  int protected_keys_status = 200;
  std::optional<Error> protected_keys_error;

 private:
  mutable std::mutex mu_;
};

// The account's metadata entries in memory, with statuses to inject.
//   MetadataGetKeyGet  get_error when set (no answer); get_status when not
//                      200; else 200 with the entry, or 404.
//   MetadataSetPost    the next of set_statuses (200 when none is left);
//                      a 200 stores the entry. Each set is recorded.
class FakeMetadata final : public MetadataApi, public HeaderCheck {
 public:
  FakeMetadata() : MetadataApi(Configuration{}) {}

  ApiResult<GetMetadataResponse> MetadataGetKeyGet(const HeaderMap& headers, const std::string& key) const override {
    Check(headers);
    std::lock_guard lock(mu_);
    if (get_error) return Unreached<GetMetadataResponse>(*get_error);
    if (get_status != 200) return Reply<GetMetadataResponse>(get_status);
    auto it = values.find(key);
    if (it == values.end()) return Reply<GetMetadataResponse>(404);
    return Reply(200, GetMetadataResponse{.key = key, .value = it->second});
  }

  ApiResult<SetMetadataResponse> MetadataSetPost(const HeaderMap& headers, const SetMetadataRequest& request,
                                                 const std::string& no_encryption) const override {
    Check(headers);
    std::lock_guard lock(mu_);
    sets.push_back({request.key, no_encryption});
    const int status = set_statuses.empty() ? 200 : set_statuses.front();
    if (!set_statuses.empty()) set_statuses.erase(set_statuses.begin());
    if (status == 200) values[request.key] = request.value;
    return Reply<SetMetadataResponse>(status);
  }

  // The stored entry as text.
  std::string Value(const std::string& key) const {
    std::lock_guard lock(mu_);
    const Bytes& v = values.at(key);
    return std::string(v.begin(), v.end());
  }

  mutable std::map<std::string, Bytes> values;
  mutable std::vector<std::pair<std::string, std::string>> sets;  // key, X-Tavernix-No-Encryption
  mutable std::vector<int> set_statuses;                           // consumed one per set
  int get_status = 200;
  std::optional<Error> get_error;

 private:
  mutable std::mutex mu_;
};

// The account's details: `status`, with `user` when it is 200; the key
// upload answers `add_status` and counts its calls.
class FakeMe final : public MeApi, public HeaderCheck {
 public:
  FakeMe() : MeApi(Configuration{}) {}
  ApiResult<User> MeGetDetailsGet(const HeaderMap& headers) const override {
    Check(headers);
    return status == 200 ? Reply(status, user) : Reply<User>(status);
  }
  ApiResult<Empty> MeAddKeysPost(const HeaderMap& headers, const AddKeysRequest&) const override {
    Check(headers);
    ++adds;
    return Reply<Empty>(add_status);
  }
  User user;
  int status = 200;
  int add_status = 204;                  // of POST /me/addKeys
  mutable std::atomic<int> adds = 0;  // POST /me/addKeys calls
};

}  // namespace quork::backend::testing
