// The two middleware steps that fill a request's context before the
// channel's checks and the handler run. Neither ever refuses a request.
#pragma once

#include <memory>
#include <string>

#include "frame/context.h"
#include "server/router.h"

namespace quork::http {

// The source of the anonymous user id put into every request as `user_id`:
// the authentication service, which makes a new id at login and clears it at
// logout. Implementations replace the id as a whole, so a reader sees either
// the old or the new one. Thread-safe.
class RandomIdSource {
 public:
  virtual ~RandomIdSource() = default;
  virtual std::string GetRandomID() const = 0;
};

// A source whose id is always the empty text (nobody ever logged in).
class EmptyIdSource final : public RandomIdSource {
 public:
  std::string GetRandomID() const override { return ""; }
};

// Copies `host`, `build_date`, `build_version` and `client_id`, in this order,
// from `parent` into the request context; a key missing from `parent` is left
// without a value. `parent` is copied: later changes do not reach requests.
HandlerFunc TransferContext(const Context& parent);

// Sets `user_id` (the source's id), `uri` (the target as received), `method`,
// `user_agent` (the User-Agent header) and `path` (decoded, without query).
// `ids` must stay alive while the route serves.
HandlerFunc Populate(std::shared_ptr<const RandomIdSource> ids);

}  // namespace quork::http
