#include "server/recovery.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include <fmt/format.h>

#include "frame/log.h"
#include "frame/path.h"
#include "frame/stack.h"
#include "frame/throw_trace.h"

namespace quork::http {
namespace {

constexpr int kMaxFrames = 64;

// The thrown object the exception holds; libstdc++'s exception_ptr is one
// pointer to it.
const void* ThrownObject(const std::exception_ptr& ep) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, &ep, sizeof object);
  return object;
}

std::string Describe(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown fault";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type->name();
  std::free(name);
  return "exception of type " + out;
}

// Drops the frames of the throw machinery: everything up to the runtime's
// throw entry point, when it is among the first frames.
std::vector<StackFrame> SkipThrowMachinery(std::vector<StackFrame> frames) {
  size_t limit = std::min<size_t>(frames.size(), 6);
  for (size_t i = limit; i > 0; --i) {
    if (frames[i - 1].function.find("__cxa_throw") != std::string::npos) {
      frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return frames;
}

}  // namespace

HandlerFunc Recovery() {
  return [](Ctx& c) {
    internal::ThrowCapture capture;
    try {
      c.Next();
    } catch (...) {
      std::exception_ptr ep = std::current_exception();
      std::vector<void*> at_throw = internal::ThrowFramesFor(ThrownObject(ep));
      std::vector<StackFrame> frames;
      if (!at_throw.empty()) {
        frames = SkipThrowMachinery(ResolveFrames(at_throw));
      } else {
        // Thrown where nothing recorded it (another thread, say): list from
        // here outwards instead.
        frames = ResolveFrames(internal::CaptureStack(kMaxFrames));
      }
      log::Errorf(&c.values(), "[Recovery] panic recovered:\n{}\n{}\n", Describe(ep), FormatStackListing(frames));
      c.response().headers.clear();
      c.AbortWithStatus(500);
    }
  };
}

}  // namespace quork::http
