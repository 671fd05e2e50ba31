// Settings fixed when the program is built (CMake cache variables). The client
// secret and the DSN are never printed or logged.
#pragma once

#include <string_view>

namespace quork::build {

std::string_view ProductionApiHost();
std::string_view ClientSecret();
std::string_view SentryDsn();
std::string_view Version();  // 40 hexadecimal digits
std::string_view Date();     // YYYY-MM-DD_hh:mm:ssAM or PM
int StallSeconds();          // how long a backend answer may send nothing

}  // namespace quork::build
