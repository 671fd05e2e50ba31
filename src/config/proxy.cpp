/*
 * Turns the stored proxy settings into a transport for the client. For http proxies
 * SetupConnection lets prepareProxyURL join host, port and credentials into one address, which
 * ParseProxyURL takes apart again and checks; the parts then become the transport's settings.
 * socks5 settings are copied without that parse, and an empty configuration means no proxy.
 * Failures return before the client's transport is replaced, so the former one stays in place.
 */
#include "config/proxy.h"

#include <cctype>

#include "frame/log.h"

namespace quork::config {
namespace {

// Characters a URL's user information may hold as they are.
bool ValidUserinfoChar(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char above
  // 0x7f can be.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // @ is allowed since the address is split at its last @, and % since Unescape checks the escapes
  // afterwards.
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// Characters a host name may hold as they are.
bool ValidHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; false for a malformed escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%41" gives 4 * 16 + 1 = 65, the letter A, while
    // "%4" is refused.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Parses scheme://authority by the usual URL rules. Error texts name the
// problem but echo no piece of the input: a password holding "/" or "#" ends
// the authority early, and its pieces would land in the port or host.
Result<ProxyURL> ParseProxyURL(std::string_view scheme, std::string_view rest) {
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Errorf("net/url: invalid control character in URL");
  }
  ProxyURL url;
  url.scheme = std::string(scheme);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view hostport = authority;
  // The last @ separates the credentials, so "u:a@b@h:80" gives the user information "u:a@b" and
  // the host "h:80".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    for (char c : userinfo) {
      if (!ValidUserinfoChar(c)) return Errorf("net/url: invalid userinfo");
    }
    // The first colon ends the user name, so later ones belong to the password: "u:a:b" has the
    // password "a:b".
    size_t colon = userinfo.find(':');
    if (!Unescape(userinfo.substr(0, colon), url.username)) return Errorf("net/url: invalid userinfo");
    if (colon != std::string_view::npos && !Unescape(userinfo.substr(colon + 1), url.password)) {
      return Errorf("net/url: invalid userinfo");
    }
    url.has_user = true;
  }
  std::string_view host = hostport;
  std::string_view port;
  // An IPv6 address holds colons itself, so the port is looked for after the bracket: "[::1]:8080"
  // gives the host "[::1]", brackets kept, and the port "8080".
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Errorf("missing ']' in host");
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Errorf("invalid port after host");
      port = after.substr(1);
    }
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return Errorf("invalid port after host");
  }
  for (char c : host) {
    if (c == '%') return Errorf("invalid URL escape in host");
    if (!ValidHostChar(c)) return Errorf("invalid character in host name");
  }
  if (host.empty()) return Errorf("missing host");
  url.host = std::string(host);
  if (!port.empty()) {
    // At most nine digits, so the value fits an int and stoi cannot throw for its range.
    if (port.size() > 9) return Errorf("invalid port after host");
    url.port = std::stoi(std::string(port));
  }
  return url;
}

}  // namespace

std::string ProxyURL::Redacted() const {
  std::string out = scheme + "://";
  if (has_user) out += username + (password.empty() ? "" : ":xxxxx") + "@";
  out += host;
  if (port != 0) out += fmt::format(":{}", port);
  return out;
}

Result<ProxyURL> prepareProxyURL(const Context*, std::string_view username, std::string_view password,
                                 std::string_view host, int port, std::string_view) {
  std::string_view scheme = host.find("https") != std::string_view::npos ? "https://" : "http://";
  std::string bare(host);
  if (size_t at = bare.find(scheme); at != std::string::npos) bare.erase(at, scheme.size());
  // One of the two alone is not used: both must be set.
  bool credentials = !username.empty() && !password.empty();
  std::string address = credentials ? fmt::format("{}:{}@{}:{}", username, password, bare, port)
                                    : fmt::format("{}:{}", bare, port);
  Result<ProxyURL> url = ParseProxyURL(scheme.substr(0, scheme.size() - 3), address);
  if (!url) {
    // The text of the URL in the error has its password left out.
    std::string shown = credentials ? fmt::format("{}{}:xxxxx@{}:{}", scheme, username, bare, port)
                                    : fmt::format("{}{}", scheme, address);
    return std::unexpected(url.error().Wrapf("parse \"{}\"", shown));
  }
  return url;
}

Status SetupConnection(const Context* ctx, const ProxyConfig& config, backend::TransportSink& client) {
  std::string type = config.IsEmpty() ? "none" : config.type;
  backend::ProxySettings settings;
  if (type == "http") {
    Result<ProxyURL> url = prepareProxyURL(ctx, config.username, config.password, config.host, config.port, type);
    if (!url) {
      log::Errorf(ctx, "Cannot parse proxy url: {}", url.error().TraceText());
      return std::unexpected(url.error());
    }
    settings.type = url->scheme == "https" ? backend::ProxySettings::Type::kHttps : backend::ProxySettings::Type::kHttp;
    settings.host = url->host;
    // Port 0 counts as not given: "h:0" parses to 0 and becomes 80, or 443 with https.
    settings.port = url->port != 0 ? url->port : (url->scheme == "https" ? 443 : 80);
    if (url->has_user) {
      // Already percent-decoded by the parser, so "p%40" arrives as "p@"; the socks5 branch passes
      // its texts as they are.
      settings.username = url->username;
      settings.password = url->password;
    }
  } else if (type == "none") {
    settings.type = backend::ProxySettings::Type::kNone;
  } else if (type == "socks5") {
    settings.type = backend::ProxySettings::Type::kSocks5;
    settings.host = config.host;
    settings.port = config.port;
    if (!config.username.empty() && !config.password.empty()) {
      settings.username = config.username;
      settings.password = config.password;
    }
  } else {
    Error err("unsupported proxy type");
    log::Errorf(ctx, "Unsupported proxy type: {}", config.type);
    return std::unexpected(err);
  }
  // The new transport is given the client's own stall limit, so changing the proxy does not change
  // that limit.
  client.Replace(backend::Transport::WithProxy(std::move(settings), client.stall_limit()));
  return {};
}

}  // namespace quork::config
