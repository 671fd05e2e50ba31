// The structured logger: one JSON object per line on standard error, members
// sorted by name, with the configured context fields and process fields.
// Error and fatal messages are also handed to the error reporter when
// reporting is switched on, whatever the configured level.
//
// Every call takes the context first (nullptr for a call without context).
// Messages use fmt syntax ("{}" where the service's texts say %v, %s, %d).
// All calls are thread-safe; each line is written with one write call.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "frame/context.h"

namespace quork::log {

enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug };

std::string_view LevelName(Level level);

// A format text that remembers where the log call was made.
template <typename... Args>
struct Format {
  template <typename S>
  consteval Format(const S& s, std::source_location where = std::source_location::current())
      : text(s), location(where) {}
  fmt::format_string<Args...> text;
  std::source_location location;
};

// A plain message that remembers where the log call was made.
struct Message {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  Message(const S& s, std::source_location where = std::source_location::current())  // NOLINT
      : text(s), location(where) {}
  std::string_view text;
  std::source_location location;
};

// Writes (and reports) one message. The typed calls below end here.
void Write(Level level, const Context* ctx, std::string message, const std::source_location& where);

// Writes a fatal line, reports it (waiting for delivery, bounded) and ends the
// process with exit code 1.
[[noreturn]] void WriteFatal(const Context* ctx, std::string message, const std::source_location& where);

template <typename... Args>
void Debugf(const Context* ctx, Format<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(Level::kDebug, ctx, fmt::format(f.text, std::forward<Args>(args)...), f.location);
}
template <typename... Args>
void Infof(const Context* ctx, Format<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(Level::kInfo, ctx, fmt::format(f.text, std::forward<Args>(args)...), f.location);
}
template <typename... Args>
void Warningf(const Context* ctx, Format<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(Level::kWarning, ctx, fmt::format(f.text, std::forward<Args>(args)...), f.location);
}
template <typename... Args>
void Errorf(const Context* ctx, Format<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(Level::kError, ctx, fmt::format(f.text, std::forward<Args>(args)...), f.location);
}
template <typename... Args>
[[noreturn]] void Fatalf(const Context* ctx, Format<std::type_identity_t<Args>...> f, Args&&... args) {
  WriteFatal(ctx, fmt::format(f.text, std::forward<Args>(args)...), f.location);
}

inline void Debug(const Context* ctx, Message m) { Write(Level::kDebug, ctx, std::string(m.text), m.location); }
inline void Info(const Context* ctx, Message m) { Write(Level::kInfo, ctx, std::string(m.text), m.location); }
inline void Warning(const Context* ctx, Message m) { Write(Level::kWarning, ctx, std::string(m.text), m.location); }
inline void Error(const Context* ctx, Message m) { Write(Level::kError, ctx, std::string(m.text), m.location); }

// Settings (start-up only, before serving).
// "debug", "info", "warn", "error", "fatal" (any letter case) select their
// level; any other name leaves the level as it was (warning at start).
void SetLevel(std::string_view name);
Level CurrentLevel();
void SetContextFields(std::vector<std::string> names);
// Of "exec", "host", "source": which process fields every line carries. Other
// names are passed over; an empty list adds all three.
void SetLoggerFields(std::vector<std::string> names);

// Where lines go (standard error by default). Tests install a capture.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);  // an empty Sink restores standard error

// One message handed to error reporting.
struct ReportEvent {
  Level level = Level::kError;
  std::string message;  // the log message (the reporter prefixes "Error: ")
  std::vector<std::pair<std::string, std::string>> fields;  // the line's process and context fields
  const Context* context = nullptr;  // valid only during Report()
  std::source_location where;
  bool server_name_excluded = false;
};

// The error-reporting client. Report() is called for error and fatal messages
// when reporting is on; it must not block a request (wait is true only for
// fatal messages, which wait a bounded time for delivery).
class Reporter {
 public:
  virtual ~Reporter() = default;
  // Installs the destination; returns an error text for an unusable DSN.
  virtual std::string Install(std::string_view dsn, std::string_view service, std::string_view release,
                              std::string_view date) = 0;
  virtual void Report(const ReportEvent& event, bool wait) = 0;
};

void SetReporter(std::shared_ptr<Reporter> reporter);

// Reporting switch (reader/writer lock).
void InstrumentSentryLog(bool enabled, std::string_view dsn, std::string_view service, std::string_view release,
                         std::string_view date);
void SentryEnable();
void SentryDisable();
bool SentryEnabled();
void ExcludeServerName();

// "%s:%v" file name (directory dropped) and line, for the source field.
std::string CallerText(const std::source_location& where);

}  // namespace quork::log
