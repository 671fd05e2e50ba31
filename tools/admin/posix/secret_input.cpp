/*
 * Gets a secret either from standard input or by asking on the terminal without echo. ReadSecret
 * chooses the source, and when it returns nothing it has already reported why through the context,
 * so a caller only has to stop.
 */
#include "admin/secret_input.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "admin/scrubbed.h"

namespace quork::admin {
namespace {

void DropLineEnd(std::string& line) {
  // The line feed goes first, since a carriage return before it is the last character only once it
  // is gone.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The longest line read without a reallocation (which would leave a copy).
constexpr size_t kLineReserve = 4096;

// One line of standard input.
std::optional<Secret> ReadStdinLine() {
  std::string line;
  line.reserve(kLineReserve);
  // A last line without a line end still counts, and an empty line gives an empty secret; only a
  // failed read with nothing in hand gives nullopt.
  if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
  DropLineEnd(line);
  return Secret(std::move(line));
}

// Asks on the controlling terminal with echo off; nullopt without a terminal.
std::optional<Secret> Prompt(std::string_view question) {
  // Opened by name so that the question reaches the user even when standard input and output are
  // redirected.
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved{};
  const bool is_tty = ::tcgetattr(fd, &saved) == 0;
  if (is_tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With echo off, Enter would leave the cursor on the question's line; ECHONL still shows that
    // line feed.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, question.data(), question.size());
  std::string line;
  line.reserve(kLineReserve);
  const Scrubbed scrub_line(line);
  char c = 0;
  ssize_t n = 0;
  while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') line.push_back(c);
  // Comes before the error return below, or a failed read would leave the terminal without echo.
  if (is_tty) ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  if (n < 0) return std::nullopt;
  DropLineEnd(line);
  return Secret::CopyOf(line);
}

}  // namespace

bool TakeFlag(std::vector<std::string>& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end()) return false;
  // Removes the first match only, so a repeated flag stays among the arguments.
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
  if (confirm) {
    std::optional<Secret> again = Prompt(fmt::format("{} (again): ", what));
    if (!again || again->view() != secret->view()) {
      ctx.Fail(kExitUsage, fmt::format("the two {}s differ", what));
      return std::nullopt;
    }
  }
  return secret;
}

}  // namespace quork::admin
