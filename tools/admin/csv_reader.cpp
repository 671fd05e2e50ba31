/*
 * Turns CSV text into records in one pass over its bytes. Three flags hold the state of the
 * current field: begun with a quote, inside the quotes, past them. end_field stores a field and
 * resets the flags; end_record does this for the last field of a line and then stores the record.
 * The first error ends the parse, and no records are returned.
 */
#include "admin/csv_reader.h"

namespace quork::admin {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<std::vector<CsvRecord>> ParseCsv(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string_view first_line = text.substr(0, text.find('\n'));
  const char separator =
      first_line.find(',') == std::string_view::npos && first_line.find(';') != std::string_view::npos ? ';' : ',';

  std::vector<CsvRecord> records;
  CsvRecord record;
  std::string field;
  bool quoted = false;       // the field began with a quote
  bool in_quotes = false;    // inside the quoted part
  bool after_quote = false;  // the quoted part has ended
  size_t row = 1;         // the line being read
  size_t quote_row = 0;   // the line where the open quoted field began
  auto end_field = [&] {
    record.fields.push_back(quoted ? field : std::string(TrimBlanks(field)));
    field.clear();
    quoted = in_quotes = after_quote = false;
  };
  auto end_record = [&] {
    end_field();
    // A blank line arrives here as one empty field and is dropped; a line with just a separator
    // gives two empty fields and is kept.
    const bool blank = record.fields.size() == 1 && record.fields[0].empty();
    if (!blank) records.push_back(std::move(record));
    record = {};
    ++row;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c != '"') {
        if (c == '\n') ++row;
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        in_quotes = false;
        after_quote = true;
      }
      continue;
    }
    if (c == separator) {
      end_field();
    } else if (c == '\n') {
      end_record();
    } else if (c == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) {
      // the CR of a CRLF line end
    } else if (c == '"' && !after_quote && TrimBlanks(field).empty()) {
      // Drops the blanks before the opening quote. A quote after other text, as in 5" pipe, does
      // not come here and stays an ordinary character.
      field.clear();
      quoted = in_quotes = true;
      quote_row = row;
    } else if (after_quote) {
      if (c != ' ' && c != '\t') return Errorf("line {}: text after the closing quote of a field", row);
    } else {
      field += c;
    }
  }
  if (in_quotes) return Errorf("line {}: a quoted field does not end", quote_row);
  // Ends a last line that has no line feed: "a," leaves one stored field, and end_record adds the
  // empty second. After a final line feed all three tests are false, so no record is added.
  if (!field.empty() || quoted || !record.fields.empty()) end_record();
  return records;
}

}  // namespace quork::admin
