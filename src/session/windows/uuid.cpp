#include "session/uuid.h"

#include <windows.h>
#include <rpc.h>

#include <fmt/format.h>

namespace quork::session {

// UuidCreateSequential makes version-1 UUIDs; its fields are in the
// machine's byte order, printed as numbers like the text form wants.
std::string NewTimeUUID() {
  UUID u{};
  UuidCreateSequential(&u);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", u.Data1, u.Data2, u.Data3,
                     u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4], u.Data4[5], u.Data4[6], u.Data4[7]);
}

}  // namespace quork::session
