// The compute device the recognizer runs on, as the runtime checks and the
// probe report it. On this CPU backend a device exists when the CPU has the
// instruction set the kernels need, and the kernel set is available when a
// kernel variant for this CPU is built in.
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

// The machine's device (cpuid and /proc/cpuinfo on Linux).
std::shared_ptr<ComputeDevice> systemComputeDevice();

// The architecture the program was built for: "x86_64" or "arm64".
const char* buildArchitecture();

}  // namespace brintle::platform
