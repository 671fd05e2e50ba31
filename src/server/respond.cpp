/*
 * Turns a handler's error into one log line, a status and perhaps a JSON body, then aborts the
 * chain. `AuthError` adds one test in front and leaves the rest to `Error`.
 */
#include "server/respond.h"

#include "frame/log.h"

namespace quork::respond {

void Error(http::Ctx& c, const quork::Error& err) {
  const Context* ctx = &c.values();
  // The kinds are tested before the code, so a record with code 3000 and the text "backend
  // timeout" gives 504, not 400.
  if (err.Is(ErrorKind::kNoConnection)) {
    log::Warning(ctx, "cannot do call: no connection");
    c.AbortWithStatus(504);
    return;
  }
  if (err.Is(ErrorKind::kForbidden)) {
    log::Warning(ctx, "cannot do call: forbidden");
    c.AbortWithStatus(403);
    return;
  }
  if (err.Is(ErrorKind::kAuthenticationFailed)) {
    log::Warning(ctx, "cannot do call: passphrase is wrong");
    // `JSON` only fills the answer, so `Abort` must follow; `AbortWithStatus` does both and
    // empties the body.
    c.JSON(401, err.RootJson());
    c.Abort();
    return;
  }
  switch (err.Code()) {
    case 3000:
      log::Warning(ctx, "cannot do call: key backup missing");
      c.JSON(400, err.RootJson());
      c.Abort();
      return;
    case 3001:
      log::Warningf(ctx, "cannot do call: {}", err);
      c.JSON(404, err.RootJson());
      c.Abort();
      return;
    case 2003:
      log::Warningf(ctx, "cannot do call: {}", err);
      c.JSON(500, err.RootJson());
      c.Abort();
      return;
    default:
      log::Errorf(ctx, "cannot do call: {}", err);
      c.AbortWithStatus(500);
      return;
  }
}

// A not-found root gives 401 even when its code has a row in `Error`.
void AuthError(http::Ctx& c, const quork::Error& err) {
  if (err.Is(ErrorKind::kNotFound)) {
    log::Warningf(&c.values(), "no cached token found: {}", err);
    c.AbortWithStatus(401);
    return;
  }
  Error(c, err);
}

void BindFailed(http::Ctx& c, const quork::Error& err, BindAnswer answer, log::Level level) {
  // `current()` is evaluated here, so the logged source is this line for every caller.
  log::Write(level, &c.values(), fmt::format("Cannot bind request: {}", err), std::source_location::current());
  if (answer == BindAnswer::kDescribed) {
    c.JSON(400, nlohmann::json{{"error", err.text()}});
    c.Abort();
  } else {
    c.AbortWithStatus(400);
  }
}

}  // namespace quork::respond
