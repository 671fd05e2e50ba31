// Stack capture and resolution on Linux: glibc's backtrace() and the debug
// information read by backward-cpp (libdw).
#include <execinfo.h>

#include <mutex>
#include <unordered_map>

#include <backward.hpp>

#include "frame/stack.h"

namespace quork {
namespace internal {

__attribute__((noinline)) std::vector<void*> CaptureStack(int max_frames) {
  std::vector<void*> frames(static_cast<size_t>(max_frames) + 1);
  int depth = backtrace(frames.data(), max_frames + 1);
  if (depth <= 1) return {};
  frames.resize(static_cast<size_t>(depth));
  frames.erase(frames.begin());  // this function's own frame
  return frames;
}

bool FramesHaveSourceLines() { return true; }

}  // namespace internal

namespace {

// The compiler's " [clone .cold]"-style suffixes name parts of one function.
std::string WithoutCloneSuffix(std::string name) {
  size_t clone = name.find(" [clone ");
  if (clone != std::string::npos) name.resize(clone);
  return name;
}

// The frames of one return address: the innermost location first, then the
// call sites of the inlined functions around it.
std::vector<StackFrame> ResolveOne(backward::TraceResolver& resolver, uintptr_t pc, size_t index) {
  // A return address points after the call; the call is one byte earlier.
  backward::ResolvedTrace t = resolver.resolve(
      backward::ResolvedTrace(backward::Trace(reinterpret_cast<void*>(pc > 0 ? pc - 1 : pc), index)));
  std::string outer = WithoutCloneSuffix(!t.object_function.empty() ? t.object_function : t.source.function);
  // The innermost location belongs to the innermost inlined function; each
  // inlined call site belongs to the function around it.
  std::vector<StackFrame> frames;
  std::string function = t.inliners.empty() ? outer : t.inliners.back().function;
  frames.push_back(StackFrame{t.source.filename, t.source.line, pc, function});
  for (size_t k = t.inliners.size(); k > 0; --k) {
    const auto& site = t.inliners[k - 1];
    std::string caller = k == 1 ? outer : t.inliners[k - 2].function;
    frames.push_back(StackFrame{site.filename, site.line, pc, caller});
  }
  return frames;
}

}  // namespace

std::vector<StackFrame> ResolveFrames(const std::vector<void*>& return_addresses) {
  // The resolver reads the debug information of every loaded object once and
  // is not thread-safe, so one instance serves all callers in turn. Looking
  // up an address that no debug information covers walks every compilation
  // unit, so each address is resolved once and remembered.
  static std::mutex mutex;
  static backward::TraceResolver* resolver = new backward::TraceResolver();
  static auto* cache = new std::unordered_map<uintptr_t, std::vector<StackFrame>>();
  constexpr size_t kCacheLimit = 8192;
  std::lock_guard lock(mutex);
  std::vector<StackFrame> frames;
  for (size_t i = 0; i < return_addresses.size(); ++i) {
    auto pc = reinterpret_cast<uintptr_t>(return_addresses[i]);
    auto hit = cache->find(pc);
    if (hit == cache->end()) {
      if (cache->size() >= kCacheLimit) cache->clear();
      hit = cache->emplace(pc, ResolveOne(*resolver, pc, i)).first;
    }
    frames.insert(frames.end(), hit->second.begin(), hit->second.end());
  }
  return frames;
}

}  // namespace quork
