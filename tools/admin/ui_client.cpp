/*
 * Carries one request at a time to the service over a kept-alive HTTP connection, sealing and
 * signing on the way out and opening the answer on the way back. The order of calls matters:
 * LoadServiceKey supplies the key that signs, then Register or UseKeys adds the UI key, and the
 * two together give shared_, which SealBody and OpenBody need. Do is the one path to the network;
 * Register uses it too, unsealed, because its new key is not yet known to the service. With
 * options_.plain set, sealing, signing and opening are all skipped.
 */
#include "admin/ui_client.h"

#include <httplib.h>

#include "channel/security_service.h"
#include "frame/path.h"
#include "frame/json_parse.h"
#include "platform/credential_store.h"

namespace quork::uiclient {

namespace {

// What went wrong in words: the library's own names ("Connection", "Read") read as a cut-off sentence.
std::string SendFailureText(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection:
      return "connection refused";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Read:
      return "no answer could be read";
    case httplib::Error::Write:
      return "the request could not be sent";
    default:
      return httplib::to_string(err);
  }
}

}  // namespace

using channel::HeaderList;

Result<nlohmann::json> Answer::Json() const {
  Result<nlohmann::json> parsed = ParseJson(body);
  if (!parsed) return std::unexpected(parsed.error().Wrap("answer is not JSON"));
  return parsed;
}

// One shared object, so that callers can recognise this failure by its root cause even after
// OpenBody or others have wrapped it.
const Error& ErrAnswerNotOpened() {
  static const Error err("the answer does not open with this client's key");
  return err;
}

// The HTTP client is built from options_, not from the parameter, which has been moved from by
// then. This works because options_ is declared before http_ in the class.
UiClient::UiClient(Options options)
    : options_(std::move(options)), http_(std::make_unique<httplib::Client>(options_.host, options_.port)) {
  http_->set_connection_timeout(std::chrono::seconds(5));
  http_->set_read_timeout(options_.timeout);
  http_->set_write_timeout(options_.timeout);
  http_->set_keep_alive(true);
  // Headers and body go out in separate writes; without this, Nagle and the
  // peer's delayed ACK hold every request with a body for ~40 ms.
  http_->set_tcp_nodelay(true);
}

// Defaulted here and not in the header, where httplib::Client is only forward-declared: destroying
// or moving the unique_ptr's client needs the complete type.
UiClient::~UiClient() = default;
UiClient::UiClient(UiClient&&) noexcept = default;
UiClient& UiClient::operator=(UiClient&&) noexcept = default;

Result<std::filesystem::path> UiClient::CredentialsDirectory() const {
  if (!options_.credentials_dir.empty()) return options_.credentials_dir;
  return platform::CredentialDirectory();
}

Status UiClient::LoadServiceKey() {
  auto dir = CredentialsDirectory();
  if (!dir) return std::unexpected(dir.error());
  platform::Keyring ring(*dir);
  auto text = ring.Get(channel::kCredentialService, options_.credential_user);
  if (!text) return std::unexpected(text.error().Wrapf("cannot read the service key from {}", PathText(*dir)));
  auto raw = channel::HexDecode(*text);
  if (!raw || raw->size() != channel::kKeySize) {
    return Errorf("the service key in {} is not 64 hexadecimal digits",
                  PathText(ring.PathOf(platform::CredName(channel::kCredentialService, options_.credential_user))));
  }
  channel::KeyBytes key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  service_key_ = key;
  // shared_ depends on both keys, so a value from the old service key must not survive. It is
  // derived again when a UI key is present; if that fails it stays empty, and EnsureKeys reports
  // it on the next sealed request.
  shared_.reset();
  if (ui_key_) {
    auto shared = channel::SharedKey::Derive(*service_key_, ui_key_->sk);
    if (shared) shared_ = *shared;
  }
  return {};
}

void UiClient::UseKeys(const channel::KeyBytes& service_key, const channel::BoxKey& ui_key) {
  service_key_ = service_key;
  ui_key_ = ui_key;
  shared_.reset();
  if (auto shared = channel::SharedKey::Derive(service_key, ui_key.sk)) shared_ = *shared;
}

// The new key pair stays local until the service has answered 200, so a failed registration leaves
// the keys already in use untouched. The request is still signed with the service key unless the
// client is plain.
Status UiClient::Register() {
  if (!service_key_) return Errorf("no service key loaded");
  auto key = channel::CreateKey();
  if (!key) return std::unexpected(key.error());
  RequestOptions opts;
  opts.seal = false;
  auto answer = Do("POST", "/session/register", nlohmann::json{{"pub", channel::GetPublicKeyString(*key)}}.dump(),
                   opts);
  if (!answer) return std::unexpected(answer.error().Wrap("cannot register"));
  if (answer->status != 200) return Errorf("cannot register: the service answered {}", answer->status);
  UseKeys(*service_key_, *key);
  return {};
}

Status UiClient::EnsureKeys() const {
  if (!service_key_) return Errorf("no service key loaded");
  if (!ui_key_ || !shared_) return Errorf("no UI key registered");
  return {};
}

Result<std::string> UiClient::SealBody(std::string_view plaintext) const {
  if (auto ok = EnsureKeys(); !ok) return std::unexpected(ok.error());
  auto sealed = channel::Encrypt(plaintext, *shared_);
  if (!sealed) return std::unexpected(sealed.error());
  return channel::HexEncode(*sealed);
}

Result<std::string> UiClient::OpenBody(std::string_view hex) const {
  if (auto ok = EnsureKeys(); !ok) return std::unexpected(ok.error());
  auto raw = channel::HexDecode(hex);
  // Both ways an answer can fail to open end in the same root cause; text that is not hexadecimal
  // only gets an extra explanation.
  if (!raw) return std::unexpected(ErrAnswerNotOpened().Wrap("the answer is not hexadecimal"));
  auto plain = channel::Decrypt(*raw, *shared_);
  if (!plain) return std::unexpected(ErrAnswerNotOpened());
  return plain;
}

// Works in order: body, caller's headers, signature, unsigned headers, send, open. An HTTP error
// status is not a failure here; it comes back in Answer, and callers check ok() or status.
Result<Answer> UiClient::Do(std::string_view method, std::string_view target, std::string_view body,
                            const RequestOptions& options) {
  const bool secure = !options_.plain;
  httplib::Request req;
  req.method = std::string(method);
  req.path = std::string(target);
  if (!body.empty()) {
    if (secure && options.seal) {
      auto sealed = SealBody(body);
      if (!sealed) return std::unexpected(sealed.error().Wrap("cannot seal the request"));
      req.body = std::move(*sealed);
      req.set_header("Content-Type", "text/plain");
    } else {
      req.body = std::string(body);
      req.set_header("Content-Type", "application/json");
    }
  }
  for (const auto& [k, v] : options.headers) req.headers.emplace(k, v);
  if (secure && options.sign) {
    const channel::KeyBytes* key = options.hmac_key ? &*options.hmac_key : nullptr;
    if (key == nullptr) {
      if (!service_key_) return Errorf("no service key loaded");
      key = &*service_key_;
    }
    const Time at = options.signed_at.value_or(Time::FromSystem(std::chrono::system_clock::now()));
    HeaderList sig = channel::SignatureHeaders(method, target, options.headers, *key, at);
    // Relies on SignatureHeaders putting the Authorization entry second.
    if (options.rewrite_mac) sig[1].second = options.rewrite_mac(sig[1].second);
    for (const auto& [k, v] : sig) req.headers.emplace(k, v);
  }
  // Added after signing, so the signature knows nothing of them. httplib keeps headers in a
  // multimap, so a name already set gets a second value and the first one stays.
  for (const auto& [k, v] : options.unsigned_headers) req.headers.emplace(k, v);

  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  if (!http_->send(req, res, err)) {
    // The text must begin with kNoService, because IsNoService recognises this failure by that
    // prefix.
    return Errorf("{} {}:{} ({})", kNoService, options_.host, options_.port, SendFailureText(err));
  }
  Answer answer;
  answer.status = res.status;
  answer.content_type = res.get_header_value("Content-Type");
  // The body is copied first and moved only on the next line; in the other order one of the two
  // would be empty.
  answer.body = res.body;
  answer.wire_body = std::move(res.body);
  // Only the "/" group seals its answers; the registration answers plain.
  const bool sealed_answer = secure && !answer.body.empty() && !std::string_view(target).starts_with("/session/");
  if (sealed_answer) {
    auto plain = OpenBody(answer.body);
    if (plain) {
      answer.body = std::move(*plain);
    } else if (answer.status != 404) {  // the router's own "not found" page is never sealed
      // Any other status with a body that does not open is an error, even a 500. An unopened 404
      // falls through and keeps its body as it arrived.
      return std::unexpected(plain.error());
    }
  }
  return answer;
}

}  // namespace quork::uiclient
