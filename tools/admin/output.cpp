/*
 * Turns parsed answers into text: aligned tables, CSV, labelled lines and local times. RenderTable
 * and RenderLabelled pass cells and values through Printable, and DisplayWidth counts characters
 * instead of bytes so that the padding lines up for non-ASCII names. RenderCsv takes the same
 * Table but keeps control characters in its cells and applies its own quoting. Table headers and
 * labels are written as given.
 */
#include "admin/output.h"

#include <algorithm>

namespace quork::admin {

std::optional<OutputFormat> ParseOutputFormat(std::string_view name) {
  if (name == "table") return OutputFormat::kPeople;
  if (name == "json") return OutputFormat::kJson;
  if (name == "csv") return OutputFormat::kCsv;
  if (name == "jsonl") return OutputFormat::kJsonl;
  return std::nullopt;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out.push_back('?');
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out.push_back('?');  // U+0080..U+009F, the C1 controls (CSI among them)
      // Both bytes of the pair become one '?'; the second one left alone would be broken UTF-8.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is two bytes and counts
// once.
size_t DisplayWidth(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

std::string RenderTable(const Table& table) {
  const size_t columns = table.headers.size();
  std::vector<std::vector<std::string>> cells;
  cells.reserve(table.rows.size() + 1);
  cells.push_back(table.headers);
  for (const auto& row : table.rows) {
    std::vector<std::string> printable;
    // Gives each row exactly as many cells as there are headers, so the loops below can index
    // without a check: missing cells are blank, extra ones dropped.
    for (size_t i = 0; i < columns; ++i) printable.push_back(i < row.size() ? Printable(row[i]) : std::string());
    cells.push_back(std::move(printable));
  }
  std::vector<size_t> widths(columns, 0);
  for (const auto& row : cells) {
    for (size_t i = 0; i < columns; ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  }
  std::string out;
  for (const auto& row : cells) {
    std::string line;
    for (size_t i = 0; i < columns; ++i) {
      if (i > 0) line += "  ";
      line += row[i];
      // The last column is not padded. No width is smaller than a cell in its column, so the
      // subtraction cannot wrap.
      if (i + 1 < columns) line.append(widths[i] - DisplayWidth(row[i]), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

namespace {

std::string CsvCell(std::string_view cell) {
  std::string text(cell);
  // The apostrophe goes in before the quoting test so that it ends up inside the quotes: =1,2
  // becomes "'=1,2". A negative number gets one as well.
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                        text[0] == '\r')) {
    text.insert(text.begin(), '\'');
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

void AppendCsvRow(std::string& out, const std::vector<std::string>& row, size_t columns) {
  for (size_t i = 0; i < columns; ++i) {
    if (i > 0) out += ',';
    if (i < row.size()) out += CsvCell(row[i]);
  }
  out += '\n';
}

}  // namespace

std::string RenderCsv(const Table& table) {
  std::string out;
  AppendCsvRow(out, table.headers, table.headers.size());
  for (const auto& row : table.rows) AppendCsvRow(out, row, table.headers.size());
  return out;
}

std::string RenderLabelled(const Labelled& lines) {
  size_t width = 0;
  for (const auto& [label, value] : lines) {
    // Only labels that will be printed count. With Name and Email the width is 6 including the
    // colon, so "Name:" is followed by 6 - 4 - 1 + 2 = 3 blanks and "Email:" by 2.
    if (!value.empty()) width = std::max(width, DisplayWidth(label) + 1);
  }
  std::string out;
  for (const auto& [label, value] : lines) {
    if (value.empty()) continue;
    out += label;
    out += ':';
    out.append(width - DisplayWidth(label) - 1 + 2, ' ');
    out += Printable(value);
    out += '\n';
  }
  return out;
}

std::string LocalTimeText(const Time& time) { return time.Local().Format("%Y-%m-%d %H:%M:%S"); }

std::string LocalTimeFromRfc3339(std::string_view text) {
  auto time = Time::ParseRFC3339(text);
  if (!time) return std::string(text);
  // Given this empty text as a value, RenderLabelled leaves the line out.
  if (time->IsZero()) return "";
  return LocalTimeText(*time);
}

std::optional<Time> TimeFromCount(int64_t count) {
  if (count <= 0) return std::nullopt;
  // An instant in 2023 is 1700000000 in seconds and a thousand times more in each finer unit, so
  // each unit falls in a band of its own: 1700000000000 is past the first limit and below the
  // second, and is read as milliseconds.
  if (count < 100'000'000'000) return Time::FromUnix(count);
  if (count < 100'000'000'000'000) return Time::FromUnixNanos(count * 1'000'000);
  if (count < 100'000'000'000'000'000) return Time::FromUnixNanos(count * 1'000);
  return Time::FromUnixNanos(count);
}

}  // namespace quork::admin
