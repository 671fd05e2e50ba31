/*
 * Turns a program's argument list into values in the caller's own variables and renders the help
 * text. Flags are registered first through Int, String and Bool, which write the default into the
 * target and record a pointer to it in flags_. Parse then walks the arguments, looks names up with
 * Find and stores values through Set, so each target must still exist when Parse runs. Usage and
 * Defaults read the same records.
 */
#include "app/flags.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace quork::flags {
namespace {

// Parses an integer with an optional sign and a base prefix (0x, 0o, 0b, or a
// leading 0 for octal); underscores are allowed only with a prefix, between
// digits. Returns "" or "parse error" / "value out of range".
std::string ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return "parse error";
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return "parse error";
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an upper-case prefix letter to lower case, so 0X1F and 0x1f both
    // select base 16.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'o') base = 8;
    else if (p == 'b') base = 2;
    if (base != 10) {
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // Only the 0 is dropped here, so "010" gives 8 and "09" fails because 9 is not an octal
      // digit.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;  // a leading 0 is a prefix too
    }
    if (s.empty() && base != 8) return "parse error";
  }
  // The magnitude may reach 2^63 when negative but only 2^63 - 1 otherwise, which lets the
  // smallest int64_t be parsed.
  uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  bool overflow = false;
  // Starting as if an underscore had just been read makes a leading one fail the same test as a
  // doubled one.
  char last = '_';
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || last == '_') return "parse error";
      last = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return "parse error";
    if (d >= base) return "parse error";
    any_digit = true;
    last = c;
    // Dividing the limit avoids computing a product that could wrap. With limit
    // 9223372036854775807, base 10 and last digit 8, the bound is 922337203685477579, so a value
    // of 922337203685477580 overflows, while last digit 7 still fits. The scan goes on after an
    // overflow so that a later bad character is still reported as a parse error.
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    else value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (last == '_' && !s.empty()) return "parse error";
  if (!any_digit && !(base == 8 && s.empty())) return "parse error";
  if (overflow) return "value out of range";
  // Negating in unsigned arithmetic keeps a magnitude of 2^63 well defined, where negating it as
  // int64_t would overflow.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return "";
}

// Matches these exact spellings only, so "yes" or "tRUE" is refused; out is left alone on failure.
bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

// Bytes from 0x80 up are copied unchanged, which keeps UTF-8 text readable in messages.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The kind recorded here decides the type Set casts target back to, so the two must agree.
void FlagSet::Int(std::string name, int64_t* target, int64_t default_value, std::string usage) {
  *target = default_value;
  flags_.push_back({std::move(name), Kind::kInt, target, std::to_string(default_value), std::move(usage)});
}

void FlagSet::String(std::string name, std::string* target, std::string default_value, std::string usage) {
  *target = default_value;
  // default_value is moved from here, so the copy into target has to come first.
  flags_.push_back({std::move(name), Kind::kString, target, std::move(default_value), std::move(usage)});
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  flags_.push_back({std::move(name), Kind::kBool, target, default_value ? "true" : "false", std::move(usage)});
}

// The first match wins, so a name registered twice can only be set through its earlier entry.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Returns an empty string on success or the problem text, and writes the target only once the
// value has parsed.
std::string FlagSet::Set(const Flag& flag, std::string_view value) const {
  switch (flag.kind) {
    case Kind::kInt: {
      int64_t v = 0;
      std::string problem = ParseInt(value, v);
      if (problem.empty()) *static_cast<int64_t*>(flag.target) = v;
      return problem;
    }
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = std::string(value);
      return "";
    case Kind::kBool: {
      bool v = false;
      if (!ParseBool(value, v)) return "parse error";
      *static_cast<bool*>(flag.target) = v;
      return "";
    }
  }
  return "parse error";
}

// Targets are written as the flags are met: a repeated flag keeps its last value, and a failure
// leaves the earlier flags already set.
std::expected<std::vector<std::string>, ParseFailure> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    // A lone "-" is shorter than two characters and so counts as an ordinary argument.
    if (s.size() < 2 || s[0] != '-') break;  // the first argument that is no flag
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(ParseFailure{fmt::format("bad flag syntax: {}", s)});
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Splits at the first '=', so "-name=a=b" gives the value "a=b", and "-name=" gives an empty
    // value that still counts as present.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Help is recognised only after the lookup fails, so a program can register its own "help"
      // or "h" flag.
      if (name == "help" || name == "h") return std::unexpected(ParseFailure{"", true});
      return std::unexpected(ParseFailure{fmt::format("flag provided but not defined: -{}", name)});
    }
    if (flag->kind == Kind::kBool) {
      // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
      // the flags.
      if (!has_value) value = "true";
      if (!Set(*flag, value).empty()) {
        return std::unexpected(
            ParseFailure{fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name)});
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      // The next argument is taken even if it starts with a dash, so "-n -5" sets n to -5.
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return std::unexpected(ParseFailure{fmt::format("flag needs an argument: -{}", name)});
    if (std::string problem = Set(*flag, value); !problem.empty()) {
      return std::unexpected(
          ParseFailure{fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, problem)});
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string FlagSet::Usage() const { return fmt::format("Usage of {}:\n", program_) + Defaults(); }

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorting pointers orders the listing by name while flags_ keeps its registration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    std::string_view type = f->kind == Kind::kInt ? "int" : f->kind == Kind::kString ? "string" : "";
    if (!type.empty()) line += " " + std::string(type);
    // Only a boolean with a one-letter name, such as "  -v", fits in four characters and has its
    // usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The replacement is six characters long, and skipping it keeps the search from finding the
    // newline it just inserted and looping forever.
    for (size_t p = usage.find('\n'); p != std::string::npos; p = usage.find('\n', p + 6)) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    // Defaults of 0, empty text and false are left out of the listing.
    bool zero = (f->kind == Kind::kInt && f->default_text == "0") ||
                (f->kind == Kind::kString && f->default_text.empty()) ||
                (f->kind == Kind::kBool && f->default_text == "false");
    if (!zero) {
      line += f->kind == Kind::kString ? fmt::format(" (default {})", Quote(f->default_text))
                                       : fmt::format(" (default {})", f->default_text);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace quork::flags
