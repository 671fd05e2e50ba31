#include "frame/recovery.h"

#include <execinfo.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include <backward.hpp>
#include <fmt/format.h>

#include "frame/log.h"
#include "frame/throw_trace.h"

namespace quork::http {
namespace {

constexpr int kMaxFrames = 64;

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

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

// The compiler's " [clone .cold]"-style suffixes name parts of one function.
std::string WithoutCloneSuffix(std::string name) {
  size_t clone = name.find(" [clone ");
  if (clone != std::string::npos) name.resize(clone);
  return name;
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

std::string ShortFunctionName(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.find('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  std::string out;
  constexpr std::string_view kMiddleDot = "\u00b7";
  for (size_t i = 0; i < name.size();) {
    if (name.substr(i, kMiddleDot.size()) == kMiddleDot) {
      out.push_back('.');
      i += kMiddleDot.size();
    } else {
      out.push_back(name[i++]);
    }
  }
  return out;
}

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

std::string FormatStackListing(const std::vector<StackFrame>& frames) {
  std::string out;
  std::string cached_file;
  std::vector<std::string> cached_lines;
  bool cached_ok = false;
  for (const StackFrame& f : frames) {
    out += fmt::format("{}:{} (0x{:x})\n", f.file.empty() ? "???" : f.file, f.line, f.pc);
    std::string source = "???";
    if (!f.file.empty() && !f.function.empty() && f.line > 0) {
      if (f.file != cached_file) {
        cached_file = f.file;
        cached_lines.clear();
        std::ifstream in(f.file);
        cached_ok = static_cast<bool>(in);
        for (std::string line; std::getline(in, line);) cached_lines.push_back(std::move(line));
      }
      if (cached_ok && f.line <= cached_lines.size()) source = Trim(cached_lines[f.line - 1]);
    }
    out += fmt::format("\t{}: {}\n", f.function.empty() ? "???" : ShortFunctionName(f.function), source);
  }
  return out;
}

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
        void* here[kMaxFrames];
        int depth = backtrace(here, kMaxFrames);
        frames = ResolveFrames(std::vector<void*>(here, here + depth));
      }
      log::Errorf(&c.values(), "[Recovery] panic recovered:\n{}\n{}\n", Describe(ep), FormatStackListing(frames));
      c.response().headers.clear();
      c.AbortWithStatus(500);
    }
  };
}

}  // namespace quork::http
