#include "protocol/stream.h"

#include <algorithm>
#include <utility>

namespace tolvaren::protocol {
namespace {

// Reads big-endian integers from the front of a payload; an integer the payload is too short to
// hold consumes what is left and reads as 0.
class Cursor {
  public:
    explicit Cursor(const base::Buffer& buffer) : data(buffer.data()), size(buffer.size()) {}

    uint64_t Read(size_t width) {
        if (size < width) {
            data += size;
            size = 0;
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) value = value << 8 | data[i];
        data += width;
        size -= width;
        return value;
    }

    std::unique_ptr<base::Type> DecodeParam() { return base::Decode(data, size); }
    bool Exhausted() const { return size == 0; }

  private:
    const uint8_t* data;
    size_t size;
};

}  // namespace

ZerazStream NewZerazStream(uint32_t streamId, base::Buffer payload) {
    return ZerazStream{streamId, std::move(payload)};
}

ZerazServerMessage Decode(ZerazStream stream) {
    ZerazServerMessage message;
    Cursor cursor(stream.payload);
    message.isResponse = cursor.Read(1) == 0x01;
    message.requestId = static_cast<uint32_t>(cursor.Read(4));
    if (message.isResponse) {
        ZerazResponse& response = message.response.emplace();
        response.StatusCode = static_cast<ResponseStatus>(cursor.Read(1));
        if (response.StatusCode == ResponseStatusOk && !cursor.Exhausted()) {
            response.Param = cursor.DecodeParam();
        }
    } else {
        ZerazRequest& request = message.request.emplace();
        request.Timeout = static_cast<uint32_t>(cursor.Read(4));
        request.Category = static_cast<CommandCategory>(cursor.Read(2));
        request.Method = static_cast<CommandMethod>(cursor.Read(1));
        request.Param = cursor.DecodeParam();
    }
    message.stream = std::move(stream);
    return message;
}

}  // namespace tolvaren::protocol
