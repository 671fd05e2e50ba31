/*
 * Hands an address to the Windows shell, which opens it with the program registered for it, and
 * turns a refusal into an error Status.
 */
#include "admin/browser.h"

#include <windows.h>
#include <shellapi.h>

#include "frame/windows/win.h"

namespace quork::admin {

Status OpenBrowser(const std::string& address) {
  const std::wstring wide = win::Wide(address);
  const auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns no real handle: a value above 32 means success, and lower ones are error
  // codes.
  if (rc <= 32) return Errorf("cannot open the browser (shell error {})", static_cast<long long>(rc));
  return {};
}

}  // namespace quork::admin
