// The forms in which quork-admin prints an answer, and the pieces the
// people's form is made of: aligned tables, labelled lines, CSV, local times.
//
// JSON is the service's answer exactly as it came (indented with --pretty);
// the other forms are made from the parsed answer by a command's view
// (views.h). Every text that came from the service is made printable before
// it reaches a terminal: a member's name cannot move the cursor or change
// the terminal's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/time.h"

namespace quork::admin {

enum class OutputFormat {
  kPeople,  // tables and labelled lines, local times ("table" on the command line)
  kJson,    // the service's answer as it came
  kCsv,     // a header row and one row per entry, for spreadsheets
  kJsonl,   // one JSON value per line, for log tools
};

// "table", "json", "csv", "jsonl"; nullopt for anything else.
std::optional<OutputFormat> ParseOutputFormat(std::string_view name);
inline constexpr std::string_view kOutputFormatNames[] = {"table", "json", "csv", "jsonl"};

// `text` with every control character (C0, DEL, C1) replaced by '?'.
std::string Printable(std::string_view text);
// The number of characters (UTF-8 code points) of `text`: its width on a
// terminal for the scripts an administrator's names are written in.
size_t DisplayWidth(std::string_view text);

struct Table {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;  // each as long as headers
};

// Columns aligned, two spaces apart, the header row first, no trailing
// blanks, one line feed per row. Cells are made printable.
std::string RenderTable(const Table& table);
// RFC 4180 (LF line ends): the header row, then one row per entry; a cell is
// quoted when it holds a comma, a quote or a line break. A cell that a
// spreadsheet would run as a formula (beginning with = + - @ or a tab or CR)
// gets a leading apostrophe.
std::string RenderCsv(const Table& table);

// "Label:  value" lines with the values aligned; entries with an empty value
// are left out. Values are made printable.
using Labelled = std::vector<std::pair<std::string, std::string>>;
std::string RenderLabelled(const Labelled& lines);

// A time for people: the local wall clock, "2024-03-01 14:05:09".
std::string LocalTimeText(const Time& time);
// RFC 3339 text read as an instant and shown in local time; the zero time
// (0001-01-01T00:00:00Z, "no time") gives "", other text is returned as it is.
std::string LocalTimeFromRfc3339(std::string_view text);
// A count since 1970 whose unit the backend does not state, read by its size:
// seconds, milliseconds, microseconds or nanoseconds (any instant between
// 1973 and 2262 reads right, whatever the unit). nullopt for 0 and negative counts.
std::optional<Time> TimeFromCount(int64_t count);

// "yes" / "no".
inline std::string YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace quork::admin
