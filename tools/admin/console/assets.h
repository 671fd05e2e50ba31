// The console's page files, built into quork-admin (the bytes are generated
// from tools/admin/console/web/ at build time).
#pragma once

#include <cstddef>
#include <string_view>

namespace quork::admin::console {

struct Asset {
  std::string_view path;          // "/app.js"; "/index.html" is also served as "/"
  std::string_view content_type;  // "text/javascript; charset=utf-8", ...
  std::string_view bytes;
};

// The file at `path`, or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace quork::admin::console
