/*
 * Checks the decisions made about a PulseAudio source: which transport code its properties,
 * module, port and description lead to, whether its state and port make it usable, and also
 * whether a laptop lid is closed. The first two functions are handed plain values, so the tests
 * need no sound server. The lid check takes its root directory as a parameter, which lets the test
 * build a small tree of state files under the temporary directory and change it step by step.
 */
#include "platform/pulse/pulse_devices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/audio_services.h"

namespace brintle::platform::pulse {
namespace {

namespace TC = TransportCode;

TEST(TransportFromSource, MapsPropertySetsOntoTransportCodes) {
  // The four parts of facts are the property map, the module file name, the port name and the
  // description. Rows that share most values differ in the one that decides: pci with port
  // analog-input-mic is built in once the description says Built-in Audio, while pci with
  // analog-input-linein and Sound card stays pci.
  struct Case {
    const char* what;
    SourceFacts facts;
    uint32_t expected;
  } cases[] = {
      {"laptop internal mic by form factor",
       {{{"device.bus", "pci"}, {"device.form_factor", "internal"}}, "module-alsa-card.c", "analog-input-mic", "x"},
       TC::builtIn},
      {"pci built-in analog input by port",
       {{{"device.bus", "pci"}}, "module-alsa-card.c", "analog-input-internal-mic", "HDA Intel PCH"}, TC::builtIn},
      {"pci built-in audio by description",
       {{{"device.bus", "pci"}}, "module-alsa-card.c", "analog-input-mic", "Built-in Audio Analog Stereo"},
       TC::builtIn},
      {"pci line input", {{{"device.bus", "pci"}}, "module-alsa-card.c", "analog-input-linein", "Sound card"}, TC::pci},
      {"pci hdmi capture", {{{"device.bus", "pci"}}, "module-alsa-card.c", "hdmi-input-0", "HDMI"}, TC::hdmi},
      {"displayport by profile",
       {{{"device.bus", "pci"}, {"device.profile.name", "displayport-stereo"}}, "module-alsa-card.c", "", "DP"},
       TC::displayPort},
      {"usb headset", {{{"device.bus", "usb"}, {"device.form_factor", "headset"}}, "module-alsa-card.c", "", "H"},
       TC::usb},
      {"usb on a pipe source (properties beat the module)",
       {{{"device.bus", "usb"}}, "module-pipe-source.c", "", "USB Mic"}, TC::usb},
      {"bluetooth by bus", {{{"device.bus", "bluetooth"}}, "module-bluez5-device.c", "", "BT"}, TC::bluetooth},
      {"bluetooth by api", {{{"device.api", "bluez"}}, "", "", "BT"}, TC::bluetooth},
      {"bluetooth by driver", {{}, "module-bluez5-device.c", "", "BT"}, TC::bluetooth},
      {"firewire", {{{"device.bus", "firewire"}}, "module-alsa-card.c", "", "FW"}, TC::fireWire},
      {"ieee1394", {{{"device.bus", "ieee1394"}}, "", "", "FW"}, TC::fireWire},
      {"thunderbolt", {{{"device.bus", "thunderbolt"}}, "", "", "TB"}, TC::thunderbolt},
      {"hdmi bus", {{{"device.bus", "hdmi"}}, "module-pipe-source.c", "", "HDMI"}, TC::hdmi},
      {"displayport bus", {{{"device.bus", "displayport"}}, "", "", "DP"}, TC::displayPort},
      {"remap source over a usb mic",
       {{{"device.master_device", "alsa_input.usb"}, {"device.class", "filter"}}, "module-remap-source.c", "", "R"},
       TC::virtualDevice},
      {"echo-cancel filter", {{{"device.class", "filter"}}, "module-echo-cancel.c", "", "EC"}, TC::virtualDevice},
      {"plain pipe source", {{}, "module-pipe-source.c", "", "Pipe"}, TC::virtualDevice},
      {"null sink monitor", {{{"device.class", "monitor"}}, "module-null-sink.c", "", "Monitor"}, TC::virtualDevice},
      {"virtual source", {{}, "module-virtual-source.c", "", "V"}, TC::virtualDevice},
      {"abstract class", {{{"device.class", "abstract"}}, "", "", "A"}, TC::virtualDevice},
      {"combined", {{}, "module-combine-sink.c", "", "C"}, TC::aggregate},
      {"aggregate class", {{{"device.class", "aggregate"}}, "", "", "C"}, TC::aggregate},
      {"network tunnel", {{}, "module-tunnel-source.c", "", "T"}, fourCC("unkn")},
      {"nothing known", {{{"device.bus", "isa"}}, "", "", "Old"}, fourCC("unkn")},
  };
  // The row's name goes into the failure message, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(transportFromSource(c.facts), c.expected) << c.what;
}

// The tested states 0 to 2 count as alive and the negative ones do not. The second argument, an
// unavailable port, overrides a live state.
TEST(SourceAlive, LiveStatesWithAnAvailablePort) {
  EXPECT_TRUE(isSourceAlive(0 /* running */, false));
  EXPECT_TRUE(isSourceAlive(1 /* idle */, false));
  EXPECT_TRUE(isSourceAlive(2 /* suspended */, false));
  EXPECT_FALSE(isSourceAlive(2, true));   // jack unplugged
  EXPECT_FALSE(isSourceAlive(-1, false));  // invalid state
  EXPECT_FALSE(isSourceAlive(-2, false));  // still initialising
  EXPECT_FALSE(isSourceAlive(-3, false));  // unlinked
}

TEST(LidState, ReadsClosedFromAnyLidStateFile) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs of this program from sharing a tree.
  const fs::path root = fs::temp_directory_path() / ("brintle-lid-" + std::to_string(::getpid()));
  // A tree left by an earlier process with the same id would break the no-directory case below.
  fs::remove_all(root);
  EXPECT_FALSE(lidClosedUnder(root.string()));  // no directory
  fs::create_directories(root / "LID0");
  EXPECT_FALSE(lidClosedUnder(root.string()));  // no state file
  std::ofstream(root / "LID0" / "state") << "state:      open\n";
  EXPECT_FALSE(lidClosedUnder(root.string()));
  // LID0 still says open, so one closed lid among several has to be enough.
  fs::create_directories(root / "LID1");
  std::ofstream(root / "LID1" / "state") << "state:      closed\n";
  EXPECT_TRUE(lidClosedUnder(root.string()));
  fs::remove_all(root);
}

}  // namespace
}  // namespace brintle::platform::pulse
