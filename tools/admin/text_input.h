// Checking what people type and the files they hand quork-admin before
// anything is sent: text that is no UTF-8, files saved in a spreadsheet's
// legacy code page, and the times of the audit log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork::admin {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// A text file's content as UTF-8: a UTF-8 byte-order mark, or valid UTF-8,
// is taken as it is (the mark removed); anything else is read as
// Windows-1252, the code page spreadsheets on Windows save CSV in, and
// converted (`converted` tells the caller to warn). A UTF-16 file (its
// byte-order mark) is refused: save it as UTF-8.
struct DecodedText {
  std::string text;
  bool converted = false;
};
Result<DecodedText> DecodeTextFile(std::string_view bytes);

// A time of the audit log's --from/--to as the query's bounds take it: a
// count of nanoseconds since 1970 ("1709251200000000000"), RFC 3339
// ("2024-03-01T00:00:00Z", "2024-03-01T09:30:00+01:00", "2024-03-01 09:30:00Z")
// or a date alone ("2024-03-01"), which means local midnight at its start.
// Failure: a sentence naming the forms with an example.
Result<int64_t> ParseAuditTime(std::string_view text);

}  // namespace quork::admin
