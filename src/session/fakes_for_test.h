// Test doubles of the session source (session::Auth) for the components that
// ask it for the session's header map, and of the administrator's team list
// (session::MyTeamsProvider). Header-only; tests only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "session/auth.h"
#include "session/my_teams.h"

namespace quork::session::testing {

// A session with a fixed access token, or a fixed error.
class FakeAuth : public Auth {
 public:
  explicit FakeAuth(std::string token = "tok") { SetToken(std::move(token)); }
  Session Get(const Context*) override {
    ++calls;
    std::lock_guard lock(mu_);
    if (error_) return Session::WithError(*error_);
    return Session::WithToken(token_);
  }
  void SetToken(std::string token) {
    auto t = std::make_shared<Token>();
    t->access_token = backend::AccessToken{.access_token = std::move(token), .expires_in = 3600};
    std::lock_guard lock(mu_);
    token_ = std::move(t);
    error_.reset();
  }
  void SetError(Error error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  std::atomic<int> calls = 0;

 private:
  std::mutex mu_;
  std::shared_ptr<const Token> token_;
  std::optional<Error> error_;
};

// The administrator's teams: `answer`, or `error` when that is set.
class FakeMyTeams final : public MyTeamsProvider {
 public:
  Result<backend::TeamsMyTeamsResponse> GetMyTeams(const Context*) override {
    if (error) return std::unexpected(*error);
    return answer;
  }
  backend::TeamsMyTeamsResponse answer;
  std::optional<Error> error;
};

}  // namespace quork::session::testing
