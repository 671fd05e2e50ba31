// Test doubles of the archive tests: the backend's archive calls, a share
// downloader, a current-user source and keys with Saltpack sealing (the
// session source is session::testing::FakeAuth). Header-only; tests only.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/archive_client.h"
#include "archive/attachments.h"
#include "archive/compose.h"
#include "archive/exporter.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"
#include "crypto/protect.h"
#include "frame/log.h"
#include "session/fakes_for_test.h"

namespace quork::archive::testing {

using session::testing::FakeAuth;

// The backend's archive calls, in memory: the members (of the team "tid:team"
// only) with members_status, the groups with groups_status (or no answer, with
// groups_transport_error), each conversation's messages or its failure.
// Records the headers, queries and tokens it was given.
class FakeArchiveClient : public ArchiveClient {
 public:
  backend::ApiResult<backend::TeamsGetTeamMembersResponse> GetTeamMembers(
      const backend::HeaderMap& headers, const backend::TeamsGetTeamMembersRequest& request) const override {
    std::lock_guard lock(mu);
    seen_headers = headers;
    backend::ApiResult<backend::TeamsGetTeamMembersResponse> r;
    r.response.received = true;
    r.response.status_code = members_status;
    if (request.team_id == "tid:team") r.result.members = members;
    return r;
  }
  backend::ApiResult<backend::TeamsGroupsResponse> ListGroups(const backend::HeaderMap&,
                                                              const backend::TeamsGroupQuery& query) const override {
    std::lock_guard lock(mu);
    group_query = query;
    backend::ApiResult<backend::TeamsGroupsResponse> r;
    if (groups_transport_error) {
      r.error = *groups_transport_error;
      return r;
    }
    r.response.received = true;
    r.response.status_code = groups_status;
    r.result.groups = groups;
    return r;
  }
  Result<std::vector<Message>> ListTeamArchiveMessages(const Context*, const backend::ArchiveQuery& query,
                                                       const std::string& token) const override {
    std::lock_guard lock(mu);
    queries.push_back(query);
    tokens.push_back(token);
    auto failure = failures.find(query.conversation);
    if (failure != failures.end()) return std::unexpected(failure->second);
    auto it = messages.find(query.conversation);
    return it == messages.end() ? std::vector<Message>{} : it->second;
  }

  mutable std::mutex mu;
  Members members;
  int members_status = 200;
  std::vector<backend::TeamsGroup> groups;
  int groups_status = 200;
  std::optional<Error> groups_transport_error;
  std::map<std::string, std::vector<Message>> messages;
  std::map<std::string, Error> failures;
  mutable backend::HeaderMap seen_headers;
  mutable backend::TeamsGroupQuery group_query;
  mutable std::vector<backend::ArchiveQuery> queries;
  mutable std::vector<std::string> tokens;
};

// Writes "content of <share id>" into a file named after the share id's
// part after "=" (or fails when the id starts with "fail").
class FakeDownloader : public ShareDownloader {
 public:
  Result<std::string> DownloadShare(const ShareJob& job, ShareFiles& files) override {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::string(job.kind) + "|" + std::string(job.name) + "|" + std::string(job.id) + "|" +
                     std::string(job.team_id) + "|" + std::string(job.user_id) + "|" + job.record->share_id);
    }
    if (job.record->share_id.starts_with("fail")) return std::unexpected(Error("tag invalid"));
    std::string name = job.record->share_id.substr(job.record->share_id.find('=') + 1);
    Result<ShareFiles::Opened> opened = files.shareFile(job.kind, job.name, name);
    if (!opened) return std::unexpected(opened.error().Wrap("Could not create file for export"));
    if (Status w = opened->file->Write("content of " + job.record->share_id); !w) return std::unexpected(w.error());
    if (Status c = opened->file->Close(); !c) return std::unexpected(c.error());
    return opened->name;
  }
  std::mutex mu;
  std::vector<std::string> jobs;  // kind|name|id|team|user|share id of each job
};

class FakeCurrentUser : public CurrentUserSource {
 public:
  std::optional<std::string> CurrentUserID(const Context*) const override {
    std::lock_guard lock(mu_);
    return id_;
  }
  void Set(std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> id_;
};

// A messaging key pair and a sender who seals texts for it.
struct SealingKeys {
  SealingKeys() {
    Result<crypto::KeyPair> member = crypto::CreateMessagingEncryptionKey("uid:member");
    Result<crypto::KeyPair> sender = crypto::CreateMessagingEncryptionKey("uid:sender");
    EXPECT_TRUE(member && sender);
    member_private = member->private_key;
    sender_private = sender->private_key;
  }
  std::string Seal(crypto::ByteView plaintext) const {
    Result<crypto::RawSecretKey> from = crypto::SaltpackSecretKeyRaw(sender_private.key, sender_private.encoding);
    Result<crypto::RawSecretKey> to = crypto::SaltpackSecretKeyRaw(member_private.key, member_private.encoding);
    EXPECT_TRUE(from && to);
    Result<std::string> armor = crypto::EncryptArmor85(plaintext, *from, std::span(&to->public_key, 1));
    EXPECT_TRUE(armor);
    return armor ? *armor : "";
  }
  std::string Seal(std::string_view text) const { return Seal(crypto::AsBytes(text)); }

  crypto::Key member_private;
  crypto::Key sender_private;
};

// Captures log lines as "level: msg" while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel("debug");
    log::SetSink([this](std::string_view line) {
      nlohmann::json j = nlohmann::json::parse(line);
      std::lock_guard lock(mu_);
      lines_.push_back(j["level"].get<std::string>() + ": " + j["msg"].get<std::string>());
    });
  }
  ~LogCapture() {
    log::SetSink({});
    log::SetLevel("warning");
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quork::archive::testing
