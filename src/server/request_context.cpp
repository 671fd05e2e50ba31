/*
 * Builds two middleware steps that write fixed keys into the request's context and return, leaving
 * the chain to go on.
 */
#include "server/request_context.h"

#include <array>
#include <string_view>
#include <utility>

namespace quork::http {

HandlerFunc TransferContext(const Context& parent) {
  return [parent](Ctx& c) {
    constexpr std::array<std::string_view, 4> kKeys = {"host", "build_date", "build_version", "client_id"};
    for (std::string_view key : kKeys) {
      if (const std::string* v = parent.Find(key)) {
        c.values().Set(key, *v);
      } else {
        // Erased, not skipped, so that a value set by an earlier step does not survive.
        c.values().Erase(key);
      }
    }
  };
}

HandlerFunc Populate(std::shared_ptr<const RandomIdSource> ids) {
  return [ids = std::move(ids)](Ctx& c) {
    Request& r = c.request();
    // Asked anew for each request; a null source gives an empty id.
    c.values().Set("user_id", ids ? ids->GetRandomID() : std::string());
    c.values().Set("uri", r.target);
    c.values().Set("method", r.method);
    c.values().Set("user_agent", r.Header("User-Agent"));
    c.values().Set("path", r.path);
  };
}

}  // namespace quork::http
