// Stack listings: capturing the calling thread's stack and resolving its
// frames differ between the systems (src/frame/posix, src/frame/windows); the
// listing itself is shared (stack.cpp). Each frame gives two lines:
//   <source file path>:<line> (0x<program counter>)
//   \t<function>: <source line, trimmed>
// with "???" for what cannot be determined.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quork {

// One frame of a stack listing.
struct StackFrame {
  std::string file;      // source file path, "" when unknown
  unsigned line = 0;     // 0 when unknown
  uintptr_t pc = 0;
  std::string function;  // "" when unknown
};

// The frames of `return_addresses` (innermost first), inlined calls expanded
// into frames of their own. Thread-safe.
std::vector<StackFrame> ResolveFrames(const std::vector<void*>& return_addresses);

// The two-line-per-frame listing; source lines are read from the files that
// exist on this machine, each file once while consecutive frames use it.
std::string FormatStackListing(const std::vector<StackFrame>& frames);

// Shortens a function name: drops everything up to the last '/', then
// everything up to and including the first '.', and writes a middle dot as
// '.'.
std::string ShortFunctionName(std::string_view name);

namespace internal {

// The return addresses of the calling thread's stack, innermost first,
// starting with the caller of CaptureStack; at most `max_frames`.
std::vector<void*> CaptureStack(int max_frames);

// Whether the resolved frames name source files and lines: on Linux from the
// program's debug information; the Windows build carries none (the system's
// symbol handler reads no DWARF), so its frames have addresses, and names
// only where the system's symbol handler reads them from the symbol table.
bool FramesHaveSourceLines();

}  // namespace internal
}  // namespace quork
