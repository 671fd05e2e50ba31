#include "frame/system.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <io.h>

#include <algorithm>
#include <climits>
#include <iterator>

#include "frame/windows/win.h"

namespace quork::sys {

std::string HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &size)) return "";
  return win::Utf8(std::wstring_view(buf, size));
}

unsigned UsableCores() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  unsigned n = 0;
  for (; process != 0; process &= process - 1) ++n;
  return n;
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

// Windows keeps the queue length of the first listen(); a second call changes
// nothing but does no harm either.
void RaiseListenBacklog(std::intptr_t socket) { ::listen(static_cast<SOCKET>(socket), SOMAXCONN); }

bool CanBind(const std::string& host, int port) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  SetListenSocketOptions(static_cast<std::intptr_t>(s));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  bool ok = ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
  if (!ok) ::WSASetLastError(WSAEINVAL);
  ok = ok && ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int err = ::WSAGetLastError();
  ::closesocket(s);
  ::WSASetLastError(ok ? 0 : err);
  return ok;
}

void ClearSocketError() { ::WSASetLastError(0); }

std::string SocketErrorText() {
  switch (const int code = ::WSAGetLastError()) {
    case 0:
      return "";
    // The Linux words, so that messages read alike on both systems.
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEACCES:
      return "permission denied";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    default:
      return win::ErrorText(static_cast<DWORD>(code));
  }
}

bool WaitSocket(std::intptr_t socket, bool for_writing, int timeout_ms) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(for_writing ? POLLWRNORM : POLLRDNORM), 0};
  return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

bool WaitSockets(const std::vector<std::intptr_t>& sockets, std::vector<bool>& ready, int timeout_ms) {
  std::vector<WSAPOLLFD> polled(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    polled[i] = WSAPOLLFD{static_cast<SOCKET>(sockets[i]), POLLRDNORM, 0};
  }
  ready.assign(sockets.size(), false);
  const int n = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms);
  if (n == SOCKET_ERROR) return false;
  for (size_t i = 0; i < sockets.size(); ++i) ready[i] = polled[i].revents != 0;
  return true;
}

// WSAPoll takes sockets only: a datagram socket on the loopback address,
// connected to itself, stands in for a pipe.
bool OpenWakeup(Wakeup& wakeup) {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long nonblocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    ::closesocket(s);
    return false;
  }
  wakeup.socket = static_cast<std::intptr_t>(s);
  wakeup.signal = static_cast<std::intptr_t>(s);
  return true;
}

void SignalWakeup(const Wakeup& wakeup) {
  const char byte = 1;
  ::send(static_cast<SOCKET>(wakeup.signal), &byte, 1, 0);
}

void DrainWakeup(const Wakeup& wakeup) {
  char sink[256];
  while (::recv(static_cast<SOCKET>(wakeup.socket), sink, sizeof sink, 0) > 0) {
  }
}

void CloseWakeup(Wakeup& wakeup) {
  if (wakeup.socket != -1) ::closesocket(static_cast<SOCKET>(wakeup.socket));
  wakeup = Wakeup{};
}

std::ptrdiff_t ReceiveSome(std::intptr_t socket, char* data, std::size_t size) {
  const int n = ::recv(static_cast<SOCKET>(socket), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::ptrdiff_t SendSome(std::intptr_t socket, const char* data, std::size_t size) {
  const int n = ::send(static_cast<SOCKET>(socket), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void ShutdownSocket(std::intptr_t socket, bool sending_only) {
  ::shutdown(static_cast<SOCKET>(socket), sending_only ? SD_SEND : SD_BOTH);
}

void CloseSocket(std::intptr_t socket) { ::closesocket(static_cast<SOCKET>(socket)); }

void SocketAddress(std::intptr_t socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  const SOCKET s = static_cast<SOCKET>(socket);
  if ((peer ? ::getpeername(s, a, &len) : ::getsockname(s, a, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  ip = text;
}

// The C runtime's local time follows TZ when it is set, in its own rule form
// ("UTC0", "PST8PDT"), never an IANA name: then only a TZ of exactly UTC or
// GMT names its zone, as on Linux. Otherwise the system's zone, by its key
// name ("W. Europe Standard Time") through the table of zone_names.cpp.
std::string LocalZoneName() {
  if (std::string tz = win::Env("TZ"); !tz.empty()) return tz == "UTC" || tz == "GMT" ? tz : "";
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  if (GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return "";
  info.TimeZoneKeyName[std::size(info.TimeZoneKeyName) - 1] = L'\0';
  return win::IanaZoneOf(win::Utf8(info.TimeZoneKeyName));
}

// Through the C runtime's descriptor 1, as the rest of the program's
// standard output goes (its text mode writes a line feed as CR LF).
void WriteStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const unsigned int chunk = static_cast<unsigned int>(std::min<size_t>(text.size(), 1u << 30));
    int n = ::_write(1, text.data(), chunk);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace quork::sys
