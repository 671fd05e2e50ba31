// The configuration service: the UI's settings ("app.config"), the outbound
// proxy ("proxy.config") and the error-report switch ("report.config"), their
// six endpoints on the "/" route group, and the records start-up reads.
//
// Nothing is cached: every call reads or writes the files through their
// providers, each with its own lock. Storing a proxy applies it at once
// (SetupConnection); storing the error-report switch turns reporting on or
// off at once.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "backend/default_client.h"
#include "config/provider.h"
#include "config/records.h"
#include "frame/context.h"
#include "frame/error.h"
#include "server/router.h"
#include "platform/data_protection.h"

namespace quork::config {

inline constexpr std::string_view kAppConfigFile = "app.config";
inline constexpr std::string_view kProxyConfigFile = "proxy.config";
inline constexpr std::string_view kErrorReportConfigFile = "report.config";

class Service final : public http::EndpointExporter {
 public:
  // `protection` seals the proxy password in "proxy.config"; `client` is the
  // backend client a stored proxy is applied to. All are owned by the caller
  // and must outlive the service.
  Service(std::shared_ptr<ConfigProvider> config_provider, std::shared_ptr<ConfigProvider> proxy_config_provider,
          std::shared_ptr<ConfigProvider> error_report_config_provider, platform::DataProtection protection,
          backend::TransportSink& client);

  // Mounts POST/GET config, config/proxy and config/errorreport on `group`.
  void ExportEndpoints(http::RouteGroup& group) override;

  // The stored proxy, password in plain text. A read failure (ErrNotFound()
  // for no file) is returned unchanged; a parse failure is logged at error
  // level and returned; a password that cannot be opened is returned.
  Result<ProxyConfig> ProvideProxyConfig(const Context* ctx);
  // The stored error-report switch, or no record for a file holding JSON
  // null. Failures as for ProvideProxyConfig.
  Result<std::optional<ErrorReportConfig>> ProvideErrorReportConfig(const Context* ctx);

  backend::TransportSink& client() { return client_; }

 private:
  void handleConfigSet(http::Ctx& c);
  void handleConfigGet(http::Ctx& c);
  void handleProxyConfigSet(http::Ctx& c);
  void handleProxyConfigGet(http::Ctx& c);
  void handleSentryConfigSet(http::Ctx& c);
  void handleSentryConfigGet(http::Ctx& c);

  std::shared_ptr<ConfigProvider> configProvider_;
  std::shared_ptr<ConfigProvider> proxyConfigProvider_;
  std::shared_ptr<ConfigProvider> errorReportConfigProvider_;
  platform::DataProtection protection_;
  backend::TransportSink& client_;
};

// The three file providers over `resolve` and the service on them.
std::unique_ptr<Service> NewFileSystemService(PathResolver resolve, platform::DataProtection protection,
                                              backend::TransportSink& client);

// Start-up, while the data folder's lock is held: removes the temporary files
// that writes of the three files left behind when the process was killed,
// logging each at info level as "removed stale temporary file: <path>".
void RemoveStaleTemporaryFiles(const Context* ctx, const PathResolver& resolve);

// Start-up: applies the stored proxy. No file: nothing happens. A file that
// cannot be read or parsed logs "Proxy config error: ..."; a record that
// cannot be applied logs "Proxy initialization error: ...". Never fails.
void ApplyStoredProxy(const Context* ctx, Service& service);

// Start-up: decides whether error reporting is on (on unless the stored
// record says disable; also on when it cannot be read, after the line
// "Sentry initialization error: ..." unless there is no file) and starts it
// with the DSN, the service tag, the release and the date. Returns the
// decision.
bool StartErrorReporting(const Context* ctx, Service& service, std::string_view dsn, std::string_view tag,
                         std::string_view release, std::string_view date);

}  // namespace quork::config
