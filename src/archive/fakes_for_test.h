// Test doubles of the archive tests: a current-user source and keys with
// Saltpack sealing (the session source is session::testing::FakeAuth).
// Header-only; tests only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/attachments.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"
#include "crypto/protect.h"
#include "frame/log.h"
#include "session/fakes_for_test.h"

namespace quork::archive::testing {

using session::testing::FakeAuth;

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
