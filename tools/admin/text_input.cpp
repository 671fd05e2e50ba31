/*
 * Turns the bytes of a file or a typed time into one fixed form, or refuses them with a sentence
 * for the user. DecodeTextFile tries the encodings in a set order: UTF-8 mark, UTF-16 mark, valid
 * UTF-8, then Windows-1252, with IsValidUtf8 deciding between the last two. ParseAuditTime
 * likewise tries digits alone, a bare date and RFC 3339 in turn. No state is kept between calls,
 * but a bare date depends on the time zone of the process.
 */
#include "admin/text_input.h"

#include <charconv>
#include <ctime>

#include "frame/time.h"
#include "frame/unicode.h"

namespace quork::admin {
namespace {

// Windows-1252's 0x80-0x9F; 0 for the five bytes it leaves undefined.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

bool IsDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Expects digits that IsDigits has already accepted and that fit an int; the callers pass two or
// four of them.
int Number(std::string_view digits) {
  int v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t c = 0;
    // The lead byte gives the length and the top bits of the code point. 0xC0 and 0xC1 are left
    // out because they could only start overlong forms. For C3 A9 the lead leaves 3, and (3 << 6)
    // | 0x29 gives 0xE9.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    // Catches what the lead byte alone cannot show: E0 80 80 has the right shape but yields 0,
    // which is below 0x800 and so overlong.
    if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

Result<DecodedText> DecodeTextFile(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    if (!IsValidUtf8(bytes)) return Errorf("the file begins with a UTF-8 byte-order mark but is no valid UTF-8");
    return DecodedText{std::string(bytes), false};
  }
  // Has to come before the fallback: FF and FE are both letters in Windows-1252, so a UTF-16 file
  // would otherwise be converted into nonsense.
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    return Errorf("the file is UTF-16; save it as UTF-8 (CSV UTF-8 in a spreadsheet) and try again");
  }
  if (IsValidUtf8(bytes)) return DecodedText{std::string(bytes), false};
  DecodedText out;
  out.converted = true;
  out.text.reserve(bytes.size() + bytes.size() / 4);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.text.push_back(static_cast<char>(b));
    } else if (b < 0xA0) {
      const char16_t c = kCp1252High[b - 0x80];
      if (c == 0) {
        return Errorf("byte {} (0x{:02X}) is neither UTF-8 nor Windows-1252; save the file as UTF-8 and try again",
                      i + 1, b);
      }
      unicode::AppendUtf8(out.text, c);
    } else {
      unicode::AppendUtf8(out.text, b);  // Latin-1 and Windows-1252 agree from 0xA0 on
    }
  }
  return out;
}

Result<int64_t> ParseAuditTime(std::string_view text) {
  auto refuse = [&] {
    return Errorf(
        "\"{}\" is no time: give a date (2024-03-01, local midnight), RFC 3339 (2024-03-01T09:30:00Z or "
        "2024-03-01T09:30:00+01:00) or nanoseconds since 1970",
        text);
  };
  // Digits alone are always a count of nanoseconds, so 20240301 is not read as a date. A count too
  // large for int64_t is refused.
  if (IsDigits(text)) {
    int64_t nanos = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), nanos);
    if (ec != std::errc() || end != text.data() + text.size()) return refuse();
    return nanos;
  }
  if (text.size() == 10 && text[4] == '-' && text[7] == '-' && IsDigits(text.substr(0, 4)) &&
      IsDigits(text.substr(5, 2)) && IsDigits(text.substr(8, 2))) {
    const int year = Number(text.substr(0, 4)), month = Number(text.substr(5, 2)), day = Number(text.substr(8, 2));
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) return refuse();
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    const std::time_t local = std::mktime(&tm);
    // mktime normalises 2024-02-31 to March: such a date is refused.
    if (local == static_cast<std::time_t>(-1) || tm.tm_mday != day || tm.tm_mon != month - 1) return refuse();
    return Time::FromUnix(static_cast<int64_t>(local)).UnixNanos();
  }
  std::string rfc(text);
  if (rfc.size() > 10 && rfc[10] == ' ') rfc[10] = 'T';  // RFC 3339 allows a blank for the T
  for (char& c : rfc) {
    if (c == 't' || c == 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  Result<Time> time = Time::ParseRFC3339(rfc);
  if (!time) return refuse();
  return time->UnixNanos();
}

}  // namespace quork::admin
