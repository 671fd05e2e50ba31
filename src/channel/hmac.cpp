#include "channel/hmac.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>

#include "frame/header_name.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/unicode.h"

namespace quork::channel {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Index of `name` in `names` (letter case ignored), or -1.
template <size_t N>
int Lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (unicode::EqualFoldAscii(names[i], name)) return static_cast<int>(i);
  }
  return -1;
}

// Reads between `min_digits` and `max_digits` decimal digits from the front of `s`.
bool TakeNumber(std::string_view& s, size_t min_digits, size_t max_digits, int& out) {
  size_t n = 0;
  while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') ++n;
  if (n < min_digits) return false;
  std::from_chars(s.data(), s.data() + n, out);
  s.remove_prefix(n);
  return true;
}

bool TakeLiteral(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

std::string TwoDigits(int v) { return fmt::format("{:02d}", v); }

}  // namespace

bool IsSignedHeader(std::string_view name) {
  return name.size() >= 10 && unicode::EqualFoldAscii(name.substr(0, 10), "x-tavernix");
}

CanonicalRequest BuildCanonicalRequest(std::string_view method, std::string_view resource,
                                       const HeaderList& headers) {
  // std::map sorts by byte value; emplace keeps the first value of a repeated name.
  std::map<std::string, std::string_view> first_values;
  for (const auto& [name, value] : headers) first_values.emplace(CanonicalHeaderKey(name), value);

  CanonicalRequest req;
  req.text = fmt::format("Method: {}\nResource: {}\n", method, resource);
  for (const auto& [name, value] : first_values) {
    if (IsSignedHeader(name)) req.text += fmt::format("{}: {}\n", name, value);
    if (unicode::EqualFoldAscii(name, kDateHeader)) req.date = std::string(value);
    if (unicode::EqualFoldAscii(name, kAuthorizationHeader)) req.mac = std::string(value);
  }
  return req;
}

std::string ComputeMAC(const KeyBytes& key, std::string_view text) {
  Wiped<crypto_auth_hmacsha256_state> state;
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_init(&state.value, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state.value, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  crypto_auth_hmacsha256_final(&state.value, mac.data());
  return HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

Result<HttpDate> ParseHTTPDate(std::string_view text) {
  if (text.empty()) return Errorf("Can't get date from empty string");
  auto bad = [&](std::string_view what) { return Errorf("cannot parse \"{}\" as RFC 1123 date: {}", text, what); };
  std::string_view s = text;
  if (s.size() < 4 || Lookup(kWeekdays, s.substr(0, 3)) < 0) return bad("bad weekday");
  s.remove_prefix(3);
  if (!TakeLiteral(s, ", ")) return bad("want \", \" after the weekday");
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!TakeNumber(s, 2, 2, day)) return bad("bad day");
  if (!TakeLiteral(s, " ") || s.size() < 3) return bad("bad month");
  const int month = Lookup(kMonths, s.substr(0, 3));
  if (month < 0) return bad("bad month");
  s.remove_prefix(3);
  if (!TakeLiteral(s, " ") || !TakeNumber(s, 4, 4, year)) return bad("bad year");
  if (!TakeLiteral(s, " ") || !TakeNumber(s, 1, 2, hour) || hour > 23) return bad("bad hour");
  if (!TakeLiteral(s, ":") || !TakeNumber(s, 2, 2, minute) || minute > 59) return bad("bad minute");
  if (!TakeLiteral(s, ":") || !TakeNumber(s, 2, 2, second) || second > 59) return bad("bad second");
  int32_t nanos = 0;
  if (s.starts_with('.')) {  // fractional seconds are tolerated, as by the common HTTP date parsers
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0) return bad("bad fraction");
    for (size_t i = n; i < 9; ++i) nanos *= 10;
    s.remove_prefix(n);
  }
  if (!TakeLiteral(s, " ")) return bad("want a zone");
  if (s != "GMT" && s != "UTC") return bad("zone must be GMT or UTC");

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return bad("day out of range");
  const int64_t secs = sys_days(ymd).time_since_epoch().count() * int64_t{86400} + hour * 3600 + minute * 60 + second;
  return HttpDate{Time::FromUnix(secs, nanos), std::string(s)};
}

std::string FormatHTTPDate(const Time& t) {
  using namespace std::chrono;
  const int64_t secs = t.UTC().UnixSeconds();
  const sys_days days{std::chrono::days(secs >= 0 ? secs / 86400 : (secs - 86399) / 86400)};
  const int64_t rem = secs - days.time_since_epoch().count() * int64_t{86400};
  const year_month_day ymd{days};
  const weekday wd{days};
  return fmt::format("{}, {} {} {:04d} {}:{}:{} GMT", kWeekdays[wd.c_encoding()], TwoDigits(unsigned(ymd.day())),
                     kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), TwoDigits(int(rem / 3600)),
                     TwoDigits(int(rem / 60 % 60)), TwoDigits(int(rem % 60)));
}

std::string DateLogText(const HttpDate& date) {
  return date.time.UTC().Format("%Y-%m-%d %H:%M:%S +0000 ") + date.zone;
}

bool IsDateNow(const Context* ctx, const std::optional<std::string>& date, const Time& now) {
  if (!date) {
    log::Warning(ctx, "Authorization FAILED: Date is not set");
    return false;
  }
  auto parsed = ParseHTTPDate(*date);
  if (!parsed) {
    log::Warning(ctx, "Authorization FAILED: Date could not be parsed");
    return false;
  }
  if (parsed->time < now.Add(-kValidHMACTimeWindow) || parsed->time > now.Add(kValidHMACTimeWindow)) {
    log::Errorf(ctx, "Authorization FAILED: Date of request is invalid {}", DateLogText(*parsed));
    return false;
  }
  return true;
}

bool HmacValidate(const Context* ctx, std::string_view method, std::string_view resource, const HeaderList& headers,
                  const KeyBytes& key, const Time& now) {
  const CanonicalRequest req = BuildCanonicalRequest(method, resource, headers);
  if (!IsDateNow(ctx, req.date, now)) return false;
  const std::string expected = ComputeMAC(key, req.text);
  const bool equal = req.mac && req.mac->size() == expected.size() &&
                     sodium_memcmp(req.mac->data(), expected.data(), expected.size()) == 0;
  if (!equal) {
    log::Errorf(ctx, "Authorization FAILED: AuthKey: {} HMAC: {} RequestKey: {}", "*", "*", req.text);
    return false;
  }
  return true;
}

HeaderList SignatureHeaders(std::string_view method, std::string_view path, const HeaderList& extra,
                            const KeyBytes& key, const Time& now) {
  // The service signs the decoded path without query.
  std::string_view raw = path.substr(0, path.find('?'));
  std::string resource;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      unsigned v = 0;
      std::from_chars(raw.data() + i + 1, raw.data() + i + 3, v, 16);
      resource.push_back(static_cast<char>(v));
      i += 2;
    } else {
      resource.push_back(raw[i]);
    }
  }
  HeaderList signed_headers;
  for (const auto& h : extra) {
    if (!unicode::EqualFoldAscii(h.first, kDateHeader) && !unicode::EqualFoldAscii(h.first, kAuthorizationHeader)) signed_headers.push_back(h);
  }
  const std::string date = FormatHTTPDate(now);
  signed_headers.emplace_back(std::string(kDateHeader), date);
  const CanonicalRequest req = BuildCanonicalRequest(method, resource, signed_headers);
  return {{std::string(kDateHeader), date}, {std::string(kAuthorizationHeader), ComputeMAC(key, req.text)}};
}

}  // namespace quork::channel
