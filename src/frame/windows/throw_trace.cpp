// Records the stack of a throw on Windows. The runtime is linked statically,
// so its throw entry point cannot be interposed at run time; the linker
// sends every call of it here instead (-Wl,--wrap=__cxa_throw, set by
// cmake/WindowsDependencies.cmake), and this hands over to the real one.
#include "frame/throw_trace.h"

#include <typeinfo>

#include "frame/stack.h"

namespace quork::internal {
namespace {

constexpr int kMaxFrames = 64;

struct LastThrow {
  const void* object = nullptr;
  std::vector<void*> frames;
};

thread_local int t_capturing = 0;
thread_local LastThrow t_last;

}  // namespace

ThrowCapture::ThrowCapture() { ++t_capturing; }
ThrowCapture::~ThrowCapture() { --t_capturing; }

std::vector<void*> ThrowFramesFor(const void* object) {
  if (object == nullptr || t_last.object != object) return {};
  return t_last.frames;
}

void RecordThrow(void* object) {
  if (t_capturing <= 0) return;
  t_last.object = object;
  t_last.frames = CaptureStack(kMaxFrames);
}

}  // namespace quork::internal

extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*));

extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  quork::internal::RecordThrow(object);
  __real___cxa_throw(object, type, destructor);
}
