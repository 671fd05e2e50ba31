// The management UI's side of the channel, as a library: reads the service's
// public key from the credential store, registers a UI key, signs and seals
// requests and opens the answers. quork-admin and the end-to-end tests and
// benchmarks drive the service through it.
//
// A UiClient is not thread-safe (it keeps one HTTP connection); give each
// thread its own, sharing keys with UseKeys().
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "channel/box.h"
#include "channel/hmac.h"
#include "frame/error.h"
#include "frame/time.h"

namespace httplib {
class Client;
}

namespace quork::uiclient {

struct Options {
  std::string host = "127.0.0.1";
  int port = 5000;
  // For a service started with -encrypt=false: requests go unsigned and in plain JSON.
  bool plain = false;
  // The credential directory; empty: the one of the environment.
  std::filesystem::path credentials_dir;
  // The credential user the service published its key under (see
  // channel::CredentialUserFor: one per data folder).
  std::string credential_user = "Quork";
  std::chrono::seconds timeout{300};
};

// One answer of the service, its body opened.
struct Answer {
  int status = 0;
  std::string body;          // the plaintext (empty answers stay empty)
  std::string wire_body;     // the body as it travelled
  std::string content_type;
  bool ok() const { return status >= 200 && status < 300; }
  // The body as JSON; an error for an empty or malformed body.
  Result<nlohmann::json> Json() const;
};

// Per-request control, for tests of the channel itself. The defaults sign
// and seal as the UI does.
struct RequestOptions {
  std::optional<Time> signed_at;                           // the date to sign with (default: now)
  std::function<std::string(std::string)> rewrite_mac;     // changes the Authorization value after signing
  bool sign = true;
  bool seal = true;                                        // false: the body is sent as given
  channel::HeaderList headers;                             // sent and, for x-tavernix names, signed
  channel::HeaderList unsigned_headers;                    // added after signing
  std::optional<channel::KeyBytes> hmac_key;               // sign with another key (default: the service key)
};

// The root cause of an answer that does not open with our key (another UI
// registered since, or the service restarted).
const Error& ErrAnswerNotOpened();

// The opening of the text of a request that reached no service ("no service
// answers on 127.0.0.1:5000 (Connection)"), and the test for it.
inline constexpr std::string_view kNoService = "no service answers on";
inline bool IsNoService(const Error& err) { return err.Root().text().starts_with(kNoService); }

class UiClient {
 public:
  explicit UiClient(Options options);
  ~UiClient();
  UiClient(UiClient&&) noexcept;
  UiClient& operator=(UiClient&&) noexcept;

  // The credential directory in use.
  Result<std::filesystem::path> CredentialsDirectory() const;
  // Reads the service's public key from the credential store. Failure: the
  // store's error ("secret not found in keyring" when the service never ran).
  Status LoadServiceKey();
  // Makes a fresh UI key pair and registers it (POST /session/register).
  // This replaces the key of any UI registered before. Failure: no service
  // key loaded, no connection, or an answer other than 200.
  Status Register();
  // Uses keys obtained elsewhere (a saved registration, another client).
  void UseKeys(const channel::KeyBytes& service_key, const channel::BoxKey& ui_key);

  // Sends one request. `body` is plain JSON text (empty: no body). The
  // answer's body is opened unless it is empty. Failure: no connection, or
  // an answer that does not open (root cause ErrAnswerNotOpened()).
  Result<Answer> Do(std::string_view method, std::string_view target, std::string_view body = {},
                    const RequestOptions& options = {});
  Result<Answer> Get(std::string_view target) { return Do("GET", target); }
  Result<Answer> Post(std::string_view target, const nlohmann::json& body) { return Do("POST", target, body.dump()); }

  // Seals / opens a body as the UI does (hex of nonce || box).
  Result<std::string> SealBody(std::string_view plaintext) const;
  Result<std::string> OpenBody(std::string_view hex) const;

  const Options& options() const { return options_; }
  const std::optional<channel::KeyBytes>& service_key() const { return service_key_; }
  const std::optional<channel::BoxKey>& ui_key() const { return ui_key_; }

 private:
  Status EnsureKeys() const;

  Options options_;
  std::unique_ptr<httplib::Client> http_;
  std::optional<channel::KeyBytes> service_key_;
  std::optional<channel::BoxKey> ui_key_;
  std::optional<channel::SharedKey> shared_;
};

}  // namespace quork::uiclient
