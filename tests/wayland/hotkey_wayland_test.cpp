// brintle-speech hotkey on a Wayland session (it chooses Wayland by itself)
// where no keyboard device can be read: one diagnostic line naming the
// `input` group and the toggle binding, exit status 1, no output.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/input_devices.h"
#include "support/program_child.h"
#include "wayland/sway_server.h"

namespace brintle::testing {
namespace {

using namespace std::chrono_literals;

TEST(HotkeyWayland, WithoutAKeyboardDeviceItSaysHowToDictate) {
  if (anyReadableEventDevice()) GTEST_SKIP() << "this machine has readable devices in /dev/input";
  SwayServer sway;
  ProgramChild hotkey(std::getenv("BRINTLE_HELPER_BIN"), {"hotkey"});
  EXPECT_EQ(hotkey.wait(60s), 1) << hotkey.err();
  EXPECT_TRUE(hotkey.events().empty());
  const std::string err = hotkey.err();
  EXPECT_EQ(err.rfind("[brintle-speech] hotkey: ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
  EXPECT_NE(err.find("`input` group"), std::string::npos) << err;
  EXPECT_NE(err.find("`brintle-dictate toggle`"), std::string::npos) << err;
}

}  // namespace
}  // namespace brintle::testing
