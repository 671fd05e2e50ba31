// The few facts and calls of the operating system that the frame needs
// (src/frame/posix, src/frame/windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quork::sys {

// The machine's name; empty when the system does not tell.
std::string HostName();
// The program as it was started (its first argument); empty when unknown.
std::string ExecutablePath();
// The cores this thread may run on (its affinity: fewer than the machine's
// when the process is pinned, as taskset does); at least 1.
unsigned UsableCores();
// The program's arguments as UTF-8 (on Windows read from the wide command
// line, as main's arguments are in the legacy code page).
std::vector<std::string> CommandLine(int argc, char** argv);

// The simple lower-case mapping of one code point (the character itself when
// it has none), from the Unicode tables the system carries.
char32_t LowerCase(char32_t c);

// Options of the listening socket of the HTTP server: the address may be
// reused after a restart, but no second process may bind the same port.
void SetListenSocketOptions(std::intptr_t socket);
// Whether a listening socket could be bound to host:port (an IPv4 address)
// now: a socket with the listening options is bound and closed again. When
// not, SocketErrorText() tells why.
bool CanBind(const std::string& host, int port);

// Lets the listening `socket` hold as many connections not yet accepted as
// the system allows (the HTTP library listens with a queue of five, which a
// burst of connections overflows: those are then retried by the peer's
// system only after a second or more).
void RaiseListenBacklog(std::intptr_t socket);

// The error of this thread's last failed socket call as the system words it
// ("address already in use", the same words on Windows for the common
// cases); empty after ClearSocketError when no call failed since.
void ClearSocketError();
std::string SocketErrorText();

// The calls of the HTTP server's connection loop on an accepted socket (the
// HTTP library's socket handle as an integer); interrupted calls are resumed.
// Waits until `socket` can be read (or written); false on time-out or failure.
bool WaitSocket(std::intptr_t socket, bool for_writing, int timeout_ms);
// Waits until one of `sockets` can be read (or has ended or failed: a read
// then tells which), at most `timeout_ms`; `ready[i]` tells which. False when
// the wait itself failed.
bool WaitSockets(const std::vector<std::intptr_t>& sockets, std::vector<bool>& ready, int timeout_ms);

// A wake-up for a thread in WaitSockets: `socket` is waited on with the
// others and becomes readable when another thread calls SignalWakeup; the
// waiter then calls DrainWakeup. (A pipe on Linux, a loopback datagram socket
// sending to itself on Windows.)
struct Wakeup {
  std::intptr_t socket = -1;  // the end that is waited on
  std::intptr_t signal = -1;  // the end that is written
};
// Opens one; false when the system refuses.
bool OpenWakeup(Wakeup& wakeup);
void SignalWakeup(const Wakeup& wakeup);
void DrainWakeup(const Wakeup& wakeup);
void CloseWakeup(Wakeup& wakeup);

// Bytes received: 0 when the peer has ended, -1 on failure.
std::ptrdiff_t ReceiveSome(std::intptr_t socket, char* data, std::size_t size);
// Bytes sent (no signal when the peer has gone), -1 on failure.
std::ptrdiff_t SendSome(std::intptr_t socket, const char* data, std::size_t size);
// Ends the sending direction only (the peer reads the end), or both.
void ShutdownSocket(std::intptr_t socket, bool sending_only);
void CloseSocket(std::intptr_t socket);
// The numeric address and port of the peer, or of our own end; empty and 0
// when the system does not tell.
void SocketAddress(std::intptr_t socket, bool peer, std::string& ip, int& port);

// The IANA name of the machine's local time zone ("Europe/Berlin"); empty
// when the system does not say (Linux: the TZ variable, else the zone file
// /etc/localtime links to, else /etc/timezone; Windows: TZ when it is UTC or
// GMT, else the IANA zone of the system zone's key name, from a table of the
// standard Windows zones).
std::string LocalZoneName();

// Writes all of `text` to the process's standard output (descriptor 1),
// resuming interrupted and partial writes; stops silently when the output is
// closed or fails. One call per text keeps lines of concurrent callers whole.
void WriteStandardOutput(std::string_view text);

}  // namespace quork::sys
