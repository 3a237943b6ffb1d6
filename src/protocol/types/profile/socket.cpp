#include "protocol/types/profile/socket.h"

#include <fmt/format.h>

namespace tolvaren::profile {

void Socket::WritePack(const DataType& data, base::Buffer& buffer) const {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "Socket[addr={},port={},localport={}]", Host, HostPort,
                   LocalPort);

    size_t mark = base::BeginPack(buffer, 4);
    base::WriteRawNumber(buffer, data.StartTime);
    base::WriteRawNumber(buffer, data.StartCPU);
    base::WriteRawNumber(buffer, 7);  // where a Message has its elapsed time
    base::WriteRawString(buffer, std::string_view(text.data(), text.size()));
    base::EndSized(buffer, mark);
}

}  // namespace tolvaren::profile
