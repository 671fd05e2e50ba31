/*
 * Converts between instants and calendar text. A Time keeps whole seconds since 1970, nanoseconds
 * that FromUnix brings into 0 to 999999999, and a UTC offset that changes how the instant reads
 * but not which instant it is. Formatting adds the offset to the seconds and splits the sum with
 * CivilFromSeconds; ParseRFC3339 goes the other way through DaysFromCivil and subtracts the
 * offset. UTC and Local replace only the offset, which Local takes from LocalOffsetAt.
 */
#include "frame/time.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/compile.h>

namespace quork {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so that the leap day comes last: January and February
  // belong to the year before. 1970-01-01 becomes year 1969, era 4, year of era 369, day of year
  // 306 and day of era 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t s) {
  int64_t days = s / 86400;
  int64_t rem = s % 86400;
  // Division truncates toward zero, so an instant before 1970 needs the day moved back: -1 gives
  // day -1 and 86399 seconds, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March, so 10 and 11 are January and February, which the return below puts in the
  // next calendar year.
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  return Civil{y + (m <= 2), m, d, static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

bool ParseDigits(std::string_view text, size_t pos, size_t n, int64_t& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

std::string FormatOffset(int32_t offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  return fmt::format(FMT_COMPILE("{}{:02}:{:02}"), sign, a / 3600, a / 60 % 60);
}

}  // namespace

// The difference of the local and the UTC calendar reading of one instant
// (tm_gmtoff, where the C library has it, says the same). Where the system
// knows no local time for the instant (Windows none before 1970), the offset
// of 1970's first second.
int32_t LocalOffsetAt(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{}, utc{};
  if (localtime_r(&t, &local) == nullptr) {
    // t stays 0 for the gmtime_r call below, so both readings are of the same instant.
    t = 0;
    if (unix_seconds >= 0 || localtime_r(&t, &local) == nullptr) return 0;
  }
  if (gmtime_r(&t, &utc) == nullptr) return 0;
  auto seconds = [](const std::tm& tm) {
    using namespace std::chrono;
    // The dates count as well as the clock times, because the two readings can fall on different
    // days: 01:00 on the 2nd against 23:00 on the 1st gives 86400 + 3600 - 82800 = 7200.
    const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                         std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
    return static_cast<int64_t>(day.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 +
           tm.tm_sec;
  };
  return static_cast<int32_t>(seconds(local) - seconds(utc));
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()).Local(); }

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  // The remainder keeps the sign of nanos, so a negative one borrows a second: 5 seconds and -1
  // nanos become 4 and 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  return t;
}

Time Time::FromUnixNanos(int64_t nanos) {
  int64_t s = nanos / 1000000000;
  int64_t n = nanos % 1000000000;
  if (n < 0) {
    n += 1000000000;
    --s;
  }
  return FromUnix(s, static_cast<int32_t>(n));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNanos(ns);
}

int64_t Time::UnixNanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Saturates instead of overflowing. The upper limit stops at 9223372035 seconds, so that the
  // product still has room for up to 999999999 nanoseconds.
  if (seconds_ > kMax / 1000000000 - 1) return kMax;
  if (seconds_ < kMin / 1000000000 + 1) return kMin;
  return seconds_ * 1000000000 + nanos_;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNanos())));
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  t.offset_ = LocalOffsetAt(seconds_);
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t total = d.count();
  // The nanosecond sum lies between -999999999 and 1999999998, which fits int32_t, and FromUnix
  // carries it into the seconds.
  Time t = FromUnix(seconds_ + total / 1000000000, nanos_ + static_cast<int32_t>(total % 1000000000));
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  return std::chrono::seconds(seconds_ - earlier.seconds_) + std::chrono::nanoseconds(nanos_ - earlier.nanos_);
}

std::string Time::RFC3339Nano() const {
  Civil c = CivilFromSeconds(seconds_ + offset_);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (nanos_ != 0) {
    // Nine digits keep the leading zeros, then the trailing ones go: 120000000 prints as .12. As
    // nanos_ is not zero here, at least one digit remains.
    std::string frac = fmt::format("{:09}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + FormatOffset(offset_);
}

std::string Time::RFC3339() const {
  // Compiled format: every transcript record prints a date.
  Civil c = CivilFromSeconds(seconds_ + offset_);
  return fmt::format(FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}"), c.year, c.month, c.day, c.hour, c.minute,
                     c.second, FormatOffset(offset_));
}

std::string Time::Format(const char* layout) const {
  Civil c = CivilFromSeconds(seconds_ + offset_);
  std::tm tm{};
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = static_cast<int>(c.month) - 1;
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_hour = static_cast<int>(c.hour);
  tm.tm_min = static_cast<int>(c.minute);
  tm.tm_sec = static_cast<int>(c.second);
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit in buf, so the result is then
  // empty.
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto fail = [&]() -> Result<Time> {
    return std::unexpected(Error(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", text)));
  };
  int64_t year, month, day, hour, minute, second;
  // The length test must come before the first direct index into text. 20 is the 19 characters of
  // date and time plus at least one for the zone.
  if (!ParseDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !ParseDigits(text, 5, 2, month) || text[7] != '-' || !ParseDigits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !ParseDigits(text, 11, 2, hour) || text[13] != ':' ||
      !ParseDigits(text, 14, 2, minute) || text[16] != ':' || !ParseDigits(text, 17, 2, second)) {
    return fail();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t digits = pos - start;
    if (digits == 0) return fail();
    // Scales the fraction to exactly nine digits: .5 is padded to 500000000, and digits after the
    // ninth are checked above but dropped.
    for (size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (i < digits ? text[start + i] - '0' : 0);
    }
  }
  if (pos >= text.size()) return fail();
  int32_t offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int64_t oh, om;
    if (!ParseDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !ParseDigits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  hour * 3600 + minute * 60 + second;
  // The text gives local time, so the offset is subtracted: 1970-01-01T01:00:00+02:00 is 3600 -
  // 7200 = -3600.
  Time t = FromUnix(local - offset, static_cast<int32_t>(nanos));
  t.offset_ = offset;
  return t;
}

}  // namespace quork
