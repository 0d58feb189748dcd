// brintle-dictate on a private headless sway whose configuration binds
// Super+Shift+D to `brintle-dictate toggle` (the real program), the key
// pressed through a virtual keyboard as a user presses it: sway runs the
// command, which reaches the running host over its control socket.
//
//   ToggleWayland.ACompositorBindingStartsAndStopsADictation
//       the host with stand-in children (tests/dictate/fake_children.py)
//   ToggleWayland.TextSoFarIsCopiedWhenTheRecogniserFails
//       the same, with a recogniser that fails mid-dictation after partial
//       results (audio failure, crash): the last partial text is on the
//       Wayland clipboard and primary selection (wl-copy), read back with
//       wl-paste as the session user; nothing is typed
//   DictateWayland.SystemRecognizer
//       every part real: a private PulseAudio whose pipe source plays a
//       LibriVox recording at real-time pace, brintle-speech listen
//       (PocketSphinx), paste through the compositor's virtual keyboard into
//       a native Wayland client that holds the focus; the client must
//       receive exactly the final text the host reports
//   DictateWayland.ModelBackEnd
//       the same with brintle-speech-mlx serve on the generated model
//
// The host runs as the session user (dictate_session.h).
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "dictate/dictate_host.h"
#include "pulse/pulse_server.h"
#include "wayland/dictate_session.h"
#include "wayland/sway_server.h"
#include "wayland/wayland_test_client.h"

namespace brintle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kKeyD = 32;  // evdev KEY_D

std::string binding() { return "bindsym Mod4+Shift+d exec " + env("BRINTLE_DICTATE_BIN") + " toggle"; }

bool controlSocketReady(const SwayServer& sway) { return fs::exists(sway.dir() + "/run/brintle-dictate.sock"); }

TEST(ToggleWayland, ACompositorBindingStartsAndStopsADictation) {
  SwayServer sway(binding());
  UserKeyboard user;
  FocusedTextClient target;
  ASSERT_TRUE(waitUntil([&] { return target.focused(); })) << sway.log();
  UserDir dir;
  const std::string fake = env("BRINTLE_SOURCE_DIR") + "/tests/dictate/fake_children.py";
  auto environment = hostEnvironment(sway, dir);
  environment.push_back({"FAKE_DIR", dir.path.string()});
  DictateHost host({"--speech-program", fake, "--mlx-program", fake, "--verbose"}, environment, sessionUser());
  ASSERT_TRUE(eventually([&] { return controlSocketReady(sway) || host.exited(); }, 60s)) << host.log();
  ASSERT_TRUE(controlSocketReady(sway)) << host.log();

  user.superShift(kKeyD);
  ASSERT_TRUE(host.waitForLog("] dictation started", 60s)) << host.log() << sway.log();
  // The stand-in recogniser runs (the children note their starts in `log`).
  ASSERT_TRUE(eventually([&] { return readText(dir.path / "log").find("listen start") != std::string::npos; }, 60s))
      << host.log();
  user.superShift(kKeyD);
  ASSERT_TRUE(host.waitForLog("] dictation stopped", 60s)) << host.log();
  ASSERT_TRUE(eventually([&] { return readText(dir.path / "typed") == "final words from listen"; }, 60s))
      << host.log();
  EXPECT_EQ(host.count("] dictation started"), 1u) << host.log();

  host.signal(SIGTERM);
  const auto status = host.status(60s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
}

TEST(ToggleWayland, TextSoFarIsCopiedWhenTheRecogniserFails) {
  if (!wlClipboardInstalled()) GTEST_SKIP() << "wl-clipboard missing";
  SwayServer sway(binding());
  for (const RecogniserFault& f : kRecogniserFaults) {
    SCOPED_TRACE(std::string(f.fault) + (f.model ? " (serve)" : " (listen)"));
    UserDir dir;
    auto environment = hostEnvironment(sway, dir);
    environment.push_back({"FAKE_DIR", dir.path.string()});
    std::vector<std::string> args = {"--speech-program", fakeChildren(), "--mlx-program", fakeChildren(), "--verbose"};
    if (f.model) {
      fs::create_directories(dir.path / "model");
      args.insert(args.end(), {"--model-dir", (dir.path / "model").string()});
    }
    DictateHost host(args, environment, sessionUser());
    if (f.model) {
      ASSERT_TRUE(host.waitForLog("the speech model is ready", 60s)) << host.log();
    }
    std::ofstream(dir.path / "recogniser-fault") << f.fault;
    // The stand-in hotkey reads its taps from this file.
    std::ofstream(dir.path / "taps", std::ios::app) << "double_tap\n";
    ASSERT_TRUE(host.waitForLog(f.notice, 60s)) << host.log();
    EXPECT_EQ(waylandSelection(sway, false), kTextSoFar) << host.log();
    EXPECT_EQ(waylandSelection(sway, true), kTextSoFar) << host.log();
    // The panel has it too (the stand-in panel writes what it is sent).
    EXPECT_TRUE(eventually([&] { return readText(dir.path / "overlay").find(f.notice) != std::string::npos; }, 30s))
        << readText(dir.path / "overlay");
    EXPECT_EQ(readText(dir.path / "log").find("paste start"), std::string::npos) << readText(dir.path / "log");
    EXPECT_FALSE(fs::exists(dir.path / "typed"));
    EXPECT_EQ(host.log().find("could not be copied"), std::string::npos) << host.log();
    host.signal(SIGTERM);
    const auto status = host.status(60s);
    ASSERT_TRUE(status) << host.log();
    EXPECT_EQ(*status, 0) << host.log();
  }
}

// One dictation of the recording: started and stopped with the bound key,
// typed into the focused native client. `readyLog`: the host's line that
// says the recogniser is ready (model back end), else empty.
void dictateOnWayland(const std::vector<std::string>& args, const std::string& readyLog,
                      std::chrono::seconds readyLimit) {
  SwayServer sway(binding());
  PulseServer pulse(micServer);
  // The host's user connects to the audio server (anonymous access on its
  // socket) through the server's folder.
  chmod(pulse.dir().c_str(), 0755);
  UserKeyboard user;
  FocusedTextClient target;
  ASSERT_TRUE(waitUntil([&] { return target.focused(); })) << sway.log();
  UserDir dir;
  DictateHost host(args, hostEnvironment(sway, dir), sessionUser());
  ASSERT_TRUE(eventually([&] { return controlSocketReady(sway) || host.exited(); }, 60s)) << host.log();
  ASSERT_TRUE(controlSocketReady(sway)) << host.log();
  if (!readyLog.empty()) { ASSERT_TRUE(host.waitForLog(readyLog, readyLimit)) << host.log(); }

  user.superShift(kKeyD);
  ASSERT_TRUE(host.waitForLog("] dictation started", 60s)) << host.log() << sway.log();
  {
    PaceWriter writer(pulse.path("mic.fifo"), recording(), 16000, 1);
    // Real-time pace: the clip's length plus a generous margin for a busy
    // machine (the writer only sleeps between pieces).
    ASSERT_TRUE(eventually([&] { return writer.finished(); }, 120s));
    EXPECT_TRUE(target.text().empty()) << "typed before the end: " << target.text();
  }
  user.superShift(kKeyD);
  ASSERT_TRUE(host.waitForLog("] dictation stopped", 60s)) << host.log();
  // The final text comes once the recogniser has worked through the audio;
  // the host gives up first (and says so) when it makes no progress.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string l = host.log();
        return l.find("] typed ") != std::string::npos || l.find("] error:") != std::string::npos || host.exited();
      },
      600s))
      << host.log();
  const std::optional<std::string> final = host.finalText();
  ASSERT_TRUE(final) << host.log();
  ASSERT_FALSE(final->empty()) << host.log();
  EXPECT_TRUE(eventually([&] { return target.text() == asTyped(*final); }, 60s))
      << "typed:  " << nlohmann::json(target.text()).dump() << "\nfinal:  " << nlohmann::json(*final).dump() << "\n"
      << host.log();
  EXPECT_EQ(host.log().find("] error:"), std::string::npos) << host.log();
  std::printf("final text typed into the Wayland client: %s\n", nlohmann::json(*final).dump().c_str());

  host.signal(SIGTERM);
  const auto status = host.status(60s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
}

TEST(DictateWayland, SystemRecognizer) {
  if (!fs::exists(librivoxWav(kClip))) GTEST_SKIP() << "pocketsphinx-testdata missing";
  if (!fs::exists("/usr/share/pocketsphinx/model/en-us/en-us/mdef")) GTEST_SKIP() << "pocketsphinx-en-us missing";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  dictateOnWayland({"--locale", "en-US", "--verbose"}, "", 0s);
}

TEST(DictateWayland, ModelBackEnd) {
  if (!fs::exists(librivoxWav(kClip))) GTEST_SKIP() << "pocketsphinx-testdata missing";
  const std::string model = generatedModel();
  ASSERT_TRUE(fs::exists(fs::path(model) / "vocab.json")) << "no generated model: " << model;
  dictateOnWayland({"--model-dir", model, "--locale", "en-US", "--verbose"}, "the speech model is ready", 600s);
}

}  // namespace
}  // namespace brintle::testing
