// The CPU as the recognizer's compute device. A device exists when the
// compute layer can run its kernel set on this CPU (told by the caller, which
// asks compute), and the kernel set is available under the same condition.
// The name is the CPU model from /proc/cpuinfo and the hardware thread count.
#include <fstream>
#include <string>
#include <thread>

#include "platform/compute_device.h"

namespace brintle::platform {

namespace {

std::string trimmed(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// "model name" (x86) or "Hardware"/"Processor" (some Arm kernels) from
// /proc/cpuinfo; empty when none is there.
std::string cpuModelName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::string fallback;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, colon));
    std::string value = trimmed(line.substr(colon + 1));
    if (value.empty()) continue;
    if (key == "model name") return value;
    if (fallback.empty() && (key == "Hardware" || key == "Processor")) fallback = value;
  }
  return fallback;
}

class LinuxComputeDevice : public ComputeDevice {
 public:
  explicit LinuxComputeDevice(bool kernelSetAvailable) : kernels_(kernelSetAvailable) {}
  std::optional<std::string> deviceName() override {
    if (!kernels_) return std::nullopt;
    std::string model = cpuModelName();
    if (model.empty()) model = std::string(buildArchitecture()) + " CPU";
    unsigned threads = std::thread::hardware_concurrency();
    if (threads == 0) return model;
    return model + " (" + std::to_string(threads) + (threads == 1 ? " thread)" : " threads)");
  }
  bool kernelsAvailable() override { return kernels_; }

 private:
  bool kernels_;
};

}  // namespace

std::shared_ptr<ComputeDevice> systemComputeDevice(bool kernelSetAvailable) {
  return std::make_shared<LinuxComputeDevice>(kernelSetAvailable);
}

const char* buildArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace brintle::platform
