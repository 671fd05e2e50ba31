// Commands of the UI channel itself: registering and sending any request.
#include <iostream>
#include <iterator>

#include "admin/commands.h"
#include "frame/json_parse.h"

namespace quork::admin {
namespace {

// RegisterNow refuses a plain service before any request, so with --plain the failure is reported
// as a usage error rather than as a failed registration.
int RunRegister(CommandContext& ctx) {
  if (auto ok = ctx.RegisterNow(); !ok) {
    return ctx.Fail(ctx.options().plain ? kExitUsage : kExitFailure, ok.error().text());
  }
  if (ctx.format() == OutputFormat::kJson) {
    ctx.PrintJson(R"({"registered":true})");
  } else {
    ctx.PrintText("Registered a fresh UI key.\n");
  }
  return kExitOk;
}

// Reads args[0] and args[1] unchecked, relying on the minimum of two arguments declared in the
// command table below.
int RunRaw(CommandContext& ctx) {
  const auto& args = ctx.args();
  std::string method = args[0];
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string& path = args[1];
  if (!path.starts_with('/')) return ctx.Fail(kExitUsage, fmt::format("PATH must begin with /, got \"{}\"", path));
  std::string body;
  if (args.size() == 3) {
    // A lone "-" reads standard input to its end. The text is parsed just to check it before
    // anything is sent; the request carries it as given, not reformatted.
    body = args[2] == "-" ? std::string(std::istreambuf_iterator<char>(std::cin), {}) : args[2];
    if (ParseJsonOrDiscarded(body).is_discarded()) {
      return ctx.Fail(kExitUsage, "the request body is not valid JSON");
    }
  }
  ctx.set_format(OutputFormat::kJson);  // raw shows what the route answers, for any route
  return ctx.Call(method, path, body);
}

}  // namespace

// The two numbers before each handler are min_args and max_args: register takes no arguments, raw
// takes two or three. The order of the initialisers must follow the fields of Command.
std::vector<Command> ChannelCommands() {
  return {
      {"register", "", "register a fresh UI key with the service (replaces any UI's registration)",
       "Makes a new UI key pair and registers it at POST /session/register. The service accepts one UI key\n"
       "at a time, so this disconnects the management UI until it registers again. Prints {\"registered\":true}.",
       0, 0, RunRegister},
      {"raw", "METHOD PATH [JSON|-]", "send one request and print the answer's JSON",
       "Sends METHOD PATH with the JSON body given (\"-\" reads it from standard input; none: no body),\n"
       "signed and encrypted, and prints the decrypted answer. Example:\n"
       "  quork-admin raw POST /config '{\"language\":\"en\"}'\n"
       "  quork-admin raw GET /config",
       2, 3, RunRaw},
  };
}

}  // namespace quork::admin
