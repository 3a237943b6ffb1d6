#include "protocol/types/db_connection.h"

namespace tolvaren::types {

void DBConnection::Write(base::Buffer& buffer) const {
    base::PutU16(buffer, recordKindDBConnection);
    base::WriteTaggedInt(buffer, InstanceId);
    base::WriteTaggedInt24(buffer, Total);
    base::WriteTaggedInt24(buffer, Active);
}

}  // namespace tolvaren::types
