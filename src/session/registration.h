// Account registration: POST /register forwards a new account to the
// backend on the service's own behalf (OAuth client credentials as Basic
// authorisation, no user session) and asks for an e-mail PIN; GET
// /registerStatus?rrid=... reports the registration's status. The service
// keeps no registration state.
//
// Thread-safety: handlers run on many request threads at once; the backend
// client is built on first use (or set before) and immutable afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "backend/codec.h"
#include "backend/register_api.h"
#include "frame/context.h"
#include "frame/error.h"
#include "frame/secret.h"
#include "server/router.h"

namespace quork::session {

// The body of POST /register.
struct RegisterRequest {
  std::string firstname;
  std::string lastname;
  std::string locale;
  std::string email;
  Secret password;
  bool newsletter = false;

  // Decoded with backend::Decode: anything but an object (or null) with
  // members of the right types fails; the error text never holds a value.
  static constexpr std::string_view kName = "RegisterRequest";
  static constexpr auto Fields() {
    using backend::Member;
    return std::tuple{Member("firstname", &RegisterRequest::firstname), Member("lastname", &RegisterRequest::lastname),
                      Member("locale", &RegisterRequest::locale),       Member("email", &RegisterRequest::email),
                      Member("password", &RegisterRequest::password),   Member("newsletter", &RegisterRequest::newsletter)};
  }

  // Trims white space around the names; normalises the e-mail text as login
  // user names are (bare lower-case address when it parses, else unchanged).
  void Trim();
  // Checks, on trimmed values, first failure wins: "locale is not given",
  // "email is not given", "password is not given".
  Status Validate() const;
};

// How a registration ended, for the handler to answer.
struct RegisterOutcome {
  enum class Answer {
    kDone,      // 200; `register_request_id` as the backend gave it (may be empty)
    kFailed,    // `error` (a failed call) answered through respond::Error
    kRejected,  // a call answered another status than 200 (logged): 500 without body
  };
  Answer answer = Answer::kDone;
  std::optional<Error> error;
  std::string register_request_id;
};

// The registration's two backend calls with `headers`: the account (tag
// "business") through POST register/register, then the e-mail PIN of that
// request through register/sendPin (complete_registration, no phone PIN).
// A call that answers another status than 200 is logged as "Received an
// unexpected status code while calling register/register: <status>" (or
// register/sendPin) and ends the registration; so does a failed call.
// `request` has been trimmed and has passed Validate().
RegisterOutcome RegisterAccount(const Context* ctx, const backend::RegisterApi& client,
                                const backend::HeaderMap& headers, const RegisterRequest& request);

class Registration final : public http::EndpointExporter {
 public:
  // Requests go to `api_base_url` through `default_client` (not owned;
  // nullptr: backend::Configuration's).
  Registration(std::string client_id, std::string client_secret, std::string api_base_url,
               backend::DefaultClient* default_client = nullptr);

  // Replaces the backend client; meant for before first use.
  void SetClient(std::shared_ptr<const backend::RegisterApi> client);

  // Mounts POST /register and GET /registerStatus on `group`.
  void ExportEndpoints(http::RouteGroup& group) override;

  void handleRegister(http::Ctx& c);
  void handleRegisterStatus(http::Ctx& c);

 private:
  std::shared_ptr<const backend::RegisterApi> Client();
  backend::HeaderMap Headers() const;

  const std::string client_id_;
  const std::string client_secret_;
  const std::string api_base_url_;
  backend::DefaultClient* const default_client_;
  std::mutex mu_;
  std::shared_ptr<const backend::RegisterApi> client_;  // guarded by mu_
};

}  // namespace quork::session
