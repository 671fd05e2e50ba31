// Where an exception was thrown. While a ThrowCapture is alive on a thread,
// every exception thrown on that thread records the return addresses of its
// stack at the throw, so that a handler that catches it after the stack has
// unwound can still list where the fault arose. Outside a capture a throw
// costs nothing extra.
#pragma once

#include <vector>

namespace quork::internal {

class ThrowCapture {
 public:
  ThrowCapture();
  ~ThrowCapture();
  ThrowCapture(const ThrowCapture&) = delete;
  ThrowCapture& operator=(const ThrowCapture&) = delete;
};

// The return addresses (innermost first, the throw machinery included) of the
// last throw of `object` (the thrown object, as held by the exception) on this
// thread; empty when that throw was not captured here.
std::vector<void*> ThrowFramesFor(const void* object);

}  // namespace quork::internal
