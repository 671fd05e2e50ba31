/*
 * Holds the service's key pair and the registered UI key, and uses them to guard UI requests. Init
 * makes and publishes the pair, and registration derives a shared key from the UI's public key.
 * From then on a request passes the HMAC check, has its hex body decrypted, runs its handler, and
 * has its answer encrypted and turned back into hex. The registered key is shared between request
 * threads under a mutex, while the key pair is read without one and so must be set before serving.
 */
#include "channel/security_service.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "backend/codec.h"
#include "channel/hmac.h"
#include "frame/log.h"
#include "frame/path.h"

namespace quork::channel {
namespace {

// The one trusted application handed to the credential store: this program.
std::vector<std::string> TrustedApplications() {
  // The error_code overload does not throw; if the link cannot be read, a fixed program name is
  // used instead.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return {ec ? std::string("quork-steward") : PathText(self)};
}

// The body of POST /session/register: {"pub": the UI's public key as hex}.
// Its failures keep the wording the UI's JSON binding had (the JSON
// library's type names).
struct RegisterSessionRequest {
  static constexpr std::string_view kName = "RegisterSessionRequest";
  std::string pub;
  static constexpr auto Fields() { return std::tuple{backend::Member("pub", &RegisterSessionRequest::pub)}; }

  static Status CheckWhole(const backend::Json& body) {
    if (body.is_null() || body.is_object()) return {};
    return Errorf("json: cannot unmarshal {} into {}", body.type_name(), kName);
  }
  // A null value for a member is refused too, since it is not a string.
  static Status CheckMember(std::string_view key, const backend::Json& value) {
    if (value.is_string()) return {};
    return Errorf("json: cannot unmarshal {} into {}.{} of type string", value.type_name(), kName, key);
  }
};

}  // namespace

std::string CredentialUserFor(std::string_view data_folder) {
  if (data_folder == "QuorkSteward") return std::string(kCredentialUser);
  return fmt::format("{}/{}", kCredentialUser, data_folder);
}

Service::Service(const Env& env, SecretProvider& secrets, std::string credential_user)
    : env_(env), secrets_(secrets), credential_user_(std::move(credential_user)) {}

Status Service::Init() {
  auto key = CreateKey();
  if (!key) return std::unexpected(key.error().Wrap("cannot create key"));
  key_ = *key;
  if (auto ok = secrets_.Set(kCredentialService, credential_user_, GetPublicKeyString(key_), TrustedApplications());
      !ok) {
    return std::unexpected(ok.error().Wrap("cannot set secret"));
  }
  // A peer registered earlier has a shared key derived from the previous secret key, so it is
  // dropped and must register again.
  std::lock_guard lock(mutex_);
  recipient_.reset();
  return {};
}

http::HandlerFunc Service::GetHMACValidator() {
  return [this](http::Ctx& c) { CheckHMAC(c); };
}

http::HandlerFunc Service::GetHandler() {
  return [this](http::Ctx& c) {
    // ReplaceRequest has already set the status when it returns false, so the handler must not run
    // and there is no answer to seal.
    if (!ReplaceRequest(c)) return;
    // The router buffers the whole answer, so it is the capturing writer:
    // nothing reaches the connection before ReplaceResponse has sealed it.
    c.Next();
    ReplaceResponse(c);
  };
}

void Service::CheckHMAC(http::Ctx& c) const {
  const http::Request& req = c.request();
  const HeaderList headers(req.headers.begin(), req.headers.end());
  if (!HmacValidate(&c.values(), req.method, req.path, headers, key_.pk, env_.Now().UTC())) c.AbortWithStatus(401);
}

// Hands out a copy, so the lock is not held during encryption or decryption and a registration
// meanwhile cannot change the key in use.
Result<Service::Recipient> Service::GetRecipient() const {
  std::lock_guard lock(mutex_);
  if (!recipient_) return std::unexpected(ErrUnauthorized());
  return *recipient_;
}

void Service::AnswerKeyError(http::Ctx& c, const Error& err) const {
  if (err.RootIs(ErrUnauthorized())) {
    log::Warningf(&c.values(), "service not registered: {}", err);
    c.AbortWithStatus(401);
    return;
  }
  log::Errorf(&c.values(), "Cannot get key of recipient: {}", err);
  c.AbortWithStatus(500);
}

bool Service::ReplaceRequest(http::Ctx& c) const {
  auto recipient = GetRecipient();
  if (!recipient) {
    AnswerKeyError(c, recipient.error());
    return false;
  }
  std::string& body = c.request().body;
  // The limit applies to the hex text, so at most 2621440 sealed bytes are decoded from it.
  if (body.size() > kFiveMegabyte) body.resize(kFiveMegabyte);
  // Comes after the key lookup, so even a request without a body gets 401 until a UI has
  // registered.
  if (body.empty()) return true;

  auto sealed = HexDecode(body);
  if (!sealed) {
    log::Error(&c.values(), "No valid hex string");
    c.AbortWithStatus(500);
    return false;
  }
  auto plain = Decrypt(*sealed, recipient->shared);
  if (!plain) {
    // A registration may have replaced the key since this request was sealed.
    log::Warningf(&c.values(), "Cannot decrypt body: {}, trying to decrypt again with new key", plain.error());
    // If no registration happened in between, this is the same key, the second attempt fails as
    // well, and the request ends with 400.
    auto fresh = GetRecipient();
    if (!fresh) {
      AnswerKeyError(c, fresh.error());
      return false;
    }
    plain = Decrypt(*sealed, fresh->shared);
    if (!plain) {
      log::Errorf(&c.values(), "Cannot decrypt in retry: {}", plain.error());
      c.AbortWithStatus(400);
      return false;
    }
  }
  body = std::move(*plain);
  return true;
}

void Service::ReplaceResponse(http::Ctx& c) const {
  http::Response& res = c.response();
  // An empty answer (204, or a status without body) goes out as it is.
  if (res.body.empty()) return;
  // The key current now: a registration during the request wins.
  auto recipient = GetRecipient();
  if (!recipient) {
    AnswerKeyError(c, recipient.error());
    return;
  }
  auto sealed = Encrypt(res.body, recipient->shared);
  if (!sealed) {
    log::Errorf(&c.values(), "Cannot encrypt response: {}", sealed.error());
    c.AbortWithStatus(500);
    return;
  }
  // Hex doubles the size: 100 sealed bytes go out as 200 characters.
  res.body = HexEncode(*sealed);
}

// Everything that can fail runs before the stored key is touched, so a refused registration leaves
// the earlier one working.
void Service::handleRegisterService(http::Ctx& c) {
  Result<RegisterSessionRequest> request = backend::Decode<RegisterSessionRequest>(c.request().body);
  if (!request) {
    log::Warningf(&c.values(), "Cannot read request: {}", request.error());
    c.AbortWithStatus(400);
    return;
  }
  const std::string& pub = request->pub;
  if (pub.empty()) {
    log::Warning(&c.values(), "Pub is mandatory: pub is empty");
    c.AbortWithStatus(400);
    return;
  }
  auto key = NewRecipientKeyFromSecret(pub);
  // Deriving once here spares each later request the key agreement. A bad public key skips the
  // derivation and carries its own error into the check below.
  Result<SharedKey> shared = key ? SharedKey::Derive(key->pk, key_.sk) : std::unexpected(key.error());
  if (!shared) {
    log::Errorf(&c.values(), "Cannot create pk from request: {}", shared.error());
    c.AbortWithStatus(400);
    return;
  }
  {
    // Key and shared secret are replaced together under the lock, so no reader sees a mixed pair.
    std::lock_guard lock(mutex_);
    recipient_.emplace(Recipient{*key, *shared});
  }
  c.Status(200);
}

void Service::ExportEndpoints(http::RouteGroup& session) {
  session.POST("register", [this](http::Ctx& c) { handleRegisterService(c); });
}

// On root the HMAC check must come before the body middleware, so that a refused request is not
// decrypted. The session group gets no body middleware, because registration arrives as plain JSON
// before there is a shared key to open it with.
void MountChannelSecurity(Provider& provider, http::RouteGroup& session, http::RouteGroup& root) {
  root.Use(provider.GetHMACValidator());
  root.Use(provider.GetHandler());
  session.Use(provider.GetHMACValidator());
  provider.ExportEndpoints(session);
}

}  // namespace quork::channel
