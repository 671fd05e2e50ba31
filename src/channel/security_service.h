// Channel security of the UI connection: the service's box key pair, the
// HMAC check of every UI request, the body middleware that opens request
// bodies and seals answers, and the UI key registration.
//
// Life cycle: construct, Init() once before serving (a fresh key pair, its
// public half written to the credential store as "Quork background
// service/Quork"), then mount the middleware and the registration route
// (MountChannelSecurity). Start-up decides whether channel security is on:
// it is skipped only with -encrypt=false on a non-production API URL. The key
// pair never changes after Init(); the registered UI key is replaced by every
// registration and never cleared.
//
// Thread-safety: after Init() every member may be called from any request
// thread. The registered key is guarded by one mutex; readers take a copy.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channel/box.h"
#include "channel/secret_provider.h"
#include "frame/context.h"
#include "frame/env.h"
#include "frame/error.h"
#include "server/router.h"
#include "frame/time.h"

namespace quork::channel {

// At most this many bytes of a request body are read; the rest is cut off.
inline constexpr size_t kFiveMegabyte = 5242880;

// The credential that holds the service's public key (target "service/user").
inline constexpr std::string_view kCredentialService = "Quork background service";
inline constexpr std::string_view kCredentialUser = "Quork";

// The credential user of a service started with `-datafolder data_folder`:
// kCredentialUser for the default data folder ("QuorkSteward"), so that the
// entry is "Quork background service/Quork" as the management UI reads it;
// "Quork/<data folder>" for any other, so that two services of one user on
// two data folders never overwrite each other's key.
std::string CredentialUserFor(std::string_view data_folder);

// The channel security as start-up uses it. Its one route, POST register, is
// mounted by ExportEndpoints on the "/session" group.
class Provider : public http::EndpointExporter {
 public:
  virtual Status Init() = 0;
  // The HMAC and date check (401 with no body on failure).
  virtual http::HandlerFunc GetHMACValidator() = 0;
  // The body middleware of the "/" group.
  virtual http::HandlerFunc GetHandler() = 0;
  // POST /session/register.
  virtual void handleRegisterService(http::Ctx& c) = 0;
};

class Service : public Provider {
 public:
  // `env` (whose clock the HMAC check's date is held against) and `secrets`
  // must outlive the service. The public key is published as
  // (kCredentialService, `credential_user`).
  Service(const Env& env, SecretProvider& secrets, std::string credential_user = std::string(kCredentialUser));
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Makes the key pair and publishes its public half. Failures: "cannot
  // create key: ..." or "cannot set secret: <provider's error>".
  Status Init() override;
  http::HandlerFunc GetHMACValidator() override;
  http::HandlerFunc GetHandler() override;
  void handleRegisterService(http::Ctx& c) override;
  void ExportEndpoints(http::RouteGroup& session) override;

  // The public key (also the HMAC key); valid after Init().
  const KeyBytes& public_key() const { return key_.pk; }

 private:
  struct Recipient {
    RecipientKey key;
    SharedKey shared;  // precomputed with our secret key at registration
  };

  Result<Recipient> GetRecipient() const;
  void AnswerKeyError(http::Ctx& c, const Error& err) const;
  void CheckHMAC(http::Ctx& c) const;
  // Opens the request body in place; false when the request was ended.
  bool ReplaceRequest(http::Ctx& c) const;
  void ReplaceResponse(http::Ctx& c) const;

  const Env& env_;
  SecretProvider& secrets_;
  const std::string credential_user_;
  BoxKey key_;  // written once by Init(), read without a lock afterwards

  mutable std::mutex mutex_;
  std::optional<Recipient> recipient_;  // guarded by mutex_
};

// Adds the HMAC check and the body middleware to `root`, the HMAC check to
// `session`, and mounts POST register on `session` (ExportEndpoints), in that
// order.
void MountChannelSecurity(Provider& provider, http::RouteGroup& session, http::RouteGroup& root);

}  // namespace quork::channel
