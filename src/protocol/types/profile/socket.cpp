/*
 * Renders a socket's endpoints as one text and packs it in the four-value layout that a Message
 * uses.
 */
#include "protocol/types/profile/socket.h"

#include <fmt/format.h>

namespace tolvaren::profile {

void Socket::WritePack(const DataType& data, base::Writer& out) const {
    // Host "db" with ports 5432 and 40000 gives "Socket[addr=db,port=5432,localport=40000]".
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "Socket[addr={},port={},localport={}]", Host, HostPort,
                   LocalPort);

    const auto pack = out.BeginPack(4);
    out.RawNumber(data.StartTime);
    out.RawNumber(data.StartCPU);
    out.RawNumber(7);  // where a Message has its elapsed time
    out.RawString(std::string_view(text.data(), text.size()));
    out.End(pack);
}

}  // namespace tolvaren::profile
