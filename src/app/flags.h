// A command-line flag parser in the common Go style:
//   -name value, -name=value, --name value, --name=value;
//   a boolean flag is set by -name and switched off only by -name=false;
//   parsing stops at the first argument that is no flag, or after "--".
// Values: integers in decimal, or with a 0x/0o/0b prefix or a leading 0
// (octal); booleans 1 t T TRUE true True 0 f F FALSE false False.
//
// Not thread-safe; used once at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quork::flags {

// Why parsing stopped. `message` is the parser's own text (empty for a help
// request, which prints only the usage listing).
struct ParseFailure {
  std::string message;
  bool help = false;
};

class FlagSet {
 public:
  explicit FlagSet(std::string program_name) : program_(std::move(program_name)) {}

  // Defines a flag; `target` receives the default now and the parsed value
  // later. `target` must outlive the FlagSet's Parse().
  void Int(std::string name, int64_t* target, int64_t default_value, std::string usage);
  void String(std::string name, std::string* target, std::string default_value, std::string usage);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);

  // Parses `args` (without the program name). Returns the arguments left
  // after the flags. Messages:
  //   "bad flag syntax: <arg>", "flag provided but not defined: -<name>",
  //   "flag needs an argument: -<name>",
  //   "invalid boolean value \"<v>\" for -<name>: parse error",
  //   "invalid value \"<v>\" for flag -<name>: parse error" (or "value out of range");
  // -h and -help, unless defined, ask for help.
  std::expected<std::vector<std::string>, ParseFailure> Parse(const std::vector<std::string>& args);

  // "Usage of <program>:\n" followed by Defaults().
  std::string Usage() const;
  // One entry per flag, sorted by name:
  //   "  -port int\n    \tthe port on which the service runs (default 5000)\n"
  // (a one-letter flag without a type keeps its help on the same line; a
  // zero default is not shown).
  std::string Defaults() const;

 private:
  enum class Kind { kInt, kString, kBool };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string default_text;
    std::string usage;
  };
  const Flag* Find(std::string_view name) const;
  std::string Set(const Flag& flag, std::string_view value) const;  // "" or the reason

  std::string program_;
  std::vector<Flag> flags_;
};

// Go's %q of a text: double quotes, with \" \\ and control bytes escaped.
std::string Quote(std::string_view text);

}  // namespace quork::flags
