// The management console: console. Serves the administration as a web page
// on 127.0.0.1 and reaches the service as every other command does (signed,
// sealed, on quork-admin's registration); no key, token or stored secret
// reaches the browser.
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include "admin/browser.h"
#include "admin/commands.h"
#include "admin/console/api.h"
#include "admin/console/server.h"
#include "admin/terminal.h"
#include "channel/security_service.h"

namespace quork::admin {
namespace {

constexpr std::string_view kListen = "--listen";
constexpr std::string_view kNoOpen = "--no-open";
constexpr std::string_view kConsoleUsage = "[--listen PORT] [--no-open]";

std::atomic<bool> g_stop{false};

void OnConsoleInterrupt() { g_stop = true; }

// Builds link, api and server in this order, so each is destroyed before the one it was made from.
// Between the start of the serving thread and its join nothing may return: destroying a joinable
// std::thread calls std::terminate.
int RunConsole(CommandContext& ctx) {
  const std::vector<std::string>& args = ctx.args();
  // 0 means that no port was given and goes to Listen as it is, for a free port; the range check
  // below refuses a typed 0.
  int listen = 0;
  bool open = true;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kNoOpen) {
      open = false;
    } else if (args[i] == kListen && i + 1 < args.size()) {
      const std::string& v = args[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), listen);
      // The whole text must be a number: "80x" stops at the x, so p falls short of the end;
      // "99999999999" overflows int and sets ec; "70000" parses but is out of range.
      if (ec != std::errc() || p != v.data() + v.size() || listen < 1 || listen > 65535) {
        return ctx.Fail(kExitUsage, fmt::format("\"{}\" is no port", v));
      }
    } else {
      return ctx.Fail(kExitUsage, fmt::format("usage: quork-admin console {}", kConsoleUsage));
    }
  }
  uiclient::Options service;
  service.port = ctx.options().port;
  service.plain = ctx.options().plain;
  service.credential_user = channel::CredentialUserFor(ctx.options().data_folder);
  console::ServiceLink link(service);
  console::Api api(link);
  console::Server server(api);
  if (auto ok = server.Listen(listen); !ok) return ctx.Fail(kExitFailure, ok.error().text());

  const std::string address = server.LaunchAddress();
  // The address goes alone to standard output and is flushed at once, so a program reading it
  // through a pipe gets it while the command still runs.
  ctx.out() << address << std::endl;
  ctx.err() << fmt::format("quork-admin: the console serves on http://127.0.0.1:{}/ for the service on port {}; "
                           "Ctrl-C stops it\n",
                           server.port(), service.port);
  // Cleared before the handler is installed: the other way round, a Ctrl-C in between would be
  // wiped out and the wait below would go on.
  g_stop = false;
  InterruptHandler interrupts(OnConsoleInterrupt);
  std::thread serving([&] { server.Run(); });
  if (open) {
    if (auto opened = OpenBrowser(address); !opened) {
      ctx.err() << "quork-admin: " << opened.error().text() << "; open the address above in a browser\n";
    }
  }
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ctx.err() << "quork-admin: stopping the console\n";
  api.Shutdown();
  server.Stop();
  // Run uses server, a local of this function, so it must have returned before the function does.
  // Stop comes first because join waits for Run to end.
  serving.join();
  return kExitOk;
}

}  // namespace

std::vector<Command> ConsoleCommands() {
  return {
      {"console", std::string(kConsoleUsage), "serve the management console as a web page on this machine",
       "Serves the administration (log in, teams, members, invitations, audit log, exports, settings) as a\n"
       "web page on 127.0.0.1 (a free port, or PORT with --listen), prints its launch address\n"
       "(http://127.0.0.1:PORT/launch?token=...) on a line of its own and opens it in the default browser\n"
       "(not with --no-open). The address works once: it hands the browser a session cookie. The page\n"
       "reaches the service as quork-admin does (--port names the service's port); no key or secret\n"
       "reaches the browser. Ctrl-C stops it.",
       0, 3, RunConsole, {std::string(kListen), std::string(kNoOpen)}},
  };
}

}  // namespace quork::admin
