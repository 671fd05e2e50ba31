// A point in time with nanosecond precision, a zone offset, and a zero value
// (0001-01-01T00:00:00Z) that the backend's records and the key records use
// for "no time". Formats and parses RFC 3339.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Now();  // in the machine's local zone
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);  // UTC
  static Time FromUnixNanos(int64_t nanos);                   // UTC
  static Time FromSystem(std::chrono::system_clock::time_point tp);  // UTC
  // Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"); the offset is kept.
  static Result<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  // Nanoseconds since the Unix epoch, clamped to the int64 range.
  int64_t UnixNanos() const;
  // Offset of the zone this time is shown in, seconds east of UTC.
  int32_t offset() const { return offset_; }
  std::chrono::system_clock::time_point ToSystem() const;

  Time UTC() const;    // the same instant shown in UTC
  Time Local() const;  // the same instant shown in the machine's local zone
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z" for
  // a zero offset. For example 2018-07-17T08:29:12.52+02:00.
  std::string RFC3339Nano() const;
  // RFC 3339 without fraction.
  std::string RFC3339() const;
  // strftime-style layout applied to the wall clock of this time's zone.
  std::string Format(const char* strftime_layout) const;
  // Milliseconds (0..999) of the wall clock.
  int Millis() const { return nanos_ / 1000000; }

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t seconds_ = kZeroSeconds;  // since the Unix epoch, UTC
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// The local zone's offset from UTC at `unix_seconds`, seconds east.
int32_t LocalOffsetAt(int64_t unix_seconds);

}  // namespace quork
