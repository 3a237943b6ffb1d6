#pragma once

// Decodes the records the daemon sends to the data server into readable fields, element by
// element as the data server reads them. Checks the constant parts of every layout too, so that a
// record that drifts from its format is reported, not shown half right.

#include <array>
#include <string>
#include <string_view>

#include "common/node.h"
#include "common/raw_reader.h"
#include "protocol/protocol.h"
#include "protocol/types/base/base.h"

namespace tolvaren::tools {

// Every kind of record, in the order a summary lists them.
inline constexpr std::array<std::string_view, 11> RecordKindNames = {
    "session",         "text",    "realtime_metric", "cpu_time",
    "db_connection",   "gc_time", "gc_count",        "gc_generation_time",
    "active_services", "profile", "transaction"};

struct Record {
    std::string kind;  // one of RecordKindNames
    Node fields;       // an object
};

// The parameter of the session request, a tagged Map.
Record ReadSession(const base::Type* param);

// The parameter of a CommandAgentData request: with CommandMethodPutRecord a record in tagged
// form, with CommandMethodPutRawRecord one in raw form. Throws utils::Failure for an unknown record
// kind, a malformed record, or bytes left behind it.
Record ReadAgentData(protocol::CommandMethod method, RawReader param);

// A decoded tagged value; absent values become null.
Node DescribeTagged(const base::Type* value);

}  // namespace tolvaren::tools
