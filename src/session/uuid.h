// Version-1 (time-based) UUIDs (src/session/posix, src/session/windows).
#pragma once

#include <string>

namespace quork::session {

// A new version-1 UUID in its lower-case text form (36 characters).
std::string NewTimeUUID();

}  // namespace quork::session
