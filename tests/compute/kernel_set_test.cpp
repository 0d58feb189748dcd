// The public face of the kernel set: the availability answer follows the
// CPU's features as the table choice does, and the row kernel gives the
// reference loop's results through the chosen table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "compute/kernel_set.h"
#include "compute/kernels/dispatch.h"
#include "runtime/cpu_features.h"

namespace brintle::compute {
namespace {

TEST(KernelSet, AvailableExactlyWhereTheCpuRunsIt) {
#if defined(__x86_64__)
  EXPECT_EQ(kernelSetAvailable(), runtime::cpuFeatures().avx2);
#elif defined(__aarch64__)
  EXPECT_TRUE(kernelSetAvailable());
#else
  EXPECT_FALSE(kernelSetAvailable());
#endif
}

TEST(KernelSet, ClipLog10MaxAgreesWithTheReference) {
  // Below the floor, the floor itself, powers of ten and odd values, over a
  // length that leaves a tail after the vector lanes.
  std::vector<float> values = {0.0f, 1e-12f, 1e-10f, 1e-3f, 0.5f, 1.0f, 2.0f, 10.0f, 123.456f, 1e6f, 3.0f};
  std::vector<float> ref = values;
  const float refMax = kernels::reference().clipLog10Max(ref.data(), int64_t(ref.size()));
  const float max = clipLog10Max(values.data(), int64_t(values.size()));
  EXPECT_NEAR(max, refMax, 1e-5f);
  EXPECT_NEAR(max, 6.0f, 1e-5f);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], ref[i], 1e-5f) << i;
  EXPECT_NEAR(values[0], -10.0f, 1e-5f);
  EXPECT_EQ(clipLog10Max(values.data(), 0), -std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace brintle::compute
