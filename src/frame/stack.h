// Capturing the calling thread's stack, the one piece of the stack listings
// that differs between the systems (src/frame/posix, src/frame/windows).
#pragma once

#include <vector>

namespace quork::internal {

// The return addresses of the calling thread's stack, innermost first,
// starting with the caller of CaptureStack; at most `max_frames`.
std::vector<void*> CaptureStack(int max_frames);

// Whether the resolved frames name source files and lines: on Linux from the
// program's debug information; the Windows build carries none (the system's
// symbol handler reads no DWARF), so its frames have addresses, and names
// only where the system's symbol handler reads them from the symbol table.
bool FramesHaveSourceLines();

}  // namespace quork::internal
