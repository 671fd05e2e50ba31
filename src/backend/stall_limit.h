// How long a backend answer may send nothing before its call fails as timed
// out: 30 s unless the build says otherwise (STEWARD_STALL_SECONDS, or a test
// program's own build settings). Start-up sets it once, before any call; every
// transport reads it when a call starts.
#pragma once

#include <chrono>

namespace quork::backend {

void SetStallLimit(std::chrono::seconds limit);

}  // namespace quork::backend
