/*
 * Serves account registration over HTTP. The register handler decodes, trims and validates the
 * body, makes two backend calls in a fixed order, the second needing the id that the first
 * returned, and maps the outcome to a response. The status handler makes one backend call and
 * copies its answer. Both take the backend client from Client() and the credentials from
 * Headers(). Between requests the object keeps nothing but that client.
 */
#include "session/registration.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "backend/basic_auth.h"
#include "frame/log.h"
#include "server/respond.h"
#include "session/service.h"
#include "session/text.h"

namespace quork::session {

// Locale and password stay as given: Validate() trims them just for its checks, so a password of "
// pw " passes and is forwarded with its spaces.
void RegisterRequest::Trim() {
  firstname = std::string(TrimSpace(firstname));
  lastname = std::string(TrimSpace(lastname));
  email = NormalizeUserName(email);
}

Status RegisterRequest::Validate() const {
  if (TrimSpace(locale).empty()) return std::unexpected(Error("locale is not given"));
  if (TrimSpace(email).empty()) return std::unexpected(Error("email is not given"));
  if (TrimSpace(password).empty()) return std::unexpected(Error("password is not given"));
  return {};
}

RegisterOutcome RegisterAccount(const Context* ctx, const backend::RegisterApi& client,
                                const backend::HeaderMap& headers, const RegisterRequest& request) {
  using Answer = RegisterOutcome::Answer;
  backend::RegisterUserRequest user;
  user.email = request.email;
  user.password = request.password.Clone();
  user.locale = request.locale;
  user.firstname = request.firstname;
  user.lastname = request.lastname;
  user.newsletter = request.newsletter;
  user.tag = "business";
  backend::ApiResult<backend::RegisterUserResponse> registered = client.RegisterRegisterPost(headers, user);
  if (registered.error) return {.answer = Answer::kFailed, .error = *registered.error};
  // A status such as 201 also ends here. The caller learns kRejected, while the status itself goes
  // to the log alone.
  if (registered.response.status_code != 200) {
    log::Errorf(ctx, "Received an unexpected status code while calling register/register: {}",
                registered.response.status_code);
    return {.answer = Answer::kRejected};
  }

  backend::RegisterSendPinRequest pin;
  pin.complete_registration = true;
  // Ties the PIN to the account request made above, which is why the two calls can't be swapped or
  // run side by side.
  pin.register_request_id = registered.result.register_request_id;
  pin.send_email_pin = true;
  pin.send_phone_pin = false;
  backend::ApiResult<backend::Empty> sent = client.RegisterSendpinPost(headers, pin);
  if (sent.error) return {.answer = Answer::kFailed, .error = *sent.error};
  if (sent.response.status_code != 200) {
    log::Errorf(ctx, "Received an unexpected status code while calling register/sendPin: {}",
                sent.response.status_code);
    return {.answer = Answer::kRejected};
  }
  return {.answer = Answer::kDone, .register_request_id = std::move(registered.result.register_request_id)};
}

Registration::Registration(std::string client_id, std::string client_secret, std::string api_base_url,
                           backend::DefaultClient* default_client)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      api_base_url_(std::move(api_base_url)),
      default_client_(default_client) {}

void Registration::SetClient(std::shared_ptr<const backend::RegisterApi> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

// The lock spans both the test and the construction, so two first requests at once share one
// client. The returned shared_ptr keeps that client alive for its caller even if SetClient()
// replaces it meanwhile.
std::shared_ptr<const backend::RegisterApi> Registration::Client() {
  std::lock_guard lock(mu_);
  if (!client_) {
    backend::Configuration config;
    config.base_path = api_base_url_;
    config.default_client = default_client_;
    client_ = std::make_shared<const backend::RegisterApi>(std::move(config));
  }
  return client_;
}

backend::HeaderMap Registration::Headers() const {
  return BasicAuth({client_id_, client_secret_});
}

// Both handlers capture this, so the object must outlive the routes mounted here.
void Registration::ExportEndpoints(http::RouteGroup& group) {
  group.POST("/register", [this](http::Ctx& c) { handleRegister(c); });
  group.GET("/registerStatus", [this](http::Ctx& c) { handleRegisterStatus(c); });
}

void Registration::handleRegister(http::Ctx& c) {
  const Context* ctx = &c.values();
  std::optional<RegisterRequest> request = respond::Bound(c, backend::Decode<RegisterRequest>(c.request().body));
  // Nothing is written here; the reply to a body that can't be decoded is left to respond::Bound.
  if (!request) return;
  request->Trim();
  if (Status valid = request->Validate(); !valid) {
    log::Warningf(ctx, "Request is not valid: {}", valid.error());
    c.JSON(400, valid.error().RootJson());
    c.Abort();
    return;
  }

  // The temporary shared_ptr from Client() lives until this full expression ends, which keeps the
  // client valid through both backend calls.
  const RegisterOutcome outcome = RegisterAccount(ctx, *Client(), Headers(), *request);
  switch (outcome.answer) {
    case RegisterOutcome::Answer::kDone: {
      nlohmann::ordered_json answer = nlohmann::ordered_json::object();
      // An empty id is left out, which makes the answer {}.
      if (!outcome.register_request_id.empty()) answer["registerRequestID"] = outcome.register_request_id;
      c.JSON(200, answer);
      return;
    }
    case RegisterOutcome::Answer::kFailed:
      // The dereference relies on RegisterAccount() setting error whenever it answers kFailed.
      respond::Error(c, *outcome.error);
      return;
    case RegisterOutcome::Answer::kRejected:
      c.AbortWithStatus(500);
      return;
  }
}

void Registration::handleRegisterStatus(http::Ctx& c) {
  const Context* ctx = &c.values();
  const std::string rrid = c.request().Query("rrid");
  // Just the test is trimmed: an rrid of " 42 " goes to the backend and back to the caller with
  // its spaces.
  if (TrimSpace(rrid).empty()) {
    log::Error(ctx, "RegisterRequestID not given.");
    c.AbortWithStatus(400);
    return;
  }
  backend::ApiResult<backend::RegisterStatusResponse> status =
      Client()->RegisterStatusRegisterRequestIDGet(Headers(), rrid);
  if (status.error) {
    respond::Error(c, *status.error);
    return;
  }
  if (status.response.status_code != 200) {
    log::Errorf(ctx, "Received an unexpected status code while calling register/status: {}",
                status.response.status_code);
    c.AbortWithStatus(500);
    return;
  }
  // The comparison ignores letter case and serves the log alone; the answer carries the status as
  // the backend wrote it.
  if (unicode::ToLower(status.result.status) == "complete") log::Info(ctx, "registration completed");

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  if (!status.result.status.empty()) answer["status"] = status.result.status;
  // Echoes the caller's query value, so it is present whatever the backend returned; status and
  // userID are left out when empty.
  answer["registerRequestID"] = rrid;
  if (!status.result.user_id.empty()) answer["userID"] = status.result.user_id;
  c.JSON(200, answer);
}

}  // namespace quork::session
