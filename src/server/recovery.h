// The program's recovery middleware: the outermost program step of every
// route. An exception that escapes a later step (a handler fault) is caught,
// logged at error level as
//   "[Recovery] panic recovered:\n<what>\n<stack listing>\n"
// and answered 500 with no body; the server goes on serving.
//
// The stack listing starts at the frame that threw and goes outwards; each
// frame gives two lines:
//   <source file path>:<line> (0x<program counter>)
//   \t<function>: <source line, trimmed>
// with "???" for what cannot be determined.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/router.h"

namespace quork::http {

HandlerFunc Recovery();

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

}  // namespace quork::http
