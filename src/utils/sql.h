#pragma once

// Scanners over an SQL statement as the application wrote it. Both walk the bytes once, never fail
// and treat every non-ASCII byte as an ordinary byte, so multi-byte characters pass through intact.
// Offsets count bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::utils {

struct SQLBoundParameters {
    std::string normalized;                 // each string literal reduced to '$' between quotes
    std::vector<std::string> placeholders;  // %-placeholders (up to a space) and "?", in order
    std::vector<int64_t> offsets;           // offset of each placeholder in `normalized`
};

struct SQLInlineParameters {
    std::string normalized;  // each number as '#', each string literal as '$' between quotes
    std::string params;      // the literal values, comma-separated; "," inside one is "_t5_c_"
    std::vector<int64_t> offsets;  // offset of each '#' and '$' in `normalized`
};

// Finds the bind placeholders and normalises the text that is recorded for the statement.
SQLBoundParameters ParseSQLBoundParameter(std::string_view sql);
// The same into `out`, whose earlier content is replaced; a caller that scans many statements
// reuses its memory.
void ParseSQLBoundParameter(std::string_view sql, SQLBoundParameters& result);

// Collects the numbers and string literals written into the statement itself.
SQLInlineParameters ParseSQLInlineParameter(std::string_view sql);
void ParseSQLInlineParameter(std::string_view sql, SQLInlineParameters& out);

}  // namespace tolvaren::utils
