// The compute device the recognizer runs on, as the runtime checks and the
// probe report it. On this CPU backend a device exists when the compute
// layer runs its kernel set on this CPU, and the kernel set is available
// under the same condition; compute decides that (compute/kernel_set.h),
// and the caller, which sits above both layers, passes its answer here.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace brintle::platform {

class ComputeDevice {
 public:
  virtual ~ComputeDevice() = default;
  // The device's name (for example the CPU model and thread count); absent
  // when there is no usable device.
  virtual std::optional<std::string> deviceName() = 0;
  // Whether the compiled kernel set for this device is available.
  virtual bool kernelsAvailable() = 0;
};

// The machine's device (/proc/cpuinfo on Linux), present when
// `kernelSetAvailable` (compute::kernelSetAvailable()).
std::shared_ptr<ComputeDevice> systemComputeDevice(bool kernelSetAvailable);

// The architecture the program was built for: "x86_64" or "arm64".
const char* buildArchitecture();

}  // namespace brintle::platform
