#include "frame/system.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace quork::sys {

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string ExecutablePath() {
  std::string p;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != 0) p.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  return p;
}

std::vector<std::string> CommandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// SO_REUSEADDR only: SO_REUSEPORT would let a second service bind the same
// port and share its requests.
void SetListenSocketOptions(std::intptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace quork::sys
