// The request signature of the UI channel: an HMAC-SHA-256 over a canonical
// text of method, path and the request's own "x-tavernix" headers, keyed
// with the 32 raw bytes of the service's public box key, plus a date that
// must lie within 30 seconds of the service's clock.
//
// The UI signs like this (SignatureHeaders does it for our clients):
//   1. X-Tavernix-Date = the current time in RFC 1123 form ("Tue, 17 Jul 2018 08:29:12 GMT");
//   2. text = CanonicalRequest(method, path, headers).text;
//   3. Authorization = lower-case hex of HMAC-SHA-256(key, text), no scheme word.
//
// Everything here is a pure function of its arguments and thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel/box.h"
#include "frame/context.h"
#include "frame/error.h"
#include "frame/time.h"

namespace quork::channel {

// How far a request's date may lie before or after the service's clock (bounds included).
inline constexpr std::chrono::seconds kValidHMACTimeWindow{30};

inline constexpr std::string_view kDateHeader = "X-Tavernix-Date";
inline constexpr std::string_view kAuthorizationHeader = "Authorization";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// True for a header that takes part in the signature: its lower-cased name
// is at least 10 characters long and begins with "x-tavernix".
bool IsSignedHeader(std::string_view name);

struct CanonicalRequest {
  std::string text;                // "Method: M\nResource: R\n" + "Name: value\n" per signed header
  std::optional<std::string> date; // first value of X-Tavernix-Date (any letter case)
  std::optional<std::string> mac;  // first value of Authorization
};

// Builds the canonical request text from the method, the decoded path
// without query, and the headers in the order received. Names are taken in
// canonical form and sorted by byte value; of a repeated header only the
// first value counts.
CanonicalRequest BuildCanonicalRequest(std::string_view method, std::string_view resource, const HeaderList& headers);

// Lower-case hex of HMAC-SHA-256(key, text).
std::string ComputeMAC(const KeyBytes& key, std::string_view text);

// A parsed request date and the zone name it was written with.
struct HttpDate {
  Time time;         // UTC
  std::string zone;  // "GMT" or "UTC"
};

// Parses an RFC 1123 date ("Mon, 02 Jan 2006 15:04:05 GMT"); the zones GMT
// and UTC (offset zero) are accepted. Failure: the reason, for the log.
Result<HttpDate> ParseHTTPDate(std::string_view text);
// The RFC 1123 text of `t` in GMT.
std::string FormatHTTPDate(const Time& t);
// "2018-07-17 08:29:12 +0000 GMT": how a refused date is logged.
std::string DateLogText(const HttpDate& date);

// True when `date` (nullopt: no date header) is a valid request date for the
// clock value `now`. Logs why not: warning "Authorization FAILED: Date is
// not set" / "... Date could not be parsed", error "... Date of request is
// invalid {}".
bool IsDateNow(const Context* ctx, const std::optional<std::string>& date, const Time& now);

// The whole check: date first (a refused date skips the MAC), then the MAC,
// compared in constant time. Logs at error level "Authorization FAILED:
// AuthKey: * HMAC: * RequestKey: <canonical text>" on a wrong or missing
// MAC; neither the key nor the expected MAC is ever logged.
bool HmacValidate(const Context* ctx, std::string_view method, std::string_view resource, const HeaderList& headers,
                  const KeyBytes& key, const Time& now);

// The two headers that sign a request (date and Authorization) for a client:
// `extra` are the request's other headers, of which the x-tavernix ones are
// signed as well.
HeaderList SignatureHeaders(std::string_view method, std::string_view path, const HeaderList& extra,
                            const KeyBytes& key, const Time& now);

}  // namespace quork::channel
