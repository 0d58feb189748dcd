// Platform audio services: input-device enumeration and properties, the lid
// state, microphone authorization and capture sessions. The Linux
// implementation (PulseAudio) lives in
// platform/pulse/; tests substitute fakes. Nothing above the platform layer
// includes a header of those libraries.
//
// Device model (one place, for every implementation):
// - AudioDeviceID: a non-zero 32-bit identifier of an input device (0 = none).
// - UID: the persistent text identifier of the device, shared with capture.
// - Transport: a four-character code, most significant byte first (see
//   TransportCode below); an implementation maps its own notions onto them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brintle::runtime {
class SerialQueue;
}

namespace brintle::platform {

using AudioDeviceID = uint32_t;

constexpr uint32_t fourCC(const char (&s)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[3]));
}

namespace TransportCode {
constexpr uint32_t builtIn = fourCC("bltn");
constexpr uint32_t usb = fourCC("usb ");
constexpr uint32_t thunderbolt = fourCC("thun");
constexpr uint32_t displayPort = fourCC("dprt");
constexpr uint32_t hdmi = fourCC("hdmi");
constexpr uint32_t pci = fourCC("pci ");
constexpr uint32_t fireWire = fourCC("1394");
constexpr uint32_t avb = fourCC("eavb");
constexpr uint32_t bluetooth = fourCC("blue");
constexpr uint32_t bluetoothLE = fourCC("blea");
constexpr uint32_t virtualDevice = fourCC("virt");
constexpr uint32_t aggregate = fourCC("grup");
}  // namespace TransportCode

// Microphone authorization, values 0..3 in this order.
enum class MicAuthorization : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

// A device the capture layer can open.
struct CaptureDevice {
  std::string uid;
  std::string localizedName;
};

// Device queries. Every query may fail; failures are absent values (or 0 /
// empty lists), never exceptions. Thread-safe; each call asks afresh.
class AudioHardware {
 public:
  virtual ~AudioHardware() = default;
  virtual std::vector<AudioDeviceID> allDeviceIDs() = 0;           // platform order; empty on error
  virtual std::optional<AudioDeviceID> defaultInputDevice() = 0;   // absent when the read fails
  virtual std::optional<bool> isAlive(AudioDeviceID id) = 0;       // absent when the read fails
  virtual int inputChannelCount(AudioDeviceID id) = 0;             // 0 on error
  virtual std::optional<std::string> deviceUID(AudioDeviceID id) = 0;
  virtual std::optional<std::string> deviceName(AudioDeviceID id) = 0;
  virtual std::optional<uint32_t> transportType(AudioDeviceID id) = 0;
  virtual bool isLidClosed() = 0;  // false when it cannot be told

  virtual std::optional<CaptureDevice> captureDeviceWithUID(const std::string& uid) = 0;
  virtual std::optional<CaptureDevice> defaultCaptureDevice() = 0;

  virtual MicAuthorization micAuthorizationStatus() = 0;
  // May prompt; calls completion once, on any thread.
  virtual void requestMicAccess(std::function<void(bool granted)> completion) = 0;
};

// How delivered samples are laid out.
struct StreamDescription {
  double sampleRate = 0;
  bool isFloat = false;
  bool isBigEndian = false;
  bool isSignedInteger = false;
  bool isNonInterleaved = false;
  uint32_t bitsPerChannel = 0;
  uint32_t channelsPerFrame = 0;
};

// One captured buffer: its format and its audio buffer list (one buffer for
// interleaved data, one per channel for non-interleaved data).
struct SampleBuffer {
  bool dataReady = true;
  std::optional<StreamDescription> format;
  int64_t frameCount = 0;
  std::vector<std::vector<uint8_t>> buffers;
};

// The format the capture asks the platform to deliver: 32-bit float,
// 16000 Hz, mono, non-interleaved, little-endian.
StreamDescription requestedCaptureFormat();

// One capture from one device. Calls come from the owning session (any
// thread); buffers are delivered on the given serial queue, in capture order,
// one call at a time; runtime errors are reported on the thread that notices
// them. Every operation is safe to call more than once.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  // Creates the device input. Throws std::runtime_error whose what() is the
  // error's description when the device cannot be opened.
  virtual void openInput(const CaptureDevice& device) = 0;
  // Attaches the input and an output delivering `format` to `onBuffer` on
  // `queue`. False when either cannot be attached (nothing stays attached).
  virtual bool attachOutput(const StreamDescription& format, std::shared_ptr<runtime::SerialQueue> queue,
                            std::function<void(const SampleBuffer&)> onBuffer) = 0;
  // The handler gets the error's description when there is one.
  virtual void setRuntimeErrorHandler(std::function<void(std::optional<std::string>)> handler) = 0;
  virtual void startRunning() = 0;
  virtual bool isRunning() = 0;
  // Stops if running, removes the output callback, the error handler, the
  // input and the output. After it returns no new buffer is delivered.
  virtual void teardown() = 0;
};

// Everything a capture needs from the platform, bundled so sessions and
// commands can be given fakes.
struct AudioServices {
  std::shared_ptr<AudioHardware> hardware;
  std::function<std::unique_ptr<CaptureSession>()> makeCaptureSession;
};

// The services of this machine (PulseAudio on Linux; defined in platform/pulse/).
AudioServices systemAudioServices();

}  // namespace brintle::platform
