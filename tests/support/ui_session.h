// The UI's side of an end-to-end test: a UI client on the service of a
// SimAndService (or of a ServiceHome, the service without a simulator),
// registered and logged in, with request wrappers that record a request that
// reached no service as a test failure.
//
//   class MyE2ETest : public ::testing::Test, protected quork::testing::UiSession {
//     void SetUp() override {
//       ASSERT_TRUE(Connect(env_));
//       ASSERT_EQ(LogIn(org_).status, 200);
//     }
//   };
//
// Header-only: the programs that use it link steward_uiclient. Not
// thread-safe (SecondClient() gives another thread a client of its own).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/ui_client.h"
#include "support/service_home.h"
#include "support/sim_harness.h"

namespace quork::testing {

class UiSession {
 public:
  // The client options for the service of `env`.
  static uiclient::Options ClientOptions(const SimAndService& env) {
    uiclient::Options opts;
    opts.port = env.service_port();
    opts.credentials_dir = env.credentials_dir();
    return opts;
  }

  // The client options for the last service started in `home`.
  static uiclient::Options ClientOptions(const ServiceHome& home) {
    uiclient::Options opts;
    opts.port = home.port();
    opts.credentials_dir = home.credentials_dir();
    return opts;
  }

  // A new client, not registered; it loads the service's key unless it is plain.
  Status Open(const uiclient::Options& opts) {
    ui_ = std::make_unique<uiclient::UiClient>(opts);
    return opts.plain ? Status{} : ui_->LoadServiceKey();
  }
  // A new client on `env`'s service; loads its key and registers.
  Status Connect(const SimAndService& env) { return Connect(ClientOptions(env)); }
  Status Connect(const uiclient::Options& opts) {
    if (Status opened = Open(opts); !opened) return opened;
    return Register();
  }
  // Registers a fresh UI key (the service forgets the one before).
  Status Register() { return ui_->Register(); }

  // POST /login with a name and password (by default those of a simulated
  // organisation's administrator).
  uiclient::Answer LogIn(const std::string& username, const std::string& password) {
    return Post("/login", {{"Username", username}, {"Password", password}});
  }
  uiclient::Answer LogIn(const nlohmann::json& org) {
    return LogIn(org.value("username", ""), org.value("password", ""));
  }

  uiclient::Answer Do(std::string_view method, std::string_view target, std::string_view body = {},
                      const uiclient::RequestOptions& options = {}) {
    Result<uiclient::Answer> a = ui_->Do(method, target, body, options);
    EXPECT_TRUE(a) << method << " " << target << ": " << (a ? "" : a.error().text());
    return a ? *a : uiclient::Answer{};
  }
  uiclient::Answer Post(std::string_view target, const nlohmann::json& body) { return Do("POST", target, body.dump()); }
  uiclient::Answer Get(std::string_view target) { return Do("GET", target); }

  // The answer's body as JSON (a failure when it is not JSON).
  static nlohmann::json Body(const uiclient::Answer& a) {
    nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << a.body;
    return j;
  }

  // The client itself, for what the wrappers do not cover.
  uiclient::UiClient& client() { return *ui_; }

  // Another client on the same registration, for a request on another thread.
  std::unique_ptr<uiclient::UiClient> SecondClient() const {
    auto client = std::make_unique<uiclient::UiClient>(ui_->options());
    client->UseKeys(*ui_->service_key(), *ui_->ui_key());
    return client;
  }

 protected:
  std::unique_ptr<uiclient::UiClient> ui_;
};

}  // namespace quork::testing
