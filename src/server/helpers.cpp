/*
 * Finds a caller's source line, lists header names, writes JSON text, builds a Basic authorization
 * header and parses dates by layout. Date parsing takes up most of the code. SplitLayout cuts the
 * layout into chunks, and GetDateForString walks them in order while small readers take what they
 * match off the front of one shared string_view. A reader reports failure by its return value, and
 * GetDateForString turns that into an error with the remaining text and the element. The collected
 * numbers are then written as RFC 3339 text, which Time::ParseRFC3339 turns into the result.
 */
#include "server/helpers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "frame/stack.h"

namespace quork {

// ---------------------------------------------------------------------------
// GetCaller

__attribute__((noinline)) std::string GetCaller(int skip) {
  // Counting starts at the frame that holds this function's return address, so skip 0 is the
  // calling line. The function must stay noinline: inlined, it would have no return address of its
  // own in the caller.
  if (skip < 0) return "???:0";
  std::vector<void*> raw = internal::CaptureStack(64);
  int depth = static_cast<int>(raw.size());
  // The listing may begin inside the stack walker (a sanitizer's, say); the
  // caller's frame is the one holding our return address.
  void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
  int first = 0;
  while (first < depth && raw[first] != caller) ++first;
  // The return address is not in the listing, so there is no frame to count from.
  if (first >= depth) return "???:0";
  // Inlined calls count as frames of their own, so resolve only as far as needed.
  std::vector<StackFrame> frames;
  // Stops as soon as skip + 1 frames are known. With skip 1, one address that resolves to an
  // inlined function and the function around it already yields both frames.
  for (int i = first; i < depth && frames.size() <= static_cast<size_t>(skip); ++i) {
    std::vector<StackFrame> more = ResolveFrames({raw[i]});
    frames.insert(frames.end(), more.begin(), more.end());
  }
  // The captured stack ended before the wanted frame.
  if (static_cast<size_t>(skip) >= frames.size()) return "???:0";
  const StackFrame& f = frames[static_cast<size_t>(skip)];
  if (f.file.empty()) return "???:0";
  std::string_view file = f.file;
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}", file, f.line);
}

// ---------------------------------------------------------------------------
// Headers and JSON

std::vector<std::string> SortHeaderKeys(const http::Headers& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    // A repeated header gives one name. The comparison is exact, so names that differ only in
    // letter case both stay.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string IndentedJSON(const nlohmann::json& value) {
  try {
    // By default dump throws on invalid UTF-8. The replace handler keeps one bad byte from turning
    // the whole result into the empty text below.
    return value.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

// Members keep their insertion order here, while nlohmann::json sorts them by key.
std::string IndentedJSON(const nlohmann::ordered_json& value) {
  try {
    return value.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

// ---------------------------------------------------------------------------
// BasicAuth

std::map<std::string, std::string> BasicAuth(const std::vector<std::string>& username_and_password) {
  std::string user, password;
  if (username_and_password.size() >= 2) {
    user = username_and_password[0];
    password = username_and_password[1];
  }
  std::string plain = user + ":" + password;
  // Base64 writes four characters for each started group of three bytes, and EVP_EncodeBlock adds
  // a closing zero, hence the + 1. "user:pass" has 9 bytes, so 4 * 3 + 1 = 13.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The returned count leaves out the closing zero, so this cuts it off: 13 becomes 12 for
  // "user:pass".
  encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return {{"Authorization", "Basic " + encoded}};
}

// ---------------------------------------------------------------------------
// GetDateForString: a parser for layouts written with the reference time.

namespace {

// The kISO8601 zone kinds accept "Z" for offset zero, while the kNum zone kinds insist on a sign
// and digits. kPM and kpm differ in the letter case they accept.
enum class Elem {
  kLiteral, kLongMonth, kMonth, kNumMonth, kZeroMonth, kLongWeekDay, kWeekDay, kDay, kUnderDay, kZeroDay,
  kHour, kHour12, kZeroHour12, kMinute, kZeroMinute, kSecond, kZeroSecond, kLongYear, kYear, kPM, kpm,
  kTZ, kISO8601TZ, kISO8601ColonTZ, kISO8601ShortTZ, kNumTZ, kNumColonTZ, kNumShortTZ, kFracSecond0,
  kFracSecond9,
};

// A literal's text points into the layout, so the layout must outlive its chunks. An element's
// text points into the static table or, for a fraction, into the layout.
struct Chunk {
  Elem elem;
  std::string_view text;  // the layout text of the element (or the literal)
  int digits = 0;         // fraction digits
};

constexpr std::array<std::string_view, 12> kLongMonths = {"January", "February", "March",     "April",
                                                         "May",     "June",     "July",      "August",
                                                         "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// substr stops at the end of s, so a text shorter than p compares unequal and needs no length
// check.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits the layout into literals and elements.
std::vector<Chunk> SplitLayout(std::string_view layout) {
  struct Known {
    std::string_view text;
    Elem elem;
  };
  // Longer forms first where one is the prefix of another.
  static const Known kKnown[] = {
      {"January", Elem::kLongMonth}, {"Jan", Elem::kMonth},          {"Monday", Elem::kLongWeekDay},
      {"Mon", Elem::kWeekDay},       {"MST", Elem::kTZ},             {"01", Elem::kZeroMonth},
      {"02", Elem::kZeroDay},        {"03", Elem::kZeroHour12},      {"04", Elem::kZeroMinute},
      {"05", Elem::kZeroSecond},     {"06", Elem::kYear},            {"15", Elem::kHour},
      {"1", Elem::kNumMonth},        {"2006", Elem::kLongYear},      {"2", Elem::kDay},
      {"_2", Elem::kUnderDay},       {"3", Elem::kHour12},           {"4", Elem::kMinute},
      {"5", Elem::kSecond},          {"PM", Elem::kPM},              {"pm", Elem::kpm},
      {"-07:00", Elem::kNumColonTZ}, {"-0700", Elem::kNumTZ},        {"-07", Elem::kNumShortTZ},
      {"Z07:00", Elem::kISO8601ColonTZ}, {"Z0700", Elem::kISO8601TZ}, {"Z07", Elem::kISO8601ShortTZ},
  };
  std::vector<Chunk> chunks;
  size_t literal_start = 0;
  size_t i = 0;
  // Emits the literal text gathered since the last element. Two elements side by side, as in
  // "05PM", have nothing between them and add no empty chunk.
  auto flush = [&](size_t end) {
    if (end > literal_start) chunks.push_back({Elem::kLiteral, layout.substr(literal_start, end - literal_start)});
  };
  while (i < layout.size()) {
    std::string_view rest = layout.substr(i);
    // Fractional seconds: '.' or ',' then a run of 0s or of 9s, not followed by a digit.
    if ((rest[0] == '.' || rest[0] == ',') && rest.size() > 1 && (rest[1] == '0' || rest[1] == '9')) {
      char d = rest[1];
      size_t j = 1;
      while (j < rest.size() && rest[j] == d) ++j;
      // ".000" becomes a fraction of three digits. In ".05" the run of zeros meets another digit,
      // so the dot stays literal and "05" is then found as the seconds.
      if (j >= rest.size() || !std::isdigit(static_cast<unsigned char>(rest[j]))) {
        flush(i);
        chunks.push_back({d == '0' ? Elem::kFracSecond0 : Elem::kFracSecond9, rest.substr(0, j),
                          static_cast<int>(j - 1)});
        i += j;
        literal_start = i;
        continue;
      }
    }
    const Known* match = nullptr;
    for (const Known& k : kKnown) {
      if (!StartsWith(rest, k.text)) continue;
      // "Jan"/"Mon" must not run into a lower-case letter ("Janet").
      if ((k.elem == Elem::kMonth || k.elem == Elem::kWeekDay) && rest.size() > 3 &&
          std::islower(static_cast<unsigned char>(rest[3]))) {
        continue;
      }
      // The first hit wins, which is why the order of the table matters: with "2" ahead of "2006",
      // a year would be read as a day.
      match = &k;
      break;
    }
    // No element starts here, so the character joins the pending literal.
    if (match == nullptr) {
      ++i;
      continue;
    }
    flush(i);
    chunks.push_back({match->elem, match->text});
    i += match->text.size();
    literal_start = i;
  }
  flush(i);
  return chunks;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Reads 1 or 2 digits (exactly 2 when `fixed`).
bool GetNum(std::string_view& v, bool fixed, int& out) {
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0]))) return false;
  // Only one digit is at hand. For "7:08" this reads 7 and leaves ":08", but with fixed it fails
  // and leaves v alone.
  if (v.size() < 2 || !std::isdigit(static_cast<unsigned char>(v[1]))) {
    if (fixed) return false;
    out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

// Reads exactly n digits. On failure v is untouched, but out may already be changed, so callers
// must not use it then.
bool GetDigits(std::string_view& v, size_t n, int& out) {
  if (v.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) return false;
    out = out * 10 + (v[i] - '0');
  }
  v.remove_prefix(n);
  return true;
}

// Matches one of `names` (any letter case), or its first three letters when `short_form`.
int Lookup(std::string_view& v, const auto& names, bool short_form) {
  // Returns the index of the name and takes it off v, or returns -1 and leaves v as it was. The
  // short form of "July" is "Jul", which also matches "JUL".
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view name = short_form ? names[i].substr(0, 3) : names[i];
    if (v.size() < name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) {
      same = std::tolower(static_cast<unsigned char>(v[k])) == std::tolower(static_cast<unsigned char>(name[k]));
    }
    if (same) {
      v.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Reads a fraction ".ddd" (or ",ddd"); `exact` digits when non-zero.
bool GetFraction(std::string_view& v, int exact, int& nanos) {
  if (v.size() < 2 || (v[0] != '.' && v[0] != ',')) return false;
  size_t n = 1;
  while (n < v.size() && std::isdigit(static_cast<unsigned char>(v[n]))) ++n;
  size_t digits = n - 1;
  // With exact 3, ".12" and ".1234" both fail; with 0, any count from one digit up will do.
  if (digits == 0 || (exact > 0 && digits != static_cast<size_t>(exact))) return false;
  int64_t value = 0;
  // Only the first nine digits count, which also keeps the value within an int. Further digits are
  // consumed and dropped.
  for (size_t i = 1; i < n && i <= 9; ++i) value = value * 10 + (v[i] - '0');
  // Pads to nine digits to get nanoseconds: ".52" gives 52, then 520000000.
  for (size_t i = std::min<size_t>(digits, 9); i < 9; ++i) value *= 10;
  nanos = static_cast<int>(value);
  v.remove_prefix(n);
  return true;
}

// A zone name: three to five upper-case letters, or GMT with an offset.
bool GetZoneName(std::string_view& v, std::string& name, int& offset) {
  size_t n = 0;
  while (n < v.size() && n < 5 && std::isupper(static_cast<unsigned char>(v[n]))) ++n;
  if (n < 3) return false;
  name = std::string(v.substr(0, n));
  v.remove_prefix(n);
  offset = 0;
  if (name == "UTC" || name == "GMT") {
    // "GMT+2" gives 7200 seconds. If no hour up to 23 follows the sign, the offset text stays in v
    // for the next chunk to deal with.
    if (name == "GMT" && !v.empty() && (v[0] == '+' || v[0] == '-')) {
      int sign = v[0] == '-' ? -1 : 1;
      std::string_view rest = v.substr(1);
      int hours = 0;
      if (GetNum(rest, false, hours) && hours <= 23) {
        offset = sign * hours * 3600;
        v = rest;
      }
    }
    return true;
  }
  // The local zone's own names give its offsets.
  tzset();
  // The C library's timezone counts seconds west of UTC, so it is negated here. A name that is
  // neither of the two local ones keeps offset zero.
  if (name == tzname[0]) offset = static_cast<int>(-timezone);
  else if (name == tzname[1]) offset = static_cast<int>(-timezone) + 3600;
  return true;
}

// Works on a copy of the view and moves v only on success. "-0330" read as kNumTZ gives -(3 * 3600
// + 30 * 60) = -12600; the short forms read hours only, so "+02" gives 7200.
bool GetNumericZone(std::string_view& v, Elem elem, int& offset) {
  bool iso = elem == Elem::kISO8601TZ || elem == Elem::kISO8601ColonTZ || elem == Elem::kISO8601ShortTZ;
  if (iso && !v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
    offset = 0;
    return true;
  }
  if (v.empty() || (v[0] != '+' && v[0] != '-')) return false;
  int sign = v[0] == '-' ? -1 : 1;
  std::string_view rest = v.substr(1);
  int hh = 0, mm = 0;
  if (!GetDigits(rest, 2, hh)) return false;
  if (elem == Elem::kNumColonTZ || elem == Elem::kISO8601ColonTZ) {
    if (rest.empty() || rest[0] != ':') return false;
    rest.remove_prefix(1);
    if (!GetDigits(rest, 2, mm)) return false;
  } else if (elem == Elem::kNumTZ || elem == Elem::kISO8601TZ) {
    if (!GetDigits(rest, 2, mm)) return false;
  }
  if (hh > 24 || mm > 59) return false;
  offset = sign * (hh * 3600 + mm * 60);
  v = rest;
  return true;
}

bool IsLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, since it indexes the table. GetDateForString makes sure of that
// before it asks.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

// Walks the layout's chunks and the value side by side. The first chunk that does not match ends
// the parse with an error, and whatever is left of the value at the end is an error too.
Result<Time> GetDateForString(std::string_view value, std::string_view layout) {
  if (value.empty()) return std::unexpected(Error("Can't get date from empty string"));
  // Elements the layout lacks keep these values, so a layout with only a date gives midnight at
  // offset zero.
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0, offset = 0;
  int pm = -1;  // -1: no AM/PM element, 0: AM, 1: PM
  bool hour12 = false;
  std::string_view v = value;
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return std::unexpected(Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", Quote(value),
                                             Quote(layout), Quote(rest), Quote(elem))));
  };
  auto out_of_range = [&](std::string_view what) {
    return std::unexpected(Error(fmt::format("parsing time {}: {} out of range", Quote(value), what)));
  };

  std::vector<Chunk> chunks = SplitLayout(layout);
  for (size_t ci = 0; ci < chunks.size(); ++ci) {
    const Chunk& ch = chunks[ci];
    // Kept for the error message, because a case may take something off v before it fails, as
    // kUnderDay does with its blank.
    std::string_view before = v;
    bool ok = true;
    switch (ch.elem) {
      case Elem::kLiteral:
        ok = StartsWith(v, ch.text);
        if (ok) v.remove_prefix(ch.text.size());
        break;
      case Elem::kLongYear:
        ok = GetDigits(v, 4, year);
        break;
      case Elem::kYear:
        ok = GetDigits(v, 2, year);
        // Two-digit years from 69 up belong to the 1900s and the others to the 2000s: 99 becomes
        // 1999, 06 becomes 2006.
        if (ok) year += year >= 69 ? 1900 : 2000;
        break;
      case Elem::kLongMonth:
        // Lookup's -1 for no match becomes month 0, which the next line rejects.
        month = Lookup(v, kLongMonths, false) + 1;
        ok = month > 0;
        break;
      case Elem::kMonth:
        month = Lookup(v, kLongMonths, true) + 1;
        ok = month > 0;
        break;
      case Elem::kNumMonth:
      case Elem::kZeroMonth:
        ok = GetNum(v, ch.elem == Elem::kZeroMonth, month);
        if (ok && (month < 1 || month > 12)) return out_of_range("month");
        break;
      case Elem::kLongWeekDay:
        // The weekday has to be a known name but is not compared with the date.
        ok = Lookup(v, kLongDays, false) >= 0;
        break;
      case Elem::kWeekDay:
        ok = Lookup(v, kLongDays, true) >= 0;
        break;
      case Elem::kUnderDay:
        if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        ok = GetNum(v, false, day);
        break;
      case Elem::kDay:
      case Elem::kZeroDay:
        ok = GetNum(v, ch.elem == Elem::kZeroDay, day);
        break;
      case Elem::kHour:
        // A single digit is enough even though the layout writes "15", so "7:08" is read as hour
        // 7.
        ok = GetNum(v, false, hour);
        if (ok && hour > 23) return out_of_range("hour");
        break;
      case Elem::kHour12:
      case Elem::kZeroHour12:
        ok = GetNum(v, ch.elem == Elem::kZeroHour12, hour);
        // A 12-hour value stays as read until the end, because the AM/PM mark may come later in
        // the layout.
        hour12 = true;
        if (ok && hour > 12) return out_of_range("hour");
        break;
      case Elem::kMinute:
      case Elem::kZeroMinute:
        ok = GetNum(v, ch.elem == Elem::kZeroMinute, minute);
        if (ok && minute > 59) return out_of_range("minute");
        break;
      case Elem::kSecond:
      case Elem::kZeroSecond: {
        ok = GetNum(v, ch.elem == Elem::kZeroSecond, second);
        if (ok && second > 59) return out_of_range("second");
        // A fraction the layout does not spell out is accepted here.
        bool next_is_fraction = ci + 1 < chunks.size() && (chunks[ci + 1].elem == Elem::kFracSecond0 ||
                                                           chunks[ci + 1].elem == Elem::kFracSecond9);
        if (ok && !next_is_fraction && v.size() >= 2 && (v[0] == '.' || v[0] == ',') &&
            std::isdigit(static_cast<unsigned char>(v[1]))) {
          // The test above has already seen a separator and a digit, so this cannot fail. When the
          // layout has its own fraction chunk, the text is left for that chunk, which may demand
          // an exact number of digits.
          GetFraction(v, 0, nanos);
        }
        break;
      }
      case Elem::kPM:
      case Elem::kpm: {
        std::string_view am = ch.elem == Elem::kPM ? "AM" : "am";
        std::string_view pmt = ch.elem == Elem::kPM ? "PM" : "pm";
        if (StartsWith(v, am)) pm = 0;
        else if (StartsWith(v, pmt)) pm = 1;
        else ok = false;
        if (ok) v.remove_prefix(2);
        break;
      }
      case Elem::kTZ: {
        std::string name;
        ok = GetZoneName(v, name, offset);
        break;
      }
      case Elem::kISO8601TZ:
      case Elem::kISO8601ColonTZ:
      case Elem::kISO8601ShortTZ:
      case Elem::kNumTZ:
      case Elem::kNumColonTZ:
      case Elem::kNumShortTZ:
        ok = GetNumericZone(v, ch.elem, offset);
        break;
      case Elem::kFracSecond0:
        // Zeros in the layout fix the count: ".000" takes ".123" but not ".12".
        ok = GetFraction(v, ch.digits, nanos);
        break;
      case Elem::kFracSecond9:
        // An optional fraction: absent is fine.
        if (!v.empty() && (v[0] == '.' || v[0] == ',')) ok = GetFraction(v, 0, nanos);
        break;
    }
    if (!ok) return cannot(before, ch.text);
  }
  if (!v.empty()) {
    return std::unexpected(Error(fmt::format("parsing time {}: extra text: {}", Quote(value), Quote(v))));
  }
  // Applies only if the layout had both a 12-hour element and an AM/PM mark: 01 PM becomes 13, 12
  // PM stays 12 and 12 AM becomes 0.
  if (pm >= 0 && hour12) {
    if (pm == 1 && hour < 12) hour += 12;
    if (pm == 0 && hour == 12) hour = 0;
  }
  // Checked only now, since the month and year may follow the day in the layout. 31 Feb 2018 fails
  // here because DaysIn gives 28.
  if (day < 1 || day > DaysIn(month, year)) return out_of_range("day");

  int32_t a = offset < 0 ? -offset : offset;
  // The sign is written apart from the amount, so the division works on a positive number: -12600
  // gives a = 12600, then 3 hours and 210 % 60 = 30 minutes, "-03:30".
  std::string zone = offset == 0 ? "Z" : fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}", year, month, day, hour, minute,
                                 second, nanos, zone);
  // The fraction always has nine digits in this text. An error from ParseRFC3339 goes to the
  // caller unchanged.
  return Time::ParseRFC3339(text);
}

}  // namespace quork
