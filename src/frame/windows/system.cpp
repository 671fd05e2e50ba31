#include "frame/system.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include "frame/windows/win.h"

namespace quork::sys {

std::string HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &size)) return "";
  return win::Utf8(std::wstring_view(buf, size));
}

std::string ExecutablePath() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return win::Utf8(path);
}

std::vector<std::string> CommandLine(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win::Utf8(wide[i]));
  LocalFree(wide);
  return args;
}

// On Windows SO_REUSEADDR would let another process take over the port;
// SO_EXCLUSIVEADDRUSE keeps it ours.
void SetListenSocketOptions(std::intptr_t socket) {
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

}  // namespace quork::sys
