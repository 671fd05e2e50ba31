// Reading CSV files as spreadsheets write them (RFC 4180): quoted fields
// with "" for a quote and line breaks inside, CRLF or LF line ends, a UTF-8
// byte-order mark at the start, and ';' as the separator when the first line
// has semicolons but no comma (what spreadsheets write in many locales).
// Blank lines are skipped; unquoted fields lose blanks at both ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace quork::admin {

struct CsvRecord {
  std::vector<std::string> fields;
};

// The records of `text`. Failure: a quoted field that does not end, or text
// after a closing quote ("line N: ...").
Result<std::vector<CsvRecord>> ParseCsv(std::string_view text);

}  // namespace quork::admin
