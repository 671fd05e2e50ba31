// Interposes the C++ runtime's throw entry point. The program's definition
// wins over the runtime library's for every throw in the process (the
// library's own throws included); it records the stack when asked to and
// hands over to the next definition, the runtime's (or a sanitizer's, which
// then calls the runtime's).
//
// <cxxabi.h> is kept out of this file on purpose: its declaration of the
// entry point would clash with this definition.
#include "frame/throw_trace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <typeinfo>

namespace quork::internal {
namespace {

constexpr int kMaxThrowFrames = 64;

struct LastThrow {
  const void* object = nullptr;
  int depth = 0;
  void* frames[kMaxThrowFrames];
};

thread_local int t_capturing = 0;
thread_local LastThrow t_last;

}  // namespace

void RecordThrow(void* object);

ThrowCapture::ThrowCapture() { ++t_capturing; }
ThrowCapture::~ThrowCapture() { --t_capturing; }

std::vector<void*> ThrowFramesFor(const void* object) {
  if (object == nullptr || t_last.object != object) return {};
  return std::vector<void*>(t_last.frames, t_last.frames + t_last.depth);
}

void RecordThrow(void* object) {
  if (t_capturing <= 0) return;
  t_last.object = object;
  t_last.depth = backtrace(t_last.frames, kMaxThrowFrames);
}

}  // namespace quork::internal

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  quork::internal::RecordThrow(object);
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  next(object, type, destructor);
  __builtin_unreachable();
}
