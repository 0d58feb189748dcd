// Input-device enumeration and choice, shared by both programs.
//
// listAliveInputDevices gives the `devices` reply; resolveCaptureDevice picks
// the device a capture opens: the requested UID when that device is a live
// input, else the system default input when its transport is physical, else
// the best physical device by transport priority. Bluetooth, virtual and
// aggregate devices are never chosen automatically, and the built-in
// microphone is avoided while the lid is closed.
//
// Every function is stateless, asks the hardware afresh (hot-plugged devices
// are seen by the next call), absorbs every query failure and may run on any
// thread the hardware object allows (AudioHardware is thread-safe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/audio_services.h"

namespace brintle::audio {

using platform::AudioDeviceID;

// One row of the transport table.
struct TransportInfo {
  const char* text;             // the "transport" member of a device object
  bool isPhysical;              // the "isPhysical" member
  std::optional<int> priority;  // lower wins; absent: never chosen automatically
};

// The row for a transport code; an absent (unreadable) or unknown code gives
// "other", not physical, not eligible.
TransportInfo transportInfo(std::optional<uint32_t> transportCode);

// Identifier not 0, alive reads true, and at least one input channel.
bool isLiveInputDevice(platform::AudioHardware& hw, AudioDeviceID id);

// The `devices` reply: an array of {"uid","name","transport","isDefault",
// "isPhysical"} objects in the platform's device order.
nlohmann::json listAliveInputDevices(platform::AudioHardware& hw);

// A listing as the reply's one line with its line feed; "[]" when it cannot
// be serialised (text that is not valid UTF-8).
std::string deviceListingLine(const nlohmann::json& listing);

// The requested device (UID compared after trimming the request; "auto" in
// any case or an empty request means automatic), or the automatic choice.
std::optional<AudioDeviceID> resolveInputDeviceID(platform::AudioHardware& hw,
                                                  const std::optional<std::string>& deviceUID, bool clamshellClosed);

// The automatic choice (default input when physical, else best physical
// device, with the lid rules).
std::optional<AudioDeviceID> selectPreferredPhysicalInputDeviceID(platform::AudioHardware& hw, bool clamshellClosed);

// The capture device for a session: the resolved device's capture device, or
// the platform's default capture device (possibly none).
std::optional<platform::CaptureDevice> resolveCaptureDevice(platform::AudioHardware& hw,
                                                            const std::optional<std::string>& deviceUID,
                                                            bool clamshellClosed);

}  // namespace brintle::audio
