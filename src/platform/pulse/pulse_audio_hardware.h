// PulseAudioHardware: AudioHardware over a PulseAudio server (device model in
// pulse_devices.h). Keeps one connection, reconnecting on the next query when
// it was lost; every query reads the server afresh. Thread-safe (queries are
// serialised by one mutex).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_services.h"

namespace brintle::platform::pulse {

class PulseConnection;
struct SourceSnapshot;

class PulseAudioHardware final : public AudioHardware {
 public:
  // `lidDirectory`: where the ACPI lid state files live.
  explicit PulseAudioHardware(std::string lidDirectory = "/proc/acpi/button/lid");
  ~PulseAudioHardware() override;

  std::vector<AudioDeviceID> allDeviceIDs() override;
  std::optional<AudioDeviceID> defaultInputDevice() override;
  std::optional<bool> isAlive(AudioDeviceID id) override;
  int inputChannelCount(AudioDeviceID id) override;
  std::optional<std::string> deviceUID(AudioDeviceID id) override;
  std::optional<std::string> deviceName(AudioDeviceID id) override;
  std::optional<uint32_t> transportType(AudioDeviceID id) override;
  bool isLidClosed() override;

  std::optional<CaptureDevice> captureDeviceWithUID(const std::string& uid) override;
  std::optional<CaptureDevice> defaultCaptureDevice() override;

  MicAuthorization micAuthorizationStatus() override;
  void requestMicAccess(std::function<void(bool granted)> completion) override;

 private:
  // A ready connection (made afresh when missing or broken), or nullptr with
  // the PA error code in `errorCode`. Called with mutex_ held.
  PulseConnection* connection(int* errorCode = nullptr);
  std::optional<SourceSnapshot> sourceByIndex(uint32_t index);
  std::optional<SourceSnapshot> sourceByName(const std::string& name);
  std::optional<std::string> defaultSourceName();

  std::mutex mutex_;
  std::unique_ptr<PulseConnection> connection_;
  std::string lidDirectory_;
};

}  // namespace brintle::platform::pulse
