/*
 * Checks how an input device is chosen, from the transport table through the list of live inputs
 * to the capture device that is opened. The hardware is a fake, so each case sets its own devices,
 * default input and lid state. A request naming a usable device wins; otherwise a physical default
 * is taken, then the best ranked physical device. A closed lid rules the built-in device out of
 * that automatic choice, and only then can a default that is not physical be returned as a last
 * resort.
 */
#include "audio/device_selection.h"

#include <gtest/gtest.h>

#include "support/fake_audio_hardware.h"

namespace brintle::audio {
namespace {

namespace TC = platform::TransportCode;
using testing::FakeAudioHardware;
using testing::FakeDevice;

// A live device with one input channel; dead devices and those without inputs are built directly
// as FakeDevice. The name derived from the UID is relied on below, where "usb" must come back as
// "usb name".
FakeDevice dev(platform::AudioDeviceID id, std::string uid, std::optional<uint32_t> transport) {
  return FakeDevice{id, uid, uid + " name", transport, true, 1};
}

TEST(TransportTable, MapsEveryCodeToTextPhysicalAndPriority) {
  // An empty code stands for a transport that could not be read and is treated like an unknown
  // one. Lower priority numbers are preferred, and transports that are not physical have none,
  // which keeps them out of the ranking.
  struct Row {
    std::optional<uint32_t> code;
    const char* text;
    bool physical;
    std::optional<int> priority;
  } rows[] = {
      {TC::builtIn, "builtin", true, 0},      {TC::usb, "usb", true, 1},
      {TC::thunderbolt, "thunderbolt", true, 2}, {TC::displayPort, "displayport", true, 3},
      {TC::hdmi, "hdmi", true, 4},            {TC::pci, "pci", true, 5},
      {TC::fireWire, "firewire", true, 6},    {TC::avb, "avb", true, 7},
      {TC::bluetooth, "bluetooth", false, {}}, {TC::bluetoothLE, "bluetooth", false, {}},
      {TC::virtualDevice, "virtual", false, {}}, {TC::aggregate, "aggregate", false, {}},
      {platform::fourCC("unkn"), "other", false, {}}, {std::nullopt, "other", false, {}},
  };
  for (const auto& r : rows) {
    auto t = transportInfo(r.code);
    EXPECT_STREQ(t.text, r.text);
    EXPECT_EQ(t.isPhysical, r.physical) << r.text;
    EXPECT_EQ(t.priority, r.priority) << r.text;
  }
  // The rows above use the named constants, so a wrong number behind one would go unnoticed there;
  // these lines pin two of the raw values.
  EXPECT_EQ(TC::builtIn, 0x626C746Eu);
  EXPECT_EQ(TC::usb, 0x75736220u);
}

// The result keeps the order given by the hardware, here IDs 5, 2, 9, 1, and is not sorted. A
// missing or blank name is replaced by the UID, but a missing or blank UID drops the device.
// Devices that are not physical are still listed, although the automatic choice ranks them
// nowhere.
TEST(ListAliveInputDevices, ListsLiveInputsInPlatformOrderWithTrimmedTexts) {
  FakeAudioHardware hw({
      FakeDevice{5, " usb-mic\n", "  USB Mic ", TC::usb, true, 2},
      FakeDevice{0, "zero", "Zero", TC::usb, true, 1},            // id 0: never a device
      FakeDevice{3, "dead", "Dead", TC::usb, false, 1},           // not alive
      FakeDevice{4, "unknown-alive", "X", TC::usb, std::nullopt, 1},  // alive unreadable
      FakeDevice{6, "speaker", "Speaker", TC::builtIn, true, 0},  // no input channels
      FakeDevice{7, "   ", "Blank UID", TC::usb, true, 1},        // blank UID
      FakeDevice{8, std::nullopt, "No UID", TC::usb, true, 1},
      FakeDevice{2, "builtin", "", TC::builtIn, true, 1},          // empty name -> UID
      FakeDevice{9, "bt", std::nullopt, std::nullopt, true, 1},    // transport unreadable
      FakeDevice{1, "virt", "Loopback", TC::virtualDevice, true, 1},
  }, 2);
  auto list = listAliveInputDevices(hw);
  nlohmann::json want = nlohmann::json::parse(R"([
    {"uid":"usb-mic","name":"USB Mic","transport":"usb","isDefault":false,"isPhysical":true},
    {"uid":"builtin","name":"builtin","transport":"builtin","isDefault":true,"isPhysical":true},
    {"uid":"bt","name":"bt","transport":"other","isDefault":false,"isPhysical":false},
    {"uid":"virt","name":"Loopback","transport":"virtual","isDefault":false,"isPhysical":false}
  ])");
  EXPECT_EQ(list, want);

  FakeAudioHardware empty;
  // Compared as text because a default-made JSON value prints as null; having no devices must
  // still give an array.
  EXPECT_EQ(listAliveInputDevices(empty).dump(), "[]");
}

// The order of devices matters, as the first listed wins between equal transports. A default of 0
// counts as no default. The request is trimmed; when it is absent, blank or "auto" in any case,
// the choice is automatic, and otherwise it must match a UID exactly, case included. An empty
// expected value means no device is chosen.
struct SelectionCase {
  const char* what;
  std::vector<FakeDevice> devices;
  std::optional<platform::AudioDeviceID> defaultInput;
  bool lidClosed;
  std::optional<std::string> request;
  std::optional<platform::AudioDeviceID> expected;
};

// In the first case the bluetooth default is not physical, so ranking decides and built-in (0)
// beats usb (1), giving 3. With the lid closed built-in drops out and the same devices give 2. The
// device whose UID is "auto" shows that this word is never looked up as a UID.
TEST(ResolveInputDeviceID, FollowsRequestDefaultRankingAndLidRules) {
  const SelectionCase cases[] = {
      {"bluetooth default, lid open: built-in beats usb",
       {dev(1, "bt", TC::bluetooth), dev(2, "usb", TC::usb), dev(3, "int", TC::builtIn)}, 1, false, {}, 3},
      {"bluetooth default, lid closed: usb",
       {dev(1, "bt", TC::bluetooth), dev(2, "usb", TC::usb), dev(3, "int", TC::builtIn)}, 1, true, {}, 2},
      {"built-in default with lid closed: usb beats thunderbolt",
       {dev(1, "int", TC::builtIn), dev(2, "thun", TC::thunderbolt), dev(3, "usb", TC::usb)}, 1, true, {}, 3},
      {"built-in default with lid open is taken",
       {dev(1, "usb", TC::usb), dev(2, "int", TC::builtIn)}, 2, false, {}, 2},
      {"physical default wins over better ranked devices",
       {dev(1, "int", TC::builtIn), dev(2, "pci", TC::pci)}, 2, false, {}, 2},
      {"lid closed, only built-in and a bluetooth default: the default",
       {dev(1, "int", TC::builtIn), dev(2, "bt", TC::bluetooth)}, 2, true, {}, 2},
      {"lid closed, built-in default alone: none",
       {dev(1, "int", TC::builtIn)}, 1, true, {}, std::nullopt},
      {"lid closed, default with unreadable transport is returned",
       {dev(1, "int", TC::builtIn), dev(2, "odd", std::nullopt)}, 2, true, {}, 2},
      {"lid open, only non-physical devices: none",
       {dev(1, "bt", TC::bluetooth), dev(2, "virt", TC::virtualDevice)}, 1, false, {}, std::nullopt},
      {"two usb microphones, no default: first listed",
       {dev(7, "usb-b", TC::usb), dev(4, "usb-a", TC::usb)}, std::nullopt, false, {}, 7},
      {"default 0 means no default",
       {dev(1, "virt", TC::virtualDevice), dev(2, "hdmi", TC::hdmi)}, 0, true, {}, 2},
      {"dead default is skipped",
       {FakeDevice{1, "usb-dead", "", TC::usb, false, 1}, dev(2, "pci", TC::pci)}, 1, false, {}, 2},
      {"requested UID with blanks matches the trimmed text",
       {dev(1, "int", TC::builtIn), dev(2, "bt", TC::bluetooth)}, 1, false, std::string("  bt \n"), 2},
      {"request is case-sensitive: falls back",
       {dev(1, "int", TC::builtIn), dev(2, "bt", TC::bluetooth)}, 1, false, std::string("BT"), 1},
      {"AUTO in any case means automatic",
       {dev(1, "auto", TC::bluetooth), dev(2, "int", TC::builtIn)}, 1, false, std::string(" AuTo "), 2},
      {"empty request means automatic",
       {dev(1, "usb", TC::usb)}, std::nullopt, false, std::string("  "), 1},
      {"unknown device falls back",
       {dev(1, "usb", TC::usb)}, 1, false, std::string("gone"), 1},
      {"requested dead device falls back",
       {FakeDevice{1, "usb-dead", "", TC::usb, false, 1}, dev(2, "pci", TC::pci)}, std::nullopt, false,
       std::string("usb-dead"), 2},
      {"requested device without inputs falls back",
       {FakeDevice{1, "out", "", TC::usb, true, 0}, dev(2, "pci", TC::pci)}, std::nullopt, false,
       std::string("out"), 2},
      {"other transports are never chosen",
       {dev(1, "x", platform::fourCC("abcd")), dev(2, "agg", TC::aggregate)}, std::nullopt, false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeAudioHardware hw(c.devices, c.defaultInput);
    EXPECT_EQ(resolveInputDeviceID(hw, c.request, c.lidClosed), c.expected) << c.what;
  }
}

TEST(ResolveCaptureDevice, UsesTheResolvedDeviceOrTheDefaultCaptureDevice) {
  FakeAudioHardware hw({dev(1, "int", TC::builtIn), dev(2, "usb", TC::usb)}, 1);
  // This UID belongs to none of the listed devices, so seeing it in a result proves that the
  // fallback was taken.
  hw.setDefaultCaptureDevice(platform::CaptureDevice{"fallback", "Fallback"});

  auto d = resolveCaptureDevice(hw, std::string("usb"), false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->uid, "usb");
  EXPECT_EQ(d->localizedName, "usb name");

  // Lid closed, built-in default alone: nothing resolved, the platform default is used.
  FakeAudioHardware closed({dev(1, "int", TC::builtIn)}, 1);
  closed.setDefaultCaptureDevice(platform::CaptureDevice{"int", "Internal"});
  // The closed lid bars the built-in device only while an ID is being resolved. The platform
  // default is taken as it is, so the built-in device can still come back this way.
  d = resolveCaptureDevice(closed, std::nullopt, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->uid, "int");

  // Resolved device has no capture device: the default capture device.
  hw.setCaptureDevices({});
  // The built-in default still resolves to ID 1 here; it is the step from that ID to a capture
  // device that finds nothing.
  d = resolveCaptureDevice(hw, std::nullopt, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->uid, "fallback");

  // Nothing at all.
  FakeAudioHardware none;
  // With neither a device nor a default capture device the result is empty, so callers must check
  // it before use.
  EXPECT_FALSE(resolveCaptureDevice(none, std::string("auto"), false));
}

}  // namespace
}  // namespace brintle::audio
