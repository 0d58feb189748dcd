// PulseAudio sources as input devices: identifiers, transports, liveness.
#include "platform/pulse/pulse_devices.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <pulse/def.h>

#include "platform/audio_services.h"

namespace brintle::platform::pulse {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

// Priority of the evidence, strongest first:
//  1. Bluetooth: device.bus "bluetooth", device.api "bluez", a bluez driver.
//  2. Filters on top of another device (device.master_device set, or
//     device.class "filter": remap, virtual, echo-cancel, LADSPA sources):
//     virtual; combined devices (module-combine-sink, device.class
//     "aggregate"): aggregate.
//  3. device.form_factor "internal": built-in.
//  4. device.bus: usb, pci (built-in when the card or port says so: a
//     "Built-in" description or an internal-mic port; HDMI/DisplayPort when
//     the port or profile says so), firewire/ieee1394, thunderbolt, hdmi,
//     displayport.
//  5. Port or profile naming hdmi / displayport without a bus.
//  6. Software sources by driver: null sink, pipe, remap, virtual,
//     loopback, and device.class "abstract": virtual.
//  7. Anything else: unknown.
uint32_t transportFromSource(const SourceFacts& s) {
  auto prop = [&](const char* key) {
    auto it = s.properties.find(key);
    return it == s.properties.end() ? std::string() : lower(it->second);
  };
  const std::string bus = prop("device.bus");
  const std::string api = prop("device.api");
  const std::string cls = prop("device.class");
  const std::string formFactor = prop("device.form_factor");
  const std::string profile = prop("device.profile.name");
  const std::string driver = lower(s.driver);
  const std::string port = lower(s.activePort);
  const std::string description = lower(s.description);
  const bool hasMaster = s.properties.count("device.master_device") > 0;

  if (bus == "bluetooth" || api == "bluez" || contains(driver, "bluez") || contains(driver, "bluetooth")) {
    return TransportCode::bluetooth;
  }
  if (contains(driver, "module-combine") || cls == "aggregate") return TransportCode::aggregate;
  if (hasMaster || cls == "filter") return TransportCode::virtualDevice;
  if (formFactor == "internal") return TransportCode::builtIn;

  auto hdmiOrDp = [&]() -> uint32_t {
    const std::string hint = port + " " + profile;
    if (contains(hint, "hdmi")) return TransportCode::hdmi;
    if (contains(hint, "displayport")) return TransportCode::displayPort;
    return 0;
  };
  if (bus == "usb") return TransportCode::usb;
  if (bus == "pci") {
    if (contains(port, "internal-mic") || contains(description, "built-in")) return TransportCode::builtIn;
    if (uint32_t c = hdmiOrDp()) return c;
    return TransportCode::pci;
  }
  if (bus == "firewire" || bus == "ieee1394") return TransportCode::fireWire;
  if (bus == "thunderbolt") return TransportCode::thunderbolt;
  if (bus == "hdmi") return TransportCode::hdmi;
  if (bus == "displayport") return TransportCode::displayPort;
  if (uint32_t c = hdmiOrDp()) return c;

  static const char* const softwareDrivers[] = {"module-null-sink", "module-pipe-source", "module-remap-source",
                                                "module-virtual-source", "module-loopback", "module-echo-cancel",
                                                "module-ladspa"};
  for (const char* d : softwareDrivers) {
    if (contains(driver, d)) return TransportCode::virtualDevice;
  }
  if (cls == "abstract") return TransportCode::virtualDevice;
  return fourCC("unkn");
}

bool isSourceAlive(int sourceState, bool activePortUnavailable) {
  const bool stateAlive =
      sourceState == PA_SOURCE_RUNNING || sourceState == PA_SOURCE_IDLE || sourceState == PA_SOURCE_SUSPENDED;
  return stateAlive && !activePortUnavailable;
}

bool lidClosedUnder(const std::string& lidDirectory) {
  std::error_code ec;
  std::filesystem::directory_iterator it(lidDirectory, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    std::ifstream in(entry.path() / "state");
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    if (contains(lower(text.str()), "closed")) return true;
  }
  return false;
}

}  // namespace brintle::platform::pulse
