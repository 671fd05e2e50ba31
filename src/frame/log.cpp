/*
 * Turns log messages into JSON objects, one per line, sends them to a settable sink or to standard
 * error, and hands errors and fatal messages to an optional reporter. Write filters by level,
 * gathers the fields once, then reports before it emits; WriteFatal follows the same order and
 * ends the process. Both work on one process-wide settings object, in which the sink, the reporter
 * and the reporting flags each have a mutex of their own.
 */
#include "frame/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "frame/system.h"
#include "frame/time.h"

namespace quork::log {
namespace {

struct Settings {
  std::atomic<Level> level{Level::kWarning};
  std::vector<std::string> context_fields;
  bool field_exec = true;
  bool field_host = true;
  bool field_source = true;
  std::mutex sink_mutex;
  Sink sink;
  std::mutex reporter_mutex;
  std::shared_ptr<Reporter> reporter;
  // Guards the two flags below. Readers share it, so threads reporting at the same time do not
  // wait for each other here.
  std::shared_mutex sentry_mutex;
  bool sentry_enabled = false;
  bool server_name_excluded = false;
};

Settings& S() {
  static Settings* settings = new Settings();  // never destroyed: logging works during exit
  return *settings;
}

std::string HostName() { return sys::HostName(); }

std::string ExecPath() {
  static const std::string path = sys::ExecutablePath();
  return path;
}

// A single write may take only part of the data: if 60 of 100 bytes go out, the next round sends
// the other 40. A result of zero or an error ends the loop and drops the rest.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns a copy of the pointer, so the caller can use the reporter with the mutex released and it
// stays alive even if SetReporter replaces it meanwhile.
std::shared_ptr<Reporter> CurrentReporter() {
  std::lock_guard lock(S().reporter_mutex);
  return S().reporter;
}

// Builds the fields of a line: process fields, then context fields.
std::vector<std::pair<std::string, std::string>> Fields(const Context* ctx, const std::source_location& where) {
  Settings& s = S();
  std::vector<std::pair<std::string, std::string>> fields;
  if (s.field_exec) fields.emplace_back("exec", ExecPath());
  if (s.field_host) fields.emplace_back("host", HostName());
  if (s.field_source) fields.emplace_back("source", CallerText(where));
  if (ctx != nullptr) {
    for (const std::string& name : s.context_fields) {
      // A name the context does not hold adds no field, rather than an empty one.
      if (const std::string* v = ctx->Find(name)) fields.emplace_back(name, *v);
    }
  }
  return fields;
}

void Emit(Level level, const std::vector<std::pair<std::string, std::string>>& fields, const std::string& message) {
  nlohmann::json line = nlohmann::json::object();
  for (const auto& [k, v] : fields) {
    // The line sets these three keys itself further down, so a field of the same name moves aside:
    // "msg" becomes "fields.msg" instead of being overwritten. For other repeated names the later
    // field wins, so a context field can replace a process field.
    if (k == "time" || k == "msg" || k == "level") {
      line["fields." + k] = v;
    } else {
      line[k] = v;
    }
  }
  line["level"] = std::string(LevelName(level));
  line["msg"] = message;
  line["time"] = Time::Now().RFC3339Nano();
  // With the library's default handler, dump throws on invalid UTF-8; replace puts U+FFFD in its
  // place, so a message with stray bytes is still logged.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  Settings& s = S();
  // Held through the whole write, so that lines of different threads do not mix. A sink must
  // therefore not log or call SetSink itself, as this mutex cannot be taken twice by one thread.
  std::lock_guard lock(s.sink_mutex);
  if (s.sink) {
    s.sink(text);
  } else {
    WriteAll(STDERR_FILENO, text);
  }
}

void MaybeReport(Level level, const Context* ctx, const std::string& message,
                 const std::vector<std::pair<std::string, std::string>>& fields, const std::source_location& where,
                 bool wait) {
  // The flag is copied out so that the lock is released before the reporter runs, which may take
  // long when it has to wait.
  bool excluded;
  {
    std::shared_lock lock(S().sentry_mutex);
    if (!S().sentry_enabled) return;
    excluded = S().server_name_excluded;
  }
  std::shared_ptr<Reporter> reporter = CurrentReporter();
  if (!reporter) return;
  ReportEvent event;
  event.level = level;
  event.message = message;
  event.fields = fields;
  event.context = ctx;
  event.where = where;
  event.server_name_excluded = excluded;
  reporter->Report(event, wait);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "unknown";
}

void Write(Level level, const Context* ctx, std::string message, const std::source_location& where) {
  // Relies on the levels being ordered from most to least severe. Reporting does not depend on
  // this filter: with the level set to fatal, an error is not written but still goes to the
  // reporter.
  bool written = level <= S().level.load();
  bool reported = level == Level::kError || level == Level::kFatal;
  if (!written && !reported) return;
  auto fields = Fields(ctx, where);
  if (reported) MaybeReport(level, ctx, message, fields, where, level == Level::kFatal);
  if (written) Emit(level, fields, message);
}

// std::_Exit runs no destructors and no exit handlers, so the report is waited for and the line is
// written before it.
void WriteFatal(const Context* ctx, std::string message, const std::source_location& where) {
  auto fields = Fields(ctx, where);
  MaybeReport(Level::kFatal, ctx, message, fields, where, true);
  if (Level::kFatal <= S().level.load()) Emit(Level::kFatal, fields, message);
  std::_Exit(1);
}

// Letter case does not matter, so "DEBUG" works. A name not listed, such as "panic" or an empty
// one, leaves the level as it was.
void SetLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") S().level = Level::kDebug;
  else if (lower == "info") S().level = Level::kInfo;
  else if (lower == "warn") S().level = Level::kWarning;
  else if (lower == "error") S().level = Level::kError;
  else if (lower == "fatal") S().level = Level::kFatal;
}

Level CurrentLevel() { return S().level.load(); }

void SetContextFields(std::vector<std::string> names) { S().context_fields = std::move(names); }

void SetLoggerFields(std::vector<std::string> names) {
  Settings& s = S();
  if (names.empty()) {
    s.field_exec = s.field_host = s.field_source = true;
    return;
  }
  // Starts from all off, so a list naming only "host" drops the other two, and one with only
  // unknown names drops all three.
  s.field_exec = s.field_host = s.field_source = false;
  for (const std::string& n : names) {
    if (n == "exec") s.field_exec = true;
    if (n == "host") s.field_host = true;
    if (n == "source") s.field_source = true;
  }
}

void SetSink(Sink sink) {
  std::lock_guard lock(S().sink_mutex);
  S().sink = std::move(sink);
}

void SetReporter(std::shared_ptr<Reporter> reporter) {
  std::lock_guard lock(S().reporter_mutex);
  S().reporter = std::move(reporter);
}

// The change is logged only when the flag differs, but enabling again still calls Install with the
// new values. Disabling leaves the reporter in place, since MaybeReport stops at the flag.
void InstrumentSentryLog(bool enabled, std::string_view dsn, std::string_view service, std::string_view release,
                         std::string_view date) {
  bool differs;
  {
    std::shared_lock lock(S().sentry_mutex);
    differs = S().sentry_enabled != enabled;
  }
  if (differs) Infof(nullptr, "Sentry enabled: {}", enabled);
  {
    std::unique_lock lock(S().sentry_mutex);
    S().sentry_enabled = enabled;
  }
  if (!enabled) return;
  // No lock is held from here on, so Install may be slow or log without blocking other threads'
  // reports.
  if (std::shared_ptr<Reporter> reporter = CurrentReporter()) {
    std::string problem = reporter->Install(dsn, service, release, date);
    if (!problem.empty()) Errorf(nullptr, "Selecting sentry DSN failed: {}", problem);
  }
}

void SentryEnable() {
  std::unique_lock lock(S().sentry_mutex);
  S().sentry_enabled = true;
}

void SentryDisable() {
  std::unique_lock lock(S().sentry_mutex);
  S().sentry_enabled = false;
}

bool SentryEnabled() {
  std::shared_lock lock(S().sentry_mutex);
  return S().sentry_enabled;
}

// Applies from the next report on, as MaybeReport reads the flag afresh for each one.
void ExcludeServerName() {
  std::unique_lock lock(S().sentry_mutex);
  S().server_name_excluded = true;
}

std::string CallerText(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (file.empty()) return "???:0";
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}", file, where.line());
}

}  // namespace quork::log
