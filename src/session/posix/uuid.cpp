/*
 * Makes time-based UUIDs as lower-case text through libuuid.
 */
#include "session/uuid.h"

#include <uuid/uuid.h>

namespace quork::session {

std::string NewTimeUUID() {
  uuid_t uuid;
  uuid_generate_time(uuid);
  // Holds 36 characters plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

}  // namespace quork::session
