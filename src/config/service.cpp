#include "config/service.h"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "config/proxy.h"
#include "frame/json_escape.h"
#include "frame/json_parse.h"
#include "frame/log.h"
#include "frame/path.h"
#include "server/respond.h"

namespace quork::config {
namespace {

const char* kNotValidJson = "config is not valid json";

// The shortest text that reads back as `d`: fixed notation, or exponent
// notation below 1e-6 and from 1e21 on ("1e+21", "1e-7").
std::string FormatNumber(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string sci(buf, end);  // "-1.2345e+19": the shortest digits and the exponent
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (size_t e = sci.find("e-0"); e != std::string::npos && e + 4 == sci.size()) sci.erase(e + 2, 1);
    return sci;
  }
  std::string sign = sci.starts_with('-') ? "-" : "";
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = sign.size(); i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp = std::stoi(sci.substr(e + 1));
  int n = static_cast<int>(digits.size());
  if (digits == "0") return "0";
  if (exp >= n - 1) return sign + digits + std::string(static_cast<size_t>(exp - n + 1), '0');
  if (exp >= 0) return sign + digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
}

// The UI's settings are answered the way they were always answered: members
// sorted by name, every number carried through a double (shortest form,
// exponent only below 1e-6 or from 1e21 on), and <, >, & and the two line
// separators escaped in strings.
void AppendSettingsJson(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann::json keeps keys sorted
        if (!first) out.push_back(',');
        first = false;
        AppendSettingsJson(nlohmann::json(it.key()), out);
        out.push_back(':');
        AppendSettingsJson(it.value(), out);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendSettingsJson(v[i], out);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      out += FormatNumber(v.get<double>());
      return;
    }
    case nlohmann::json::value_t::string: {
      AppendHtmlEscapedJson(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), out);
      return;
    }
    default:
      out += v.dump();
  }
}

// Parses a request or file body; the error names the position, never the text.
template <typename J>
Result<J> ParseBody(std::string_view text) {
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    return ParseOrderedJson(text);
  } else {
    return ParseJson(text);
  }
}

// The answer of a GET whose stored setting cannot be read: 204 when there is
// none yet, 500 otherwise.
void AnswerUnreadConfig(http::Ctx& c, const Error& err) {
  const Context* ctx = &c.values();
  if (err.RootIs(ErrNotFound())) {
    log::Warningf(ctx, "Couldn't find config: {}", err);
    c.Status(204);
  } else {
    log::Errorf(ctx, "Couldn't get config: {}", err);
    c.Status(500);
  }
}

}  // namespace

Service::Service(std::shared_ptr<ConfigProvider> config_provider,
                 std::shared_ptr<ConfigProvider> proxy_config_provider,
                 std::shared_ptr<ConfigProvider> error_report_config_provider, platform::DataProtection protection,
                 backend::TransportSink& client)
    : configProvider_(std::move(config_provider)),
      proxyConfigProvider_(std::move(proxy_config_provider)),
      errorReportConfigProvider_(std::move(error_report_config_provider)),
      protection_(std::move(protection)),
      client_(client) {}

void Service::ExportEndpoints(http::RouteGroup& group) {
  group.POST("config", [this](http::Ctx& c) { handleConfigSet(c); });
  group.GET("config", [this](http::Ctx& c) { handleConfigGet(c); });
  group.POST("config/proxy", [this](http::Ctx& c) { handleProxyConfigSet(c); });
  group.GET("config/proxy", [this](http::Ctx& c) { handleProxyConfigGet(c); });
  group.POST("config/errorreport", [this](http::Ctx& c) { handleSentryConfigSet(c); });
  group.GET("config/errorreport", [this](http::Ctx& c) { handleSentryConfigGet(c); });
}

Result<ProxyConfig> Service::ProvideProxyConfig(const Context* ctx) {
  Result<std::string> bytes = proxyConfigProvider_->GetConfig(ctx);
  if (!bytes) return std::unexpected(bytes.error());
  Result<ProxyConfig> config = [&]() -> Result<ProxyConfig> {
    Result<backend::Json> json = ParseBody<backend::Json>(*bytes);
    if (!json) return std::unexpected(json.error());
    Result<ProxyConfig> record = backend::FromJson<ProxyConfig>(*json);
    if (!record) return record;
    // A file written by hand is held to what the endpoint stores.
    if (Status valid = ValidateProxyConfig(*record); !valid) return std::unexpected(valid.error());
    return record;
  }();
  if (!config) {
    log::Errorf(ctx, "config cannot be unmarshalled: {}\n", config.error().TraceText());
    return config;
  }
  Result<std::string> password = protection_.Unprotect(config->password);
  if (!password) return std::unexpected(password.error().Wrap("cannot open proxy password"));
  config->password = std::move(*password);
  return config;
}

Result<std::optional<ErrorReportConfig>> Service::ProvideErrorReportConfig(const Context* ctx) {
  Result<std::string> bytes = errorReportConfigProvider_->GetConfig(ctx);
  if (!bytes) return std::unexpected(bytes.error());
  Result<std::optional<ErrorReportConfig>> config = [&]() -> Result<std::optional<ErrorReportConfig>> {
    Result<backend::Json> json = ParseBody<backend::Json>(*bytes);
    if (!json) return std::unexpected(json.error());
    if (json->is_null()) return std::nullopt;
    Result<ErrorReportConfig> record = backend::FromJson<ErrorReportConfig>(*json);
    if (!record) return std::unexpected(record.error());
    return *record;
  }();
  if (!config) log::Errorf(ctx, "config cannot be unmarshalled: {}\n", config.error().TraceText());
  return config;
}

void Service::handleConfigSet(http::Ctx& c) {
  const Context* ctx = &c.values();
  const std::string& body = c.request().body;
  Result<nlohmann::json> parsed = ParseBody<nlohmann::json>(body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    log::Warning(ctx, "Config is not valid JSON");
    c.JSON(400, nlohmann::json(kNotValidJson));
    return;
  }
  if (Status s = configProvider_->SetConfig(ctx, body); !s) {
    log::Errorf(ctx, "Error during SetConfig: {}", s.error().TraceText());
    c.Status(500);
    return;
  }
  c.Status(204);
}

void Service::handleConfigGet(http::Ctx& c) {
  const Context* ctx = &c.values();
  Result<std::string> bytes = configProvider_->GetConfig(ctx);
  if (!bytes) {
    if (bytes.error().RootIs(ErrNotFound())) {
      log::Warningf(ctx, "Couldn't find config: {}", bytes.error());
      c.Status(204);
    } else {
      c.Status(500);
    }
    return;
  }
  Result<nlohmann::json> parsed = ParseBody<nlohmann::json>(*bytes);
  if (parsed && !(parsed->is_object() || parsed->is_null())) {
    parsed = std::unexpected(Error(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                               parsed->type_name())));
  }
  if (!parsed) {
    log::Errorf(ctx, "Couldn't unmarshal config: {}", parsed.error());
    c.Status(500);
    return;
  }
  std::string out;
  AppendSettingsJson(*parsed, out);
  c.Data(200, "application/json; charset=utf-8", std::move(out));
}

void Service::handleProxyConfigSet(http::Ctx& c) {
  const Context* ctx = &c.values();
  Result<ProxyConfig> config = [&]() -> Result<ProxyConfig> {
    Result<backend::Json> json = ParseBody<backend::Json>(c.request().body);
    if (!json) return std::unexpected(json.error());
    if (!json->is_object()) {
      return Errorf("json: cannot unmarshal {} into Go value of type ProxyConfig", json->type_name());
    }
    Result<ProxyConfig> record = backend::FromJson<ProxyConfig>(*json);
    if (!record) return record;
    if (Status valid = ValidateProxyConfig(*record); !valid) return std::unexpected(valid.error());
    return record;
  }();
  if (!config) {
    respond::BindFailed(c, config.error(), respond::BindAnswer::kNoBody, log::Level::kWarning);
    return;
  }
  // The file gets the password sealed with the user's data protection.
  ProxyConfig stored = *config;
  if (!stored.password.empty()) {
    Result<std::string> sealed = protection_.Protect(stored.password);
    if (!sealed) {
      log::Errorf(ctx, "config cannot be stored: {}", sealed.error().TraceText());
      c.Status(500);
      return;
    }
    stored.password = std::move(*sealed);
  }
  if (Status s = proxyConfigProvider_->SetConfig(ctx, backend::Encode(stored)); !s) {
    log::Errorf(ctx, "config cannot be stored: {}", s.error().TraceText());
    c.Status(500);
    return;
  }
  if (Status s = SetupConnection(ctx, *config, client_); !s) {
    log::Errorf(ctx, "cannot setup proxy connection: {}", s.error().TraceText());
  }
  c.Status(204);
}

void Service::handleProxyConfigGet(http::Ctx& c) {
  const Context* ctx = &c.values();
  Result<ProxyConfig> config = ProvideProxyConfig(ctx);
  if (!config) {
    AnswerUnreadConfig(c, config.error());
    return;
  }
  c.JSON(200, backend::ToJson(*config));
}

void Service::handleSentryConfigSet(http::Ctx& c) {
  const Context* ctx = &c.values();
  Result<ErrorReportConfig> config = [&]() -> Result<ErrorReportConfig> {
    Result<ErrorReportConfig> record = backend::Decode<ErrorReportConfig>(c.request().body);
    if (record && !record->disable) {
      return Errorf("Key: 'ErrorReportConfig.Disable' Error:Field validation for 'Disable' failed on the 'required' tag");
    }
    return record;
  }();
  if (!config) {
    respond::BindFailed(c, config.error(), respond::BindAnswer::kNoBody, log::Level::kWarning);
    return;
  }
  if (Status s = errorReportConfigProvider_->SetConfig(ctx, config->ToJson().dump()); !s) {
    log::Errorf(ctx, "config cannot be stored: {}", s.error().TraceText());
    c.Status(500);
    return;
  }
  if (config->Disabled()) {
    log::SentryDisable();
  } else {
    log::SentryEnable();
  }
  c.Status(204);
}

void Service::handleSentryConfigGet(http::Ctx& c) {
  const Context* ctx = &c.values();
  Result<std::optional<ErrorReportConfig>> config = ProvideErrorReportConfig(ctx);
  if (!config) {
    AnswerUnreadConfig(c, config.error());
    return;
  }
  if (!config->has_value()) {
    c.JSON(200, nlohmann::json(nullptr));  // a file holding null has no record
    return;
  }
  c.JSON(200, (*config)->ToJson());
}

std::unique_ptr<Service> NewFileSystemService(PathResolver resolve, platform::DataProtection protection,
                                              backend::TransportSink& client) {
  return std::make_unique<Service>(
      std::make_shared<FileSystemConfigProvider>(std::string(kAppConfigFile), resolve),
      std::make_shared<FileSystemConfigProvider>(std::string(kProxyConfigFile), resolve),
      std::make_shared<FileSystemConfigProvider>(std::string(kErrorReportConfigFile), resolve),
      std::move(protection), client);
}

void RemoveStaleTemporaryFiles(const Context* ctx, const PathResolver& resolve) {
  for (std::string_view name : {kAppConfigFile, kProxyConfigFile, kErrorReportConfigFile}) {
    FileSystemConfigProvider provider{std::string(name), resolve};
    for (const std::filesystem::path& removed : provider.RemoveStaleTemporaryFiles()) {
      log::Infof(ctx, "removed stale temporary file: {}", PathText(removed));
    }
  }
}

void ApplyStoredProxy(const Context* ctx, Service& service) {
  Result<ProxyConfig> config = service.ProvideProxyConfig(ctx);
  if (!config) {
    if (!config.error().RootIs(ErrNotFound())) log::Errorf(ctx, "Proxy config error: {}", config.error().TraceText());
    return;
  }
  if (Status s = SetupConnection(ctx, *config, service.client()); !s) {
    log::Errorf(ctx, "Proxy initialization error: {}", s.error().TraceText());
  }
}

bool StartErrorReporting(const Context* ctx, Service& service, std::string_view dsn, std::string_view tag,
                         std::string_view release, std::string_view date) {
  bool enabled = true;
  Result<std::optional<ErrorReportConfig>> config = service.ProvideErrorReportConfig(ctx);
  if (!config) {
    if (!config.error().RootIs(ErrNotFound())) {
      log::Errorf(ctx, "Sentry initialization error: {}", config.error().TraceText());
    }
  } else if (config->has_value() && (*config)->Disabled()) {
    enabled = false;
  }
  log::InstrumentSentryLog(enabled, dsn, tag, release, date);
  return enabled;
}

}  // namespace quork::config
