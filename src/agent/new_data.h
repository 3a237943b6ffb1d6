#pragma once

// Builds a transaction's profile record from the "profiles" list a slave reports: reads the
// entries through the JSON binder and turns them into the wire types of protocol/types/profile.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "protocol/types/profile/abstract.h"
#include "protocol/types/text_record.h"

namespace tolvaren::profile {

// Stores a text for the data server and returns its hash; may throw utils::Failure. It is called
// synchronously: the caller sends text records in order before the profile that refers to them.
using RecordTextFunc = std::function<int32_t(types::TextRecordType kind, std::string_view text)>;

// One entry per element of `profiles`, in order; a value that is not an array gives no entries.
// Calls `recordText` once per SQL statement with the statement's normalised text. Throws
// utils::Failure for an entry that cannot be built; no partial profile is returned.
Data NewData(int64_t txid, int32_t serviceHash, simdjson::dom::element profiles,
             const RecordTextFunc& recordText);

// The same for a lookup that may have failed: a missing "profiles" gives no entries.
Data NewData(int64_t txid, int32_t serviceHash,
             simdjson::simdjson_result<simdjson::dom::element> profiles,
             const RecordTextFunc& recordText);

// The name inside a pyformat placeholder: its characters without the first two and the last two
// (%(id)s gives id), each invalid UTF-8 byte read as one U+FFFD. None with fewer than 4
// characters.
std::optional<std::string> PyformatName(std::string_view placeholder);

}  // namespace tolvaren::profile
