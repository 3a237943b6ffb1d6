// What the daemon itself parses for its metrics: the "metrics_listen" value (through the
// configuration, as at start) and the frames it counts as written. Any input must give an answer
// without reading out of bounds, and a parsed address must read back the same when written out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/written_count.h"
#include "utils/config.h"
#include "utils/stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvaren;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        // Frames as the writer hands them over, cut anywhere.
        utils::Stats stats;
        protocol::CountWritten(stats, data + 1, size - 1);
        if (stats.framesWritten > (size - 1) / 4) std::abort();
        return 0;
    }
    utils::ConfigDocument document{"[TOLVAREN]\nmetrics_listen = " + std::string(rest) + "\n"};
    const std::string value = utils::ReadConfig(document).config.MetricsListen;
    if (std::optional<utils::ListenAddress> address = utils::ParseListenAddress(value)) {
        std::string again = address->path;
        if (again.empty()) {
            again = address->host.find(':') == std::string::npos ? address->host
                                                                 : "[" + address->host + "]";
            again += ":" + std::to_string(address->port);
        }
        std::optional<utils::ListenAddress> reread = utils::ParseListenAddress(again);
        if (!reread || reread->path != address->path || reread->host != address->host ||
            reread->port != address->port)
            std::abort();
    }
    return 0;
}
