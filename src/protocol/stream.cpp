/*
 * Splits the payload of one data frame into a response or a request. Decode walks it with a single
 * cursor, so the order of the reads is the wire layout: a kind byte and a request id, then the
 * fields of the chosen branch, and last the tagged parameter.
 */
#include "protocol/stream.h"

#include <algorithm>
#include <utility>

#include "protocol/wire.h"

namespace tolvaren::protocol {

ZerazStream NewZerazStream(uint32_t streamId, base::Buffer payload) {
    return ZerazStream{streamId, std::move(payload)};
}

ZerazServerMessage Decode(ZerazStream stream) {
    ZerazServerMessage message;
    // Fields the payload is too short to hold read as 0.
    protocol::LenientReader cursor(stream.payload.data(), stream.payload.size());
    auto decodeParam = [&cursor] {
        // base::Decode advances only these local copies and the cursor itself stays put, so the
        // parameter has to be the last thing read.
        const uint8_t* data = cursor.Data();
        size_t size = cursor.Size();
        return base::Decode(data, size);
    };
    message.isResponse = cursor.Fixed(1) == 0x01;
    message.requestId = static_cast<uint32_t>(cursor.Fixed(4));
    if (message.isResponse) {
        ZerazResponse& response = message.response.emplace();
        response.StatusCode = static_cast<ResponseStatus>(cursor.Fixed(1));
        if (response.StatusCode == ResponseStatusOk && cursor.Size() > 0) {
            response.Param = decodeParam();
        }
    } else {
        ZerazRequest& request = message.request.emplace();
        request.Timeout = static_cast<uint32_t>(cursor.Fixed(4));
        request.Category = static_cast<CommandCategory>(cursor.Fixed(2));
        request.Method = static_cast<CommandMethod>(cursor.Fixed(1));
        request.Param = decodeParam();
    }
    return message;
}

}  // namespace tolvaren::protocol
