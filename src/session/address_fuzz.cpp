// Fuzz target: the mailbox parser of login and account registration. A
// failure reads "mail: ..."; a parsed mailbox's bare address is itself a
// mailbox that parses to the same address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "session/address.h"

// Its own namespace, so that every target can share one unit in the regression check.
namespace quork::fuzz::address_target {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quork::session::ParseAddress(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().text().starts_with("mail: "));
    return 0;
  }
  auto again = quork::session::ParseAddress(parsed->address);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->address == parsed->address);
  FUZZ_CHECK(again->name.empty());
  return 0;
}

}  // namespace quork::fuzz::address_target
