// Opens an address in the person's default browser: xdg-open on Linux, the
// shell's "open" verb on Windows. Does not wait for the browser.
#pragma once

#include <string>

#include "frame/error.h"

namespace quork::admin {

Status OpenBrowser(const std::string& address);

}  // namespace quork::admin
