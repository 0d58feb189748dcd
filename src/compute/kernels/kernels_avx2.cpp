#include "compute/kernels/dispatch.h"
namespace brintle::compute::kernels {
const Kernels* avx2Table() { return nullptr; }
}
