#include "frame/url.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace quork {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string QuoteUrlPart(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::unexpected(Error(fmt::format("invalid URL escape {}", QuoteUrlPart(s.substr(i, 3)))));
      }
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::unexpected(Error(fmt::format("invalid URL escape {}", QuoteUrlPart(s.substr(i, 3)))));
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(s[i]) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(s[i]), mode)) {
      return std::unexpected(Error(fmt::format("invalid character {} in host name", QuoteUrlPart(s.substr(i, 1)))));
    }
    ++i;
  }
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether `s` may stand as it is in a URL of this mode.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Error("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return std::unexpected(Error(fmt::format("invalid port {} after host", QuoteUrlPart(port))));
    }
    // Zone identifiers ("%25eth0") keep their own escaping rules.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return std::unexpected(Error(fmt::format("invalid port {} after host", QuoteUrlPart(port))));
    }
  }
  return Unescape(host, Mode::kHost);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  Result<std::string> host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  u.host = *host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return std::unexpected(Error("net/url: invalid userinfo"));
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!user) return std::unexpected(user.error());
  u.username = *user;
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return std::unexpected(pass.error());
    u.password = *pass;
  }
  return {};
}

Status SetPath(std::string_view p, URL& u) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return std::unexpected(path.error());
  u.path = *path;
  u.raw_path = Escape(u.path, Mode::kPath) == p ? "" : std::string(p);
  return {};
}

Result<URL> Parse(std::string_view raw) {
  URL u;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::unexpected(Error("net/url: invalid control character in URL"));
  }
  if (raw.empty()) return u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  // Scheme.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Error("missing protocol scheme"));
      u.scheme = std::string(raw.substr(0, i));
      for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // Query.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return std::unexpected(Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::string_view after;
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Status ok = ParseAuthority(authority, u); !ok) return std::unexpected(ok.error());
    rest = after;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    // "scheme:/path" has no authority.
  }
  if (Status ok = SetPath(rest, u); !ok) return std::unexpected(ok.error());
  return u;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  std::string_view raw = text;
  std::string fragment;
  size_t hash = text.find('#');
  if (hash != std::string_view::npos) raw = text.substr(0, hash);
  Result<URL> u = Parse(raw);
  if (u && hash != std::string_view::npos) {
    auto frag = Unescape(text.substr(hash + 1), Mode::kFragment);
    if (!frag) u = std::unexpected(frag.error());
    else u->fragment = *frag;
  }
  if (!u) return std::unexpected(Error(fmt::format("parse {}: {}", QuoteUrlPart(RedactURLText(text)), u.error().text())));
  return u;
}

namespace {

// The authority of a URL text ("//" up to the next "/", "?" or "#"), as
// offset and length; nothing when the text has none.
std::optional<std::pair<size_t, size_t>> Authority(std::string_view text) {
  size_t start;
  size_t colon = text.find(':');
  if (text.starts_with("//")) {
    start = 2;
  } else if (colon != std::string_view::npos && colon < text.find_first_of("/?#") &&
             text.substr(colon + 1).starts_with("//")) {
    start = colon + 3;
  } else {
    return std::nullopt;
  }
  size_t end = text.find_first_of("/?#", start);
  return std::pair{start, (end == std::string_view::npos ? text.size() : end) - start};
}

}  // namespace

std::string RedactURLText(std::string_view text) {
  auto authority = Authority(text);
  if (!authority) return std::string(text);
  std::string_view auth = text.substr(authority->first, authority->second);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return fmt::format("{}xxxxx{}", text.substr(0, authority->first + colon + 1), text.substr(authority->first + at));
}

std::string_view URLHostText(std::string_view text) {
  auto authority = Authority(text);
  std::string_view auth = authority ? text.substr(authority->first, authority->second) : text;
  size_t at = auth.rfind('@');
  return at == std::string_view::npos ? auth : auth.substr(at + 1);
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto decoded = Unescape(raw_path, Mode::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || username) {
      if (!host.empty() || !path.empty() || username) out += "//";
      if (username) {
        out += Escape(*username, Mode::kUserPassword);
        if (password) out += ":" + Escape(*password, Mode::kUserPassword);
        out += "@";
      }
      if (!host.empty()) out += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    if (out.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
  return out;
}

std::string URL::Redacted() const {
  if (!password) return String();
  URL copy = *this;
  copy.password = "xxxxx";
  return copy.String();
}

}  // namespace quork
