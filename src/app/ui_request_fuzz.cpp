// Fuzz target: one UI request end to end, in process, through the service's
// own router with every route mounted as start-up mounts it (no session, the
// backend unreachable): the date and HMAC check, the hex body, the box open,
// the route's binding and validation, and the sealing of the answer.
//
// Input: a route selector byte, a flags byte, then NUL-separated fields:
// query, extra header name, its value, date, MAC, body. The flags say which
// layers are made valid here so that the layers behind them are reached:
//   1 date = now;  2 MAC computed over the request;  4 body sealed for the
//   service (the body field is then the plaintext);  8 MAC kept as given even
//   with 2 (to mix both).
// A body that begins with "GEN:" is a recipe for a large JSON text (deep,
// long or wide; tests/fuzz/fuzz_input.h), which is sent in its place.
// Login and account registration call the backend before anything could
// stop them, so their bodies are bound directly instead of served.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sodium.h>
#include <unistd.h>

#include "app/runtime.h"
#include "backend/codec.h"
#include "channel/box.h"
#include "channel/hmac.h"
#include "channel/secret_provider.h"
#include "channel/security_service.h"
#include "frame/log.h"
#include "frame/time.h"
#include "fuzz_input.h"
#include "session/registration.h"
#include "session/service.h"

// Its own namespace, so that every target can share one unit in the regression check.
namespace quork::fuzz::ui_request_target {

namespace {

using namespace quork;
using quork::fuzz::FuzzInput;

struct Route {
  const char* method;
  const char* path;
};

constexpr Route kRoutes[] = {
    {"POST", "/session/register"},
    {"POST", "/config"},
    {"GET", "/config"},
    {"POST", "/config/proxy"},
    {"GET", "/config/proxy"},
    {"POST", "/config/errorreport"},
    {"GET", "/config/errorreport"},
    {"GET", "/isLoggedIn"},
    {"POST", "/logout"},
    {"POST", "/keyBackup"},
    {"POST", "/team/create"},
    {"POST", "/team/get"},
    {"POST", "/team/update"},
    {"POST", "/team/getTeamMembers"},
    {"GET", "/team/myTeams"},
    {"GET", "/team/teamWithMembers"},
    {"POST", "/team/inviteMember"},
    {"POST", "/team/reinviteMember"},
    {"POST", "/team/revokeInvitation"},
    {"GET", "/team/licenseInfo"},
    {"GET", "/team/subscriptionInfo"},
    {"POST", "/team/updateUserNames"},
    {"POST", "/team/generateKeys"},
    {"POST", "/team/archiveMember"},
    {"POST", "/team/restoreDataKey"},
    {"POST", "/team/rejectDataKeyRestoration"},
    {"POST", "/team/auditTeam"},
    {"POST", "/archive/export"},
    {"POST", "/login"},     // bound directly
    {"POST", "/register"},  // bound directly
};

struct Service {
  app::Runtime rt;
  channel::KeyBytes service_key{};  // public key of the service, also the HMAC key
  channel::BoxKey ui;
};

Service& TheService() {
  static Service& s = *[] {
    log::SetSink([](std::string_view) {});
    // Configuration files and credentials go to a folder of this process.
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("quork-ui-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "credentials");
    static const struct RemoveAtExit {
      std::filesystem::path path;
      ~RemoveAtExit() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } remove_at_exit{home};
    ::setenv("APPDATA", home.c_str(), 1);
    ::setenv("QUORK_CREDENTIALS_DIR", (home / "credentials").c_str(), 1);

    auto* service = new Service();
    app::Runtime& rt = service->rt;
    rt.env.SetDataFolder("QuorkFuzz");
    rt.build.version = std::string(40, '0');
    rt.build.date = "2026-01-01_12:00:00PM";
    rt.build.production_api_host = "api.example.invalid";
    rt.build.client_secret = std::string(43, 'x');
    rt.flags.api_url = "http://127.0.0.1:9";  // nothing listens: a call would fail at once
    rt.env.SetBackend({.host = rt.flags.api_url});
    rt.switches.crash_endpoint_enabled = false;
    rt.switches.allow_skip_encryption = false;
    auto url = ParseURL(rt.flags.api_url);
    rt.api_url = *url;
    rt.root.Set("host", url->Redacted());
    app::MountRoutes(rt);
    rt.router.SetRequestLog([](std::string_view) {});

    auto published = channel::SecretService::Default().Get(channel::kCredentialService, channel::kCredentialUser);
    FUZZ_CHECK(published.has_value());
    auto raw = channel::HexDecode(*published);
    FUZZ_CHECK(raw && raw->size() == channel::kKeySize);
    std::copy(raw->begin(), raw->end(), service->service_key.begin());
    channel::BoxKey ui;
    ui.sk.fill(0x44);
    crypto_scalarmult_base(ui.pk.data(), ui.sk.data());
    service->ui = ui;
    return service;
  }();
  return s;
}

http::Request Signed(const Service& s, std::string method, std::string target, std::string body) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.body = std::move(body);
  for (auto& [k, v] : channel::SignatureHeaders(req.method, req.target, {}, s.service_key, Time::Now())) {
    req.headers.emplace(k, v);
  }
  return req;
}

// Registers the UI key again: an earlier input may have replaced it.
void RegisterUi(Service& s) {
  const std::string body = "{\"pub\":\"" + channel::GetPublicKeyString(s.ui) + "\"}";
  http::Response res = s.rt.router.Serve(Signed(s, "POST", "/session/register", body));
  FUZZ_CHECK(res.status == 200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Service& s = TheService();
  FuzzInput in(data, size);
  const Route& route = kRoutes[in.Pick(std::size(kRoutes))];
  const uint8_t flags = in.Byte();
  const std::string_view query = in.Field();
  const std::string_view header_name = in.Field();
  const std::string_view header_value = in.Field();
  const std::string_view date = in.Field();
  const std::string_view mac = in.Field();
  std::string made;  // a body made from a recipe ("GEN:", fuzz_input.h): deep, long or wide JSON
  const std::string_view body = MaybeGenerated(in.Rest(), made);

  if (std::string_view(route.path) == "/login") {
    (void)backend::Decode<session::LoginRequest>(body);
    return 0;
  }
  if (std::string_view(route.path) == "/register") {
    (void)backend::Decode<session::RegisterRequest>(body);
    return 0;
  }

  RegisterUi(s);
  http::Request req;
  req.method = route.method;
  req.target = std::string(route.path) + (query.empty() ? "" : "?" + std::string(query));
  req.remote_addr = "127.0.0.1";
  if (!header_name.empty()) req.headers.emplace(std::string(header_name), std::string(header_value));
  const std::string date_text = flags & 1 ? channel::FormatHTTPDate(Time::Now()) : std::string(date);
  req.headers.emplace(std::string(channel::kDateHeader), date_text);
  if (flags & 4) {
    auto sealed = channel::Encrypt(body, s.service_key, s.ui.sk);
    FUZZ_CHECK(sealed.has_value());
    req.body = channel::HexEncode(*sealed);
  } else {
    req.body = std::string(body);
  }
  if ((flags & 2) && !(flags & 8)) {
    channel::HeaderList headers(req.headers.begin(), req.headers.end());
    const std::string path = std::string(route.path);
    req.headers.emplace(std::string(channel::kAuthorizationHeader),
                        channel::ComputeMAC(s.service_key, channel::BuildCanonicalRequest(req.method, path, headers).text));
  } else {
    req.headers.emplace(std::string(channel::kAuthorizationHeader), std::string(mac));
  }

  http::Response res = s.rt.router.Serve(std::move(req));
  FUZZ_CHECK(res.status >= 200 && res.status <= 599);
  // Behind the channel check every non-empty answer of the "/" group is sealed for the UI.
  if (res.status != 401 && res.status != 404 && !res.body.empty() && route.path != std::string_view("/session/register")) {
    auto raw = channel::HexDecode(res.body);
    FUZZ_CHECK(raw.has_value());
    FUZZ_CHECK(channel::Decrypt(*raw, s.service_key, s.ui.sk).has_value());
  }
  return 0;
}

}  // namespace quork::fuzz::ui_request_target
