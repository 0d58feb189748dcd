// The instruction-set extensions of this CPU that the program uses, read once
// per process (cpuid and the operating system's saved-register state on
// x86-64). The compute layer picks its kernel table from them and the
// platform layer's compute device reports them. Thread-safe.
#pragma once

namespace brintle::runtime {

struct CpuFeatures {
  // AVX2 with FMA and F16C, and the OS saves the 256-bit registers.
  bool avx2 = false;
  // AVX-512 F, DQ, BW and VL on top of avx2, and the OS saves the 512-bit registers.
  bool avx512 = false;
};

const CpuFeatures& cpuFeatures();

}  // namespace brintle::runtime
