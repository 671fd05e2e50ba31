/*
 * Reads a password or passphrase either from standard input or from the console with echo off.
 * ReadSecret is the way in: it picks the source, asks twice where wanted, and reports a failure
 * through the command context before it returns nullopt. Callers can take the flag that selects
 * standard input out of the arguments with TakeFlag first.
 */
#include "admin/secret_input.h"

#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iostream>

#include "admin/scrubbed.h"

#include "frame/windows/win.h"

namespace quork::admin {
namespace {

// Removes one line end, LF before CR, so "pw\r\n" and "pw\n" both give "pw". Blanks stay, as they
// may belong to the secret.
void DropLineEnd(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The longest line read without a reallocation (which would leave a copy).
constexpr size_t kLineReserve = 4096;

// One line of standard input.
std::optional<Secret> ReadStdinLine() {
  std::string line;
  line.reserve(kLineReserve);
  // Input that ends without a line break still counts; nullopt means that nothing at all was left
  // to read. An empty line gives an empty secret.
  if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
  DropLineEnd(line);
  return Secret(std::move(line));
}

// Asks on the console with echo off; nullopt without a console.
std::optional<Secret> Prompt(std::string_view question) {
  // CONIN$ names the console itself, so the question works even while standard input is
  // redirected.
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return std::nullopt;
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  DWORD saved = 0;
  const bool is_console = GetConsoleMode(in, &saved) != 0;
  // Line input makes a read wait for Enter, and processed input keeps Ctrl+C working while echo is
  // off.
  if (is_console) SetConsoleMode(in, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT);
  std::wstring wide_question = win::Wide(question);
  DWORD n = 0;
  if (out != INVALID_HANDLE_VALUE) WriteConsoleW(out, wide_question.data(), static_cast<DWORD>(wide_question.size()), &n, nullptr);
  std::wstring line;
  line.reserve(kLineReserve);
  const Scrubbed scrub_line(line);
  Wiped<std::array<wchar_t, 256>> buf;
  bool ok = true;
  // One read brings at most 256 UTF-16 units, so a longer line arrives in parts until its line
  // feed is seen.
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleW(in, buf.data(), static_cast<DWORD>(buf.value.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    line.append(buf.data(), got);
    if (line.ends_with(L"\n")) break;
  }
  // Runs before the failure check below, so that echo comes back after a failed read too.
  if (is_console) SetConsoleMode(in, saved);
  if (out != INVALID_HANDLE_VALUE) {
    WriteConsoleW(out, L"\r\n", 2, &n, nullptr);  // the line end that was not echoed
    CloseHandle(out);
  }
  CloseHandle(in);
  if (!ok) return std::nullopt;
  // Converted only once the line is whole, because a surrogate pair may be split between two
  // reads.
  std::string text = win::Utf8(line);
  DropLineEnd(text);
  return Secret(std::move(text));
}

}  // namespace

// Removes the first match only; a repeated flag stays in the arguments.
bool TakeFlag(std::vector<std::string>& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end()) return false;
  args.erase(it);
  return true;
}

std::optional<Secret> ReadSecret(CommandContext& ctx, bool from_stdin, std::string_view what,
                                      std::string_view stdin_flag, bool confirm) {
  std::optional<Secret> secret;
  if (from_stdin) {
    secret = ReadStdinLine();
    if (!secret) ctx.Fail(kExitUsage, fmt::format("no {} on standard input", what));
    return secret;
  }
  secret = Prompt(fmt::format("{}: ", what));
  if (!secret) {
    ctx.Fail(kExitUsage,
             fmt::format("no terminal to ask for the {}; give it on standard input with {}", what, stdin_flag));
    return std::nullopt;
  }
  // Reached for the console alone: a secret from standard input is returned above without a second
  // reading.
  if (confirm) {
    std::optional<Secret> again = Prompt(fmt::format("{} (again): ", what));
    // A second prompt that fails counts as a mismatch.
    if (!again || again->view() != secret->view()) {
      ctx.Fail(kExitUsage, fmt::format("the two {}s differ", what));
      return std::nullopt;
    }
  }
  return secret;
}

}  // namespace quork::admin
