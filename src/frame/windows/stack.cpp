// Stack capture and resolution on Windows: the system's stack walker and its
// symbol handler (dbghelp). A frame shows its address always, and its
// function where the symbol handler reads one from the program's symbol
// table; the build carries no debug information
// (cmake/WindowsDependencies.cmake), so no file and line.
#include <windows.h>
#include <dbghelp.h>

#include <mutex>
#include <unordered_map>

#include "frame/stack.h"
#include "frame/windows/win.h"

namespace quork {
namespace internal {

__attribute__((noinline)) std::vector<void*> CaptureStack(int max_frames) {
  std::vector<void*> frames(static_cast<size_t>(max_frames));
  USHORT depth = RtlCaptureStackBackTrace(1, static_cast<DWORD>(max_frames), frames.data(), nullptr);
  frames.resize(depth);
  return frames;
}

bool FramesHaveSourceLines() { return false; }

}  // namespace internal

namespace {

StackFrame ResolveOne(HANDLE process, uintptr_t pc) {
  StackFrame frame;
  frame.pc = pc;
  // A return address points after the call; the call is one byte earlier.
  DWORD64 address = pc > 0 ? pc - 1 : pc;
  alignas(SYMBOL_INFOW) char buffer[sizeof(SYMBOL_INFOW) + 512 * sizeof(wchar_t)] = {};
  auto* symbol = reinterpret_cast<SYMBOL_INFOW*>(buffer);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFOW);
  symbol->MaxNameLen = 512;
  DWORD64 displacement = 0;
  if (SymFromAddrW(process, address, &displacement, symbol)) {
    frame.function = win::Utf8(std::wstring_view(symbol->Name, symbol->NameLen));
  }
  IMAGEHLP_LINEW64 line{};
  line.SizeOfStruct = sizeof line;
  DWORD line_displacement = 0;
  if (SymGetLineFromAddrW64(process, address, &line_displacement, &line)) {
    frame.file = win::Utf8(line.FileName);
    frame.line = line.LineNumber;
  }
  return frame;
}

}  // namespace

std::vector<StackFrame> ResolveFrames(const std::vector<void*>& return_addresses) {
  // The symbol handler is not thread-safe: one lock for all callers. Each
  // address is resolved once and remembered.
  static std::mutex mutex;
  static auto* cache = new std::unordered_map<uintptr_t, StackFrame>();
  static HANDLE process = [] {
    HANDLE self = GetCurrentProcess();
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    SymInitializeW(self, nullptr, TRUE);
    return self;
  }();
  constexpr size_t kCacheLimit = 8192;
  std::lock_guard lock(mutex);
  std::vector<StackFrame> frames;
  for (void* address : return_addresses) {
    auto pc = reinterpret_cast<uintptr_t>(address);
    auto hit = cache->find(pc);
    if (hit == cache->end()) {
      if (cache->size() >= kCacheLimit) cache->clear();
      hit = cache->emplace(pc, ResolveOne(process, pc)).first;
    }
    frames.push_back(hit->second);
  }
  return frames;
}

}  // namespace quork
