// Decodes arbitrary bytes as a data-server parameter: it must either yield a value or fail with a
// Failure, never crash, hang or allocate without bound.
#include <cstddef>
#include <cstdint>

#include "protocol/types/base/base.h"
#include "utils/failure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        auto value = tolvaren::base::Decode(data, size);
        if (value) {
            tolvaren::base::Buffer buffer;
            value->Write(buffer);
        }
    } catch (const tolvaren::utils::Failure&) {
    }
    return 0;
}
