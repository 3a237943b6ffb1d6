#pragma once

// Messages received from the data server, decoded from the payload of a data frame.

#include <cstdint>
#include <memory>
#include <optional>

#include "protocol/frame.h"
#include "protocol/types/base/base.h"

namespace tolvaren::protocol {

struct ZerazStream {
    uint32_t streamId = 0;
    base::Buffer payload;
};

ZerazStream NewZerazStream(uint32_t streamId, base::Buffer payload);

struct ZerazResponse {
    ResponseStatus StatusCode = 0;
    std::unique_ptr<base::Type> Param;  // null when absent
};

struct ZerazRequest {
    CommandCategory Category = 0;
    CommandMethod Method = 0;
    uint32_t Timeout = 0;
    std::unique_ptr<base::Type> Param;  // null when absent
};

struct ZerazServerMessage {
    bool isResponse = false;
    uint32_t requestId = 0;
    std::optional<ZerazResponse> response;  // set when isResponse
    std::optional<ZerazRequest> request;    // set otherwise
};

// Fields the payload is too short to hold read as 0; bytes after the parameter are ignored. A
// response's parameter is decoded only with status Ok. Throws the failures of base::Decode.
ZerazServerMessage Decode(ZerazStream stream);

}  // namespace tolvaren::protocol
