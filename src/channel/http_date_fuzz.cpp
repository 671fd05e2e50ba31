// Fuzz target: the RFC 1123 date of a signed UI request. A date that parses
// prints back (in GMT, without its fraction) to a text that parses to the
// same second.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channel/hmac.h"
#include "fuzz_input.h"

// Its own namespace, so that every target can share one unit in the regression check.
namespace quork::fuzz::http_date_target {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto date = quork::channel::ParseHTTPDate(text);
  if (!date) return 0;
  FUZZ_CHECK(date->zone == "GMT" || date->zone == "UTC");
  (void)quork::channel::DateLogText(*date);
  auto again = quork::channel::ParseHTTPDate(quork::channel::FormatHTTPDate(date->time));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->time.UnixSeconds() == date->time.UnixSeconds());
  return 0;
}

}  // namespace quork::fuzz::http_date_target
