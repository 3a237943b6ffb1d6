#include "protocol/types/db_connection.h"

#include "protocol/types/base/writer.h"

namespace tolvaren::types {

void DBConnection::Write(base::Buffer& buffer) const {
    base::Writer out(buffer);
    out.U16(recordKindDBConnection);
    out.LeadAndLow(base::TagInt, static_cast<uint32_t>(InstanceId), 4);
    out.LeadAndLow(base::TagInt24, static_cast<uint32_t>(Total), 3);
    out.LeadAndLow(base::TagInt24, static_cast<uint32_t>(Active), 3);
}

}  // namespace tolvaren::types
