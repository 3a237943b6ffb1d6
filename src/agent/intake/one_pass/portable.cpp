// The walk for any processor: simdjson's kernels for the flags the whole build has.

#define KERNEL_FACTORY MakePortableKernel
#define KERNEL_TARGET "portable"
#include "agent/intake/one_pass/walk.inc"
