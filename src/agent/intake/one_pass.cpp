#include "agent/intake/one_pass.h"

#include <simdjson.h>

namespace tolvaren::intake::onepass {

std::vector<std::unique_ptr<Kernel>> RunnableKernels() {
    std::vector<std::unique_ptr<Kernel>> kernels;
    // simdjson's own detection of the processor, which chose its first stage's kernel too.
    const simdjson::implementation* haswell = simdjson::get_available_implementations()["haswell"];
    if (haswell != nullptr && haswell->supported_by_runtime_system()) {
        if (std::unique_ptr<Kernel> kernel = MakeHaswellKernel())
            kernels.push_back(std::move(kernel));
    }
    kernels.push_back(MakePortableKernel());
    return kernels;
}

}  // namespace tolvaren::intake::onepass
