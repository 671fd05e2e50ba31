// The few facts and calls of the operating system that the frame needs
// (src/frame/posix, src/frame/windows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quork::sys {

// The machine's name; empty when the system does not tell.
std::string HostName();
// The program as it was started (its first argument); empty when unknown.
std::string ExecutablePath();
// The program's arguments as UTF-8 (on Windows read from the wide command
// line, as main's arguments are in the legacy code page).
std::vector<std::string> CommandLine(int argc, char** argv);

// Options of the listening socket of the HTTP server: the address may be
// reused after a restart, but no second process may bind the same port.
void SetListenSocketOptions(std::intptr_t socket);

}  // namespace quork::sys
