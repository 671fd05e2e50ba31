/*
 * Converts between UTF-8 and the UTF-16 of the wide Windows API, and builds error texts and file
 * paths on top of that. Wide and Utf8 each ask the system for the length first, then convert into
 * a string of that size. ErrorText and Env hand back their text through Utf8, and LongPath offers
 * FilePath outside the win namespace.
 */
#include "frame/windows/win.h"

#include <cstdlib>

#include <fmt/format.h>

#include "frame/path.h"

namespace quork::win {

std::wstring Wide(std::string_view utf8) {
  // The system call fails on a length of 0, so empty text returns here.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Without a US English text, language 0 lets the system search for one in another language.
  if (n == 0) {
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  if (n == 0 || buffer == nullptr) return fmt::format("system error {}", code);
  std::wstring text(buffer, n);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return Utf8(text);
}

Error PathError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return Error(fmt::format("{} {}: {}", op, Utf8(path.wstring()), ErrorText(code)));
}

std::wstring FilePath(const std::filesystem::path& path) {
  std::wstring w = path.lexically_normal().wstring();
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  // This test comes before the share test because a prefixed path also starts with two
  // backslashes.
  if (w.starts_with(L"\\\\?\\") || !path.is_absolute()) return w;
  // \\server\share\a drops its two leading backslashes and becomes \\?\UNC\server\share\a.
  if (w.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + w.substr(2);
  return L"\\\\?\\" + w;
}

std::string Env(std::string_view name) {
  const wchar_t* v = _wgetenv(Wide(name).c_str());
  return v == nullptr ? std::string() : Utf8(v);
}

}  // namespace quork::win

namespace quork {

std::filesystem::path LongPath(const std::filesystem::path& path) { return std::filesystem::path(win::FilePath(path)); }

}  // namespace quork
