// The console's own HTTP server on 127.0.0.1: the page's files and the JSON
// API under /api/, behind the rules that keep pages of other sites out:
//
// - GET /launch?token=T with the run's launch token (256 random bits, good
//   once) answers 303 to / with the session cookie (HttpOnly,
//   SameSite=Strict, Path=/); a wrong, missing or spent token 403.
// - Host must be 127.0.0.1:PORT or localhost:PORT, an Origin (when sent)
//   the console's own: else 403.
// - /api/ needs the cookie (else 401), X-Quork-Console: 1 (else 403), and a
//   body only as application/json (else 415).
// - No CORS header ever; every answer carries the CSP ('self' only, no
//   framing), nosniff and no-referrer; API answers no-store.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "frame/error.h"
#include "frame/secret.h"

namespace quork::admin::console {

class Api;

struct Reply {
  int status = 200;
  std::string body;  // JSON text (empty: none)
};

class Server {
 public:
  // `api` answers the /api/ requests that passed the checks; it must
  // outlive the server.
  explicit Server(Api& api);
  ~Server();

  // Listens on 127.0.0.1:`port` (0: a free port).
  Status Listen(int port);
  int port() const { return port_; }
  // http://127.0.0.1:PORT/launch?token=TOKEN
  std::string LaunchAddress() const;
  // Serves until Stop() (from another thread).
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Fresh random bytes as lower-case hex (2 * `bytes` digits).
Secret RandomHex(size_t bytes);
// Equal texts, compared in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace quork::admin::console
