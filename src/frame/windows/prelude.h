// Read first by every unit of the Windows build (the first precompiled
// header, cmake/WindowsDependencies.cmake): the system headers in the order
// the HTTP library needs (sockets before windows.h), then the system's macros
// that would rename names of ours wherever windows.h was read before them.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#undef ReportEvent
