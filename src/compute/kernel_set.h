// The kernel set of this build as the rest of the program sees it: whether
// this CPU can run the kernels the recogniser is built for, and the few
// kernels other layers call on raw rows. The table behind them is chosen
// once per process (kernels/dispatch.h, internal to this layer). Thread-safe.
#pragma once

#include <cstdint>

namespace brintle::compute {

// Whether this CPU runs the kernel set the recogniser is built for: on
// x86-64 the AVX2 table (AVX2, FMA and F16C, with the registers saved by the
// operating system; AVX-512 CPUs included), on 64-bit Arm the loops compiled
// for it; never on other targets.
bool kernelSetAvailable();

// p[i] = log10(max(p[i], 1e-10)) with this CPU's kernel table; returns the
// largest result (-infinity for n == 0). Accurate to about 1e-6 absolute
// (the log-mel features). Single-threaded.
float clipLog10Max(float* p, int64_t n);

}  // namespace brintle::compute
