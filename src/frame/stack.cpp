/*
 * Turns resolved stack frames into a text listing. FormatStackListing writes each frame's
 * location, then its name as shortened by ShortFunctionName beside the source line stripped by
 * Trim. It keeps the lines of one source file at a time, so frames that alternate between two
 * files read them again.
 */
#include "frame/stack.h"

#include <fstream>

#include <fmt/format.h>

#include "frame/path.h"

namespace quork {
namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// For example, a/b.c.d becomes c.d; a name with neither slash nor dot is not cut.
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
        std::ifstream in(Utf8Path(f.file));
        // A file that cannot be opened is remembered too, so the next frames in it do not try
        // again.
        cached_ok = static_cast<bool>(in);
        for (std::string line; std::getline(in, line);) cached_lines.push_back(std::move(line));
      }
      // Line numbers start at 1, and the file on disk may have fewer lines than the frame claims.
      if (cached_ok && f.line <= cached_lines.size()) source = Trim(cached_lines[f.line - 1]);
    }
    out += fmt::format("\t{}: {}\n", f.function.empty() ? "???" : ShortFunctionName(f.function), source);
  }
  return out;
}

}  // namespace quork
