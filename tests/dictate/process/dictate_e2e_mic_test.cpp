// brintle-dictate records the microphone the user chose on the desktop: a
// private Xvfb, a private PulseAudio server whose default source is one that
// `brintle-speech listen` without --device would never pick by itself, the
// real programs (PocketSphinx) and a focused test X client. The recording is
// played into the default source only; the dictation must type its words,
// the host's log must show the default passed by its uid, and listen run
// alone without --device must still choose by its own rule (a physical,
// non-Bluetooth source).
//
//   DictateE2EMicrophone.BluetoothDefault  the default source is a pipe
//                                          source marked device.bus=bluetooth
//                                          (a headset); a silent USB-looking
//                                          source is there too
//   DictateE2EMicrophone.RemapDefault      the default source is a remap
//                                          (noise-suppression style) source
//                                          of a USB-looking source
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Status) that gtest uses as names.
#include "x11/x11_test_support.h"

#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "pulse/pulse_server.h"
#include "runtime/child_process.h"
#include "support/librivox.h"
#include "dictate/dictate_host.h"
#include "x11/xvfb_server.h"

namespace brintle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A Shift double tap as a person makes it (the detector reports at most one
// double tap per quarter second).
int doubleTapShift() {
  static std::optional<Clock::time_point> last;
  if (last) std::this_thread::sleep_until(*last + std::chrono::milliseconds(600));
  const int status = xdotool("key --delay 40 shift shift");
  last = Clock::now();
  return status;
}

// A physical-looking USB source that nobody feeds, then `extra`.
std::function<std::vector<std::string>(const std::string&)> server(std::vector<std::string> extra) {
  return [extra](const std::string& dir) {
    std::vector<std::string> lines{
        "load-module module-pipe-source source_name=usbmic file=" + dir +
        "/usb.fifo format=s16le rate=16000 channels=1 source_properties=\"device.bus=usb device.description='USB "
        "Mic'\""};
    for (const std::string& l : extra) {
      std::string line = l;
      for (size_t at = line.find("{dir}"); at != std::string::npos; at = line.find("{dir}")) line.replace(at, 5, dir);
      lines.push_back(line);
    }
    return lines;
  };
}

struct MicCase {
  const char* name;
  std::vector<std::string> serverLines;
  const char* defaultUid;   // the default source
  const char* fifo;         // where the recording is played
  const char* description;  // the default source's name on the panel
};

// The `capture device` diagnostic line (uid="...") in `log`; empty when none.
std::string captureUid(const std::string& log) {
  const size_t at = log.find("capture device name=");
  if (at == std::string::npos) return "";
  const size_t uid = log.find("uid=\"", at);
  if (uid == std::string::npos) return "";
  return log.substr(uid + 5, log.find('"', uid + 5) - uid - 5);
}

void dictateWithDefault(const MicCase& c) {
  const std::string listenDiagnostic = "capture device name=";
  XvfbServer x;
  PulseServer pulse(server(c.serverLines));
  FocusedTextWindow window;

  // listen alone, without --device, keeps its own rule: the USB source.
  {
    runtime::ChildLaunch launch;
    launch.program = env("BRINTLE_HELPER_BIN");
    launch.args = {"listen", "--locale", "en-US"};
    launch.errorOutput = runtime::ChildLaunch::ErrorOutput::Capture;
    auto listen = runtime::ChildProcess::spawn(launch);
    std::string err;
    ASSERT_TRUE(eventually(
        [&] {
          err += listen->takeError();
          listen->readLines();
          return err.find(listenDiagnostic) != std::string::npos || listen->outputEnded();
        },
        30s))
        << err;
    listen->write("abort\n");
    listen->closeInput();
    ASSERT_TRUE(listen->waitFor(30s));
    err += listen->takeError();
    EXPECT_EQ(captureUid(err), "usbmic") << err;
  }

  TempDir tmp;
  DictateHost host({"--locale", "en-US", "--verbose"}, {{"XDG_STATE_HOME", (tmp.path() / "state").string()},
                                                       {"XDG_RUNTIME_DIR", tmp.path().string()},
                                                       {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                                                       {"DBUS_SESSION_BUS_ADDRESS", ""}});
  ASSERT_TRUE(host.waitForLog("hotkey: watching the keyboard", 30s)) << host.log();
  ASSERT_EQ(doubleTapShift(), 0);
  ASSERT_TRUE(host.waitForLog("dictation started", 10s)) << host.log();
  // The default source, looked up and passed by its uid.
  ASSERT_TRUE(host.waitForLog(std::string("microphone: ") + c.description + " (" + c.defaultUid + ", the default)",
                              30s))
      << host.log();
  ASSERT_TRUE(host.waitForLog(listenDiagnostic, 30s)) << host.log();
  EXPECT_EQ(captureUid(host.log()), c.defaultUid) << host.log();
  {
    PaceWriter writer(pulse.path(c.fifo), recording(), 16000, 1);
    ASSERT_TRUE(eventually([&] { return writer.finished(); }, 60s));
  }
  ASSERT_EQ(doubleTapShift(), 0);
  ASSERT_TRUE(host.waitForLog("dictation stopped", 10s)) << host.log();
  ASSERT_TRUE(host.waitForLog("final text: ", 400s)) << host.log();
  ASSERT_TRUE(host.waitForLog("typed ", 120s)) << host.log();
  const std::string finalText = host.finalText().value_or("");
  ASSERT_TRUE(eventually([&] { return window.text() == asTyped(finalText); }, 30s))
      << "typed: " << nlohmann::json(window.text()).dump() << "\n" << host.log();
  const double overlap = wordOverlap(window.text(), *librivoxTranscript(kClip));
  std::printf("%s: typed %s\nword overlap with the transcript: %.0f %%\n", c.name, window.text().c_str(),
              overlap * 100);
  EXPECT_GE(overlap, 0.6) << host.log();
  EXPECT_EQ(host.log().find("error:"), std::string::npos) << host.log();

  host.signal(SIGTERM);
  const auto status = host.status(30s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
}

bool haveParts() {
  return !env("BRINTLE_DICTATE_BIN").empty() && fs::exists(env("BRINTLE_HELPER_BIN")) &&
         fs::exists(librivoxWav(kClip)) && fs::exists("/usr/share/pocketsphinx/model/en-us/en-us/mdef");
}

TEST(DictateE2EMicrophone, BluetoothDefault) {
  if (!haveParts()) GTEST_SKIP() << "programs, recordings or pocketsphinx-en-us missing";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  dictateWithDefault({"bluetooth",
                      {"load-module module-pipe-source source_name=headset file={dir}/headset.fifo format=s16le "
                       "rate=16000 channels=1 source_properties=\"device.bus=bluetooth device.api=bluez "
                       "device.description='BT Headset'\"",
                       "set-default-source headset"},
                      "headset",
                      "headset.fifo",
                      "BT Headset"});
}

TEST(DictateE2EMicrophone, RemapDefault) {
  if (!haveParts()) GTEST_SKIP() << "programs, recordings or pocketsphinx-en-us missing";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  dictateWithDefault({"remap",
                      {"load-module module-remap-source source_name=denoised master=usbmic "
                       "source_properties=\"device.description='Noise Suppression'\"",
                       "set-default-source denoised"},
                      "denoised",
                      "usb.fifo",
                      "Noise Suppression"});
}

}  // namespace
}  // namespace brintle::testing
