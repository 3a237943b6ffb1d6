// The walk for processors with AVX2, BMI, PCLMUL and LZCNT (simdjson's "haswell"), built with those
// flags; chosen only where the processor has them.

#include <memory>

#include "agent/intake/one_pass.h"

#if defined(__AVX2__) && defined(__BMI__) && defined(__PCLMUL__) && defined(__LZCNT__)
#define KERNEL_FACTORY MakeHaswellKernel
#define KERNEL_TARGET "haswell"
#include "agent/intake/one_pass/walk.inc"
#else
// Another architecture: there is no such kernel.
std::unique_ptr<tolvaren::intake::onepass::Kernel> tolvaren::intake::onepass::MakeHaswellKernel() {
    return nullptr;
}
#endif
