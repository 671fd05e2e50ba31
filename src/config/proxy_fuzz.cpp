// Fuzz target: the proxy URL made from a stored proxy record (user name,
// password, host and port as any UI or hand-written file may hold them).
// Whatever the record holds, neither the parse error nor the URL shown in
// logs may carry the password.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/proxy.h"
#include "fuzz_input.h"

// Its own namespace, so that every target can share one unit in the regression check.
namespace quork::fuzz::proxy_target {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quork::fuzz::FuzzInput in(data, size);
  const std::string_view username = in.Field();
  const std::string_view password = in.Field();
  const std::string_view host = in.Field();
  const int low = in.Byte();
  const int port = static_cast<int>(static_cast<int16_t>(low | (in.Byte() << 8)));
  auto url = quork::config::prepareProxyURL(nullptr, username, password, host, port, "http");
  // A password that also stands in the user name or host, or could be a
  // piece of the URL's framing (scheme, separators), cannot be told apart
  // when seen; only a distinctive one is checked.
  const bool distinctive = password.size() >= 6 && username.find(password) == std::string_view::npos &&
                           host.find(password) == std::string_view::npos &&
                           std::string_view("https://").find(password) == std::string_view::npos &&
                           password.find_first_of(":/@") == std::string_view::npos;
  if (!url) {
    // The message chain, without the source locations of the trace (which a
    // password may happen to spell).
    if (distinctive && !username.empty() && url.error().text().find(password) != std::string::npos) {
      // The password may spell words of the message itself (the wrapper's
      // `parse "http`, the parser's wording). Then the same record with the
      // password's letters and digits changed, which parses alike, fails with
      // a message that still holds it; a leaked password would be gone.
      std::string other(password);
      for (char& c : other) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum) c = c == 'Q' ? 'R' : 'Q';
      }
      auto again = quork::config::prepareProxyURL(nullptr, username, other, host, port, "http");
      FUZZ_CHECK(!again && again.error().text().find(password) != std::string::npos);
    }
    return 0;
  }
  // The shown URL never carries the parsed password in the user information
  // (unless the password is the mask itself).
  if (url->has_user && !url->password.empty() && url->password != "xxxxx") {
    FUZZ_CHECK(url->Redacted().find(":" + url->password + "@") == std::string::npos);
  }
  return 0;
}

}  // namespace quork::fuzz::proxy_target
