/*
 * Encodes the connection counts in 15 bytes: a two-byte kind, a tagged Int, then two tagged Int24,
 * each keeping the low 24 bits.
 */
#include "protocol/types/db_connection.h"

#include "protocol/types/base/writer.h"

namespace tolvaren::types {

void DBConnection::Write(base::Buffer& buffer) const {
    base::Writer out(buffer);
    out.U16(recordKindDBConnection);
    out.TaggedInt(InstanceId);
    out.TaggedInt24(Total);
    out.TaggedInt24(Active);
}

}  // namespace tolvaren::types
