// Capturing the calling thread's stack, the one piece of the stack listings
// that differs between the systems (src/frame/posix, src/frame/windows).
#pragma once

#include <vector>

namespace quork::internal {

// The return addresses of the calling thread's stack, innermost first,
// starting with the caller of CaptureStack; at most `max_frames`.
std::vector<void*> CaptureStack(int max_frames);

}  // namespace quork::internal
