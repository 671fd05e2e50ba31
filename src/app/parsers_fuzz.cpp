// Fuzz target: the start-up parsers of this component. The first byte picks
// one: the Go-style flag parser (arguments separated by NUL bytes), URL
// parsing and printing, or RFC 3339 times (which must print back to the same
// instant and zone).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/flags.h"
#include "frame/time.h"
#include "frame/url.h"
#include "fuzz_input.h"

// Its own namespace, so that every target can share one unit in the regression check.
namespace quork::fuzz::parsers_target {

namespace {

using quork::fuzz::FuzzInput;

void Flags(FuzzInput& in) {
  int64_t port = 0;
  std::string api_url;
  bool encrypt = false;
  bool verbose = false;
  quork::flags::FlagSet set("quork-steward");
  set.Int("port", &port, 5000, "the port");
  set.String("apiURL", &api_url, "", "the API URL");
  set.Bool("encrypt", &encrypt, true, "encrypt");
  set.Bool("v", &verbose, false, "verbose");
  std::vector<std::string> args;
  while (!in.empty()) args.emplace_back(in.Field());
  auto rest = set.Parse(args);
  if (rest) {
    // What is left is always a tail of the arguments.
    FUZZ_CHECK(rest->size() <= args.size());
    FUZZ_CHECK(std::equal(rest->begin(), rest->end(), args.end() - static_cast<ptrdiff_t>(rest->size())));
  }
  for (const std::string& arg : args) (void)quork::flags::Quote(arg);
  (void)set.Usage();
}

void Url(FuzzInput& in) {
  auto url = quork::ParseURL(in.Rest());
  if (!url) return;
  (void)url->String();
  (void)url->EscapedPath();
  const std::string redacted = url->Redacted();
  if (url->password && !url->password->empty()) FUZZ_CHECK(redacted.find("xxxxx") != std::string::npos);
}

void Rfc3339(FuzzInput& in) {
  auto time = quork::Time::ParseRFC3339(in.Rest());
  if (!time) return;
  const std::string text = time->RFC3339Nano();
  auto again = quork::Time::ParseRFC3339(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *time);
  FUZZ_CHECK(again->offset() == time->offset());
  (void)time->RFC3339();
  (void)time->UTC().Format("%Y-%m-%d %H:%M:%S");
  (void)time->UnixNanos();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  switch (in.Pick(3)) {
    case 0: Flags(in); break;
    case 1: Url(in); break;
    default: Rfc3339(in); break;
  }
  return 0;
}

}  // namespace quork::fuzz::parsers_target
