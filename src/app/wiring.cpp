// Steps 15 to 18 of start-up: the components of the service, created in
// dependency order and mounted in the order of the route table. Each step is
// one function; a component that arrives later is created and mounted in the
// place its step names.
#include <memory>

#include "app/runtime.h"
#include "archive/attachments.h"
#include "archive/service.h"
#include "backend/api_client.h"
#include "backend/default_client.h"
#include "channel/secret_provider.h"
#include "channel/security_service.h"
#include "config/service.h"
#include "server/crash.h"
#include "frame/log.h"
#include "keys/admin_key_service.h"
#include "platform/credential_store.h"
#include "platform/data_protection.h"
#include "session/account.h"
#include "session/registration.h"
#include "session/user_endpoints.h"
#include "teams/service.h"

namespace quork::app {
namespace {

// The credential store's service name of the export ledger's head.
constexpr std::string_view kLedgerHeadService = "Quork export ledger";
}  // namespace

// Step 15. Channel security is on unless -encrypt=false was given on a
// backend other than the production one. On: the HMAC check and the body
// middleware on "/", the HMAC check on "/session", and route 1
// (POST /session/register). Off: the warning, and none of them.
void MountChannelSecurity(Runtime& rt) {
  if (rt.switches.allow_skip_encryption && !rt.flags.encrypt_connection) {
    log::Warning(&rt.root, "Skipping transport encryption to UI");
    return;
  }
  auto secrets = std::make_shared<channel::SecretService>(channel::SecretService::Default());
  auto security = std::make_shared<channel::Service>(rt.env, *secrets, channel::CredentialUserFor(rt.flags.data_folder));
  if (Status ok = security->Init(); !ok) log::Fatalf(&rt.root, "Cannot init security service: {}", ok.error());
  rt.Keep(secrets);
  rt.Keep(security);
  channel::MountChannelSecurity(*security, *rt.session_group, *rt.root_group);
}

// Step 16. The three configuration files ("app.config", "proxy.config",
// "report.config" in the data folder, through the environment's DataFile), the
// configuration service over them, and its routes 2 to 7. The lock is held
// since step 12: what an earlier, killed process left of a write goes first.
void MountConfiguration(Runtime& rt) {
  auto data_file = [&env = rt.env](std::string_view name) { return env.DataFile(name); };
  config::RemoveStaleTemporaryFiles(&rt.root, data_file);
  rt.configuration = &rt.Keep(std::shared_ptr<config::Service>(
      config::NewFileSystemService(data_file, platform::DataProtection(),
                                   rt.env.DefaultClient())));
  rt.configuration->ExportEndpoints(*rt.root_group);
}

// Step 17. Applies the stored proxy, then decides whether error reporting is
// on (the stored switch; on when it cannot be read, with "Sentry
// initialization error: %+v" unless it is simply absent) and calls
// log::InstrumentSentryLog with that decision, the DSN of the build, the
// service tag "Oqz", the build version as release and the build date.
void StartErrorReporting(Runtime& rt) {
  config::ApplyStoredProxy(&rt.root, *rt.configuration);
  log::SetReporter(rt.env.ReportSink());
  config::StartErrorReporting(&rt.root, *rt.configuration, rt.build.sentry_dsn, "Oqz", rt.build.version, rt.build.date);
}

// The settings of a generated backend client built by a component.
backend::Configuration BackendClientConfiguration(const ServiceConfig& sc) {
  backend::Configuration config;
  config.base_path = sc.api_config.host;
  config.timeout_seconds = sc.api_config.timeout_seconds;
  config.user_agent = sc.api_config.user_agent;
  config.retry_options = sc.api_config.retry_options;
  config.default_client = sc.api_config.default_client;
  return config;
}

// Step 18, in this order: the account-details service (no routes); account
// registration (routes 8, 9); the administrator key service; the shared API
// client of the audit call; the teams service (routes 10 to 26); the user
// endpoints (27 to 30); the attachment provider; the archive client and
// service (31); the crash component (32).
void MountComponents(Runtime& rt) {
  const ServiceConfig& sc = rt.service_config;
  auto& account = rt.Keep(std::make_shared<session::AccountService>(sc.api_config.host, sc.api_config.default_client));
  rt.Keep(std::make_shared<session::Registration>(sc.client_id, sc.client_secret, sc.api_config.host,
                                                  sc.api_config.default_client))
      .ExportEndpoints(*rt.root_group);
  auto& key_service = rt.Keep(std::make_shared<keys::KeyService>(rt.env, BackendClientConfiguration(sc)));

  auto& audit = rt.Keep(std::make_shared<backend::APIClient>(sc.api_config));
  auto& teams = rt.Keep(std::make_shared<teams::Service>(rt.env, *rt.auth, key_service, audit,
                                                                BackendClientConfiguration(sc)));
  teams.ExportEndpoints(*rt.root_group);

  rt.Keep(std::make_shared<session::UserEndpoints>(account, *rt.auth, teams, key_service))
      .ExportEndpoints(*rt.root_group);

  auto attachments = archive::NewProvider(rt.env, *rt.auth, sc.api_config);
  archive::Service::Options export_options;
  // The data folder exists by now (the lock file lives in it).
  export_options.ledger = rt.env.DataFolder() / std::string(archive::kLedgerName);
  // The ledger's head in the credential store, under the data folder's own entry name.
  if (Result<platform::Keyring> ring = platform::Keyring::Default(); ring) {
    const std::string user = channel::CredentialUserFor(rt.flags.data_folder);
    export_options.ledger_head.save = [ring = *ring, user](std::string_view digest) {
      return ring.Set(kLedgerHeadService, user, digest);
    };
    export_options.ledger_head.load = [ring = *ring, user]() -> Result<std::optional<std::string>> {
      Result<std::string> digest = ring.Get(kLedgerHeadService, user);
      if (!digest && digest.error().RootIs(platform::ErrSecretNotFound())) return std::optional<std::string>();
      if (!digest) return std::unexpected(digest.error());
      return std::optional<std::string>(std::move(*digest));
    };
  }
  rt.Keep(std::make_shared<archive::Service>(rt.env, *rt.auth, key_service, archive::NewArchiveClient(sc.api_config),
                                             attachments, std::move(export_options)))
      .ExportEndpoints(*rt.root_group);

  rt.Keep(std::make_shared<crash::Endpoint>(rt.switches.crash_endpoint_enabled)).ExportEndpoints(*rt.root_group);
}

}  // namespace quork::app
