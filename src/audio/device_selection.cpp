/*
 * Chooses the audio input to record from and lists the inputs that are alive, querying
 * AudioHardware afresh on each call and keeping no state. resolveCaptureDevice goes through the
 * whole chain: the requested UID, then the preferred physical device, and at last the default
 * capture device. transportInfo supplies the ranking, and isLiveInputDevice filters candidates for
 * both the listing and the selection.
 */
#include "audio/device_selection.h"

#include "runtime/json_output.h"
#include "runtime/unicode.h"

namespace brintle::audio {

namespace TC = platform::TransportCode;

// Gives a transport's label, whether it counts as physical, and its rank, where a lower number is
// preferred. Just the physical kinds carry a rank, so Bluetooth, virtual, aggregate and unknown
// devices cannot win the ranked search.
TransportInfo transportInfo(std::optional<uint32_t> code) {
  if (!code) return {"other", false, std::nullopt};
  switch (*code) {
    case TC::builtIn: return {"builtin", true, 0};
    case TC::usb: return {"usb", true, 1};
    case TC::thunderbolt: return {"thunderbolt", true, 2};
    case TC::displayPort: return {"displayport", true, 3};
    case TC::hdmi: return {"hdmi", true, 4};
    case TC::pci: return {"pci", true, 5};
    case TC::fireWire: return {"firewire", true, 6};
    case TC::avb: return {"avb", true, 7};
    case TC::bluetooth:
    case TC::bluetoothLE: return {"bluetooth", false, std::nullopt};
    case TC::virtualDevice: return {"virtual", false, std::nullopt};
    case TC::aggregate: return {"aggregate", false, std::nullopt};
    default: return {"other", false, std::nullopt};
  }
}

bool isLiveInputDevice(platform::AudioHardware& hw, AudioDeviceID id) {
  if (id == 0) return false;
  auto alive = hw.isAlive(id);
  // An unanswered query is treated like a dead device.
  if (!alive || !*alive) return false;
  return hw.inputChannelCount(id) > 0;
}

std::string deviceListingLine(const nlohmann::json& listing) {
  std::string line = runtime::serializeJsonLine(listing);
  if (line.empty()) line = "[]";
  line.push_back('\n');
  return line;
}

nlohmann::json listAliveInputDevices(platform::AudioHardware& hw) {
  // Without a default, 0 marks no entry, since isLiveInputDevice turns id 0 away.
  const AudioDeviceID defaultID = hw.defaultInputDevice().value_or(0);
  nlohmann::json list = nlohmann::json::array();
  for (AudioDeviceID id : hw.allDeviceIDs()) {
    if (!isLiveInputDevice(hw, id)) continue;
    auto rawUID = hw.deviceUID(id);
    if (!rawUID) continue;
    std::string uid = runtime::trimWhitespaceAndNewlines(*rawUID);
    if (uid.empty()) continue;
    std::string name = runtime::trimWhitespaceAndNewlines(hw.deviceName(id).value_or(""));
    if (name.empty()) name = uid;
    const TransportInfo t = transportInfo(hw.transportType(id));
    list.push_back({{"uid", uid},
                    {"name", name},
                    {"transport", t.text},
                    {"isDefault", id == defaultID},
                    {"isPhysical", t.isPhysical}});
  }
  return list;
}

std::optional<AudioDeviceID> resolveInputDeviceID(platform::AudioHardware& hw,
                                                  const std::optional<std::string>& deviceUID, bool clamshellClosed) {
  if (deviceUID) {
    const std::string wanted = runtime::trimWhitespaceAndNewlines(*deviceUID);
    if (!wanted.empty() && runtime::toLower(wanted) != "auto") {
      for (AudioDeviceID id : hw.allDeviceIDs()) {
        if (!isLiveInputDevice(hw, id)) continue;
        if (hw.deviceUID(id) == wanted) return id;
      }
    }
  }
  // Reached with no UID, a blank one, "auto" in any letter case, or a UID that matched no live
  // device.
  return selectPreferredPhysicalInputDeviceID(hw, clamshellClosed);
}

std::optional<AudioDeviceID> selectPreferredPhysicalInputDeviceID(platform::AudioHardware& hw, bool clamshellClosed) {
  std::optional<AudioDeviceID> defaultID = hw.defaultInputDevice();
  if (defaultID == AudioDeviceID{0}) defaultID.reset();

  // A default that qualifies wins without ranking, so an HDMI default is kept even when a USB
  // input is present.
  if (defaultID && isLiveInputDevice(hw, *defaultID)) {
    if (auto code = hw.transportType(*defaultID)) {
      const bool builtInWhileClosed = clamshellClosed && *code == TC::builtIn;
      if (!builtInWhileClosed && transportInfo(code).isPhysical) return defaultID;
    }
  }

  std::optional<AudioDeviceID> best;
  int bestPriority = 0;
  for (AudioDeviceID id : hw.allDeviceIDs()) {
    if (!isLiveInputDevice(hw, id)) continue;
    auto code = hw.transportType(id);
    if (!code) continue;
    auto priority = transportInfo(code).priority;
    if (!priority || (clamshellClosed && *code == TC::builtIn)) continue;
    // Strictly less, so among equal ranks the first one listed stays.
    if (!best || *priority < bestPriority) {
      best = id;
      bestPriority = *priority;
    }
  }
  if (best) return best;

  // No ranked device was found. With clamshellClosed false the caller gets no id; with it true, a
  // live default that is not built in is still accepted, for example a Bluetooth one or one
  // without a transport code.
  if (!clamshellClosed || !defaultID) return std::nullopt;
  if (isLiveInputDevice(hw, *defaultID)) {
    auto code = hw.transportType(*defaultID);
    if (!code || *code != TC::builtIn) return defaultID;
  }
  return std::nullopt;
}

std::optional<platform::CaptureDevice> resolveCaptureDevice(platform::AudioHardware& hw,
                                                            const std::optional<std::string>& deviceUID,
                                                            bool clamshellClosed) {
  // A step that yields nothing, be it the id, its UID or the lookup, falls through to the default
  // capture device.
  if (auto id = resolveInputDeviceID(hw, deviceUID, clamshellClosed)) {
    if (auto uid = hw.deviceUID(*id)) {
      const std::string trimmed = runtime::trimWhitespaceAndNewlines(*uid);
      if (!trimmed.empty()) {
        if (auto device = hw.captureDeviceWithUID(trimmed)) return device;
      }
    }
  }
  return hw.defaultCaptureDevice();
}

}  // namespace brintle::audio
