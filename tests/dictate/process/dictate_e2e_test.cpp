// brintle-dictate end to end with every part real: a private Xvfb (the
// desktop), a private PulseAudio server whose default source is a pipe fed
// with a LibriVox recording at real-time pace (the microphone), the real
// back-end programs, and a test X client that holds the keyboard focus.
// xdotool taps Shift twice to start and twice to stop; the focused client
// must receive exactly the final text the recogniser produced (read from the
// host's log), and the panel must show the "listening" state meanwhile.
//
//   DictateE2E.ModelBackEnd     brintle-speech-mlx serve on the generated
//                               0.6B 4-bit model (random weights: the text is
//                               arbitrary, the path is real); reports the
//                               time from the second double tap to the first
//                               typed character
//   DictateE2E.SystemRecognizer brintle-speech listen (PocketSphinx): the
//                               typed text shares most words with the
//                               recording's transcript
//   DictateE2E.DesktopBehaviour with a window manager (openbox) and a
//                               notification service: the first-start hint,
//                               "Nothing recognised", two dictations into one
//                               window one space apart, and a third whose
//                               window loses the focus before typing: nothing
//                               typed, the text on the clipboard (read back
//                               with xclip), the notice on the panel and as a
//                               notification; a screenshot of each panel
//                               state in test-artifacts/dictate/
//   DictateE2E.UnknownMicrophone a configured microphone that does not
//                               exist: the error panel names the ones there
//                               are
//   DictateE2E.TextSoFarIsCopied with the stand-in children
//                               (tests/dictate/fake_children.py) on Xvfb: a
//                               recogniser that fails after partial results
//                               (audio failure, crash): the last partial text
//                               is on both selections (read back with
//                               xclip), nothing is typed
//   DictateE2E.AudioServerKilledMidDictation PocketSphinx on the private
//                               PulseAudio server, killed (SIGKILL) once the
//                               panel shows words: the last partial text is
//                               on both selections, nothing is typed, the
//                               panel and a notification say so
//   DictateE2E.MaxSecondsStopsTheDictation "max_seconds": 5 in the
//                               configuration file and speech going on: the
//                               panel counts down, the dictation stops by
//                               itself and its final text is typed
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Status) that gtest uses as names.
#include "x11/x11_test_support.h"

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>

#include "platform/audio_file.h"
#include "pulse/pulse_server.h"
#include "runtime/child_process.h"
#include "runtime/unicode.h"
#include "support/librivox.h"
#include "dictate/dictate_host.h"
#include "dictate/notification_bus.h"
#include "x11/xvfb_server.h"

namespace brintle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pixels of the screen in the colour of the overlay's "listening" dot.
int cyanPixels(const Screenshot& s, int w, int h) {
  int n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) n += s.at(x, y).near(kCyan, 10);
  return n;
}

struct Outcome {
  std::string typed;
  std::string final;
  double firstCharSeconds = -1;
  double finalSeconds = -1;  // until the host had the final text
};

// A Shift double tap as a person makes it. The detector reports at most one
// double tap per quarter second, and a host that answers fast (an empty
// final text) can be ready again sooner than that, so taps are spaced as a
// person's are.
int doubleTapShift() {
  static std::optional<Clock::time_point> last;
  if (last) std::this_thread::sleep_until(*last + std::chrono::milliseconds(600));
  const int status = xdotool("key --delay 40 shift shift");
  last = Clock::now();
  return status;
}

// One dictation of the recording through brintle-dictate with `args`.
void dictate(const std::string& name, const std::vector<std::string>& args, std::chrono::seconds readyLimit,
             Outcome& out) {
  XvfbServer x;
  PulseServer pulse(micServer);
  FocusedTextWindow window;
  // The user's own state and session bus stay untouched.
  TempDir tmp;
  DictateHost host(args, {{"XDG_STATE_HOME", (tmp.path() / "state").string()},
                          {"XDG_RUNTIME_DIR", tmp.path().string()},
                          {"DBUS_SESSION_BUS_ADDRESS", ""}});
  ASSERT_TRUE(host.waitForLog("hotkey: watching the keyboard", 30s)) << host.log();
  if (std::find(args.begin(), args.end(), "--model-dir") != args.end()) {
    ASSERT_TRUE(host.waitForLog("the speech model is ready", readyLimit)) << host.log();
  }

  ASSERT_EQ(doubleTapShift(), 0);
  ASSERT_TRUE(host.waitForLog("dictation started", 10s)) << host.log();
  {
    PaceWriter writer(pulse.path("mic.fifo"), recording(), 16000, 1);
    std::this_thread::sleep_for(2s);
    // The panel shows the listening state while the user speaks.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    Screenshot shot(d);
    XCloseDisplay(d);
    shot.savePng(Box{0, h - 140, w, 140}, "listening-" + name, "dictate");
    EXPECT_GE(cyanPixels(shot, w, h), 40) << "no listening panel on the screen";
    EXPECT_TRUE(window.text().empty()) << "typed before the end: " << window.text();
    ASSERT_TRUE(eventually([&] { return writer.finished(); }, 60s));
  }

  const auto tapped = Clock::now();
  ASSERT_EQ(doubleTapShift(), 0);
  ASSERT_TRUE(host.waitForLog("dictation stopped", 10s)) << host.log();
  std::optional<Clock::time_point> finalLogged;
  ASSERT_TRUE(eventually(
      [&] {
        if (!finalLogged && host.log().find("final text: ") != std::string::npos) finalLogged = Clock::now();
        return !window.text().empty() || host.log().find("[brintle-dictate] error:") != std::string::npos;
      },
      // Beyond the host's own limit for the final text (90 s from the last
      // progress): the host gives up first, and says so.
      400s))
      << host.log();
  out.firstCharSeconds = std::chrono::duration<double>(Clock::now() - tapped).count();
  if (finalLogged) out.finalSeconds = std::chrono::duration<double>(*finalLogged - tapped).count();
  ASSERT_TRUE(host.waitForLog("final text: ", 10s)) << host.log();
  out.final = host.finalText().value_or("");
  // Characters outside the keyboard layout (the generated model writes many)
  // are typed at a paced rate once the spare key codes are rebound.
  const auto typingLimit = 120s + std::chrono::seconds(runtime::utf8Scalars(out.final).size() / 5);
  ASSERT_TRUE(host.waitForLog("typed ", typingLimit)) << host.log();
  ASSERT_TRUE(eventually([&] { return window.text() == asTyped(out.final); }, 30s))
      << "typed:  " << nlohmann::json(window.text()).dump() << "\nfinal:  " << nlohmann::json(out.final).dump()
      << "\n" << host.log();
  out.typed = window.text();
  EXPECT_EQ(host.log().find("error:"), std::string::npos) << host.log();

  host.signal(SIGTERM);
  const auto status = host.status(30s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
  // The host's own lines, for the demo.
  std::istringstream lines(host.log());
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("[brintle-dictate] ", 0) == 0) std::printf("%s\n", l.c_str());
}

bool haveParts() {
  return !env("BRINTLE_DICTATE_BIN").empty() && fs::exists(env("BRINTLE_HELPER_BIN")) &&
         fs::exists(librivoxWav(kClip));
}

TEST(DictateE2E, ModelBackEnd) {
  if (!haveParts() || !fs::exists(env("BRINTLE_MLX_BIN"))) GTEST_SKIP() << "programs or recordings missing";
  const std::string model = generatedModel();
  ASSERT_TRUE(fs::exists(fs::path(model) / "vocab.json")) << "no generated model: " << model;
  Outcome out;
  dictate("model", {"--model-dir", model, "--locale", "en-US", "--verbose"}, 300s, out);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(out.final.empty());
  std::printf(
      "final text (%zu bytes) typed in full\nsecond double tap to first typed character: %.2f s "
      "(final text in the host after %.2f s)\n",
      out.final.size(), out.firstCharSeconds, out.finalSeconds);
}

TEST(DictateE2E, SystemRecognizer) {
  if (!haveParts()) GTEST_SKIP() << "programs or recordings missing";
  if (!fs::exists("/usr/share/pocketsphinx/model/en-us/en-us/mdef")) GTEST_SKIP() << "pocketsphinx-en-us missing";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  Outcome out;
  dictate("system", {"--locale", "en-US", "--verbose"}, 30s, out);
  if (HasFatalFailure()) return;
  const double overlap = wordOverlap(out.typed, *librivoxTranscript(kClip));
  std::printf(
      "typed: %s\nword overlap with the transcript: %.0f %%\nsecond double tap to first typed character: %.2f s "
      "(final text in the host after %.2f s)\n",
      out.typed.c_str(), overlap * 100, out.firstCharSeconds, out.finalSeconds);
  EXPECT_GE(overlap, 0.6);
}

// openbox on the test display, as the user's window manager: it keeps
// _NET_ACTIVE_WINDOW and moves the focus to new windows.
class WindowManager {
 public:
  WindowManager() {
    runtime::ChildLaunch launch;
    launch.program = "openbox";
    launch.args = {"--sm-disable"};
    launch.errorOutput = runtime::ChildLaunch::ErrorOutput::Discard;
    proc_ = runtime::ChildProcess::spawn(launch);
  }
  ~WindowManager() {
    proc_->sendSignal(SIGTERM);
    if (!proc_->waitFor(10s)) proc_->sendSignal(SIGKILL);
  }
  // True once it manages the screen.
  bool running() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    bool found = false;
    if (check != None) {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                             &data) == Success) {
        found = n > 0;
        if (data) XFree(data);
      }
    }
    XCloseDisplay(d);
    return found;
  }

 private:
  std::unique_ptr<runtime::ChildProcess> proc_;
};

// The bottom band of the screen where the panel is; saved as a test
// artifact under `name`. Returns how many of its pixels are not black (the
// desktop): 0 when no panel is shown.
int panelPixels(const std::string& name = "") {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return -1;
  const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
  Screenshot shot(d);
  XCloseDisplay(d);
  const Box band{0, h - 200, w, 200};  // an error panel with four lines of text fits
  int n = 0;
  for (int y = band.y; y < band.y + band.h; ++y)
    for (int x = 0; x < w; ++x) n += !shot.at(x, y).black();
  if (!name.empty()) shot.savePng(band, name, "dictate");
  return n;
}

// A selection's text, read back with xclip.
std::string selection(const char* which) {
  FILE* p = popen((std::string("xclip -o -selection ") + which + " 2>/dev/null").c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

bool haveDesktopParts() {
  return haveParts() && std::system("command -v openbox > /dev/null && command -v xclip > /dev/null") == 0 &&
         fs::exists("/usr/share/pocketsphinx/model/en-us/en-us/mdef");
}

TEST(DictateE2E, DesktopBehaviour) {
  if (!haveDesktopParts()) GTEST_SKIP() << "programs, recordings, openbox, xclip or pocketsphinx-en-us missing";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  TempDir tmp;
  XvfbServer x;
  PulseServer pulse(micServer);
  WindowManager wm;
  ASSERT_TRUE(eventually([&] { return wm.running(); }, 30s)) << "openbox did not start";
  std::unique_ptr<NotificationBus> bus;
  if (haveNotificationParts()) bus = std::make_unique<NotificationBus>(tmp.path());
  FocusedTextWindow window;
  // A fresh user: the state folder is empty, so the hint comes.
  DictateHost host({"--locale", "en-US", "--verbose"},
                   {{"XDG_STATE_HOME", (tmp.path() / "state").string()}, {"XDG_RUNTIME_DIR", tmp.path().string()},
                    {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", bus && bus->ready() ? bus->address() : ""}});
  ASSERT_TRUE(host.waitForLog("hotkey: watching the keyboard", 30s)) << host.log();

  // The first-start hint, then nothing.
  ASSERT_TRUE(host.waitForLog("first start: showing how to dictate", 10s)) << host.log();
  EXPECT_TRUE(eventually([&] { return panelPixels() > 1000; }, 10s)) << "no hint on the panel";
  panelPixels("hint");
  EXPECT_TRUE(eventually([&] { return panelPixels() == 0; }, 30s)) << "the hint stays";

  // Silence: "Nothing recognised".
  ASSERT_EQ(doubleTapShift(), 0);
  ASSERT_TRUE(host.waitForLog("dictation started", 10s)) << host.log();
  {
    PaceWriter silence(pulse.path("mic.fifo"), std::vector<int16_t>(16000 * 2, 0), 16000, 1);
    ASSERT_TRUE(eventually([&] { return silence.finished(); }, 60s));
  }
  ASSERT_EQ(doubleTapShift(), 0);
  ASSERT_TRUE(host.waitForLog("nothing recognised", 120s)) << host.log();
  EXPECT_GT(panelPixels("nothing-recognised"), 1000);
  EXPECT_TRUE(window.text().empty());

  // A double tap is taken only once the last dictation is finished (its
  // paste and recogniser children have ended), which a busy machine can
  // delay past the moment the text appears.
  auto idle = [&] { return host.count("] dictation finished") == host.count("] dictation started"); };
  // Two dictations into the window: one space between them.
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(eventually(idle, 60s)) << host.log();
    ASSERT_EQ(doubleTapShift(), 0);
    ASSERT_TRUE(eventually([&] { return host.count("] dictation started") == size_t(round + 1); }, 10s))
        << host.log();
    {
      PaceWriter writer(pulse.path("mic.fifo"), recording(), 16000, 1);
      if (round == 1) {
        std::this_thread::sleep_for(2s);
        EXPECT_GT(panelPixels("listening"), 1000);
      }
      ASSERT_TRUE(eventually([&] { return writer.finished(); }, 60s));
    }
    ASSERT_EQ(doubleTapShift(), 0);
    ASSERT_TRUE(eventually([&] { return host.count("] typed ") == size_t(round); }, 120s)) << host.log();
  }
  // Silence gives an empty final text or none at all; the two dictations'
  // texts are the last two.
  std::vector<std::string> finals = host.finalTexts();
  ASSERT_GE(finals.size(), 2u) << host.log();
  finals.erase(finals.begin(), finals.end() - 2);
  ASSERT_FALSE(finals[0].empty());
  ASSERT_FALSE(finals[1].empty());
  EXPECT_TRUE(eventually([&] { return window.text() == finals[0] + " " + finals[1]; }, 30s))
      << "typed: " << nlohmann::json(window.text()).dump() << "\n" << host.log();

  // The third: the final text is held back (the recogniser is stopped for a
  // moment) while another window takes the focus.
  const std::string before = window.text();
  const size_t finalsBefore = host.finalTexts().size();
  ASSERT_TRUE(eventually(idle, 60s)) << host.log();
  ASSERT_EQ(doubleTapShift(), 0);
  ASSERT_TRUE(eventually([&] { return host.count("] dictation started") == 4; }, 10s)) << host.log();
  {
    PaceWriter writer(pulse.path("mic.fifo"), recording(), 16000, 1);
    ASSERT_TRUE(eventually([&] { return writer.finished(); }, 60s));
  }
  const std::optional<pid_t> listen = host.childPid("listen");
  ASSERT_TRUE(listen) << host.log();
  ASSERT_EQ(::kill(*listen, SIGSTOP), 0);
  ASSERT_EQ(doubleTapShift(), 0);
  ASSERT_TRUE(eventually([&] { return host.count("] dictation stopped") == 4; }, 10s)) << host.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(panelPixels("finishing"), 1000);
  FocusedTextWindow other;
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(*listen, SIGCONT), 0);
  ASSERT_TRUE(host.waitForLog("Text copied — focus changed", 120s)) << host.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(panelPixels("text-copied"), 1000);
  const std::vector<std::string> all = host.finalTexts();
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(all.size(), finalsBefore + 1) << host.log();
  ASSERT_FALSE(all.back().empty());
  EXPECT_EQ(selection("clipboard"), all.back());
  EXPECT_EQ(selection("primary"), all.back());
  std::this_thread::sleep_for(1s);  // nothing arrives late either
  EXPECT_EQ(window.text(), before);
  EXPECT_EQ(other.text(), "");
  if (bus && bus->ready()) {
    auto notified = [&] {
      for (const nlohmann::json& n : bus->received())
        if (n["summary"] == "Text copied — focus changed") return true;
      return false;
    };
    EXPECT_TRUE(eventually(notified, 10s)) << bus->text();
  }
  EXPECT_EQ(host.log().find("[brintle-dictate] error:"), std::string::npos) << host.log();

  host.signal(SIGTERM);
  const auto status = host.status(30s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
}

// The recogniser fails mid-dictation: the words so far are on the
// clipboard and the primary selection, nothing is typed.
TEST(DictateE2E, TextSoFarIsCopied) {
  if (std::system("command -v xclip > /dev/null") != 0) GTEST_SKIP() << "xclip missing";
  XvfbServer x;
  for (const RecogniserFault& f : kRecogniserFaults) {
    SCOPED_TRACE(std::string(f.fault) + (f.model ? " (serve)" : " (listen)"));
    TempDir tmp;
    const fs::path fakeDir = tmp.path() / "fake";
    fs::create_directories(fakeDir / "model");
    std::vector<std::string> args = {"--speech-program", fakeChildren(), "--mlx-program", fakeChildren(), "--verbose"};
    if (f.model) args.insert(args.end(), {"--model-dir", (fakeDir / "model").string()});
    DictateHost host(args, {{"FAKE_DIR", fakeDir.string()},
                            {"XDG_STATE_HOME", (tmp.path() / "state").string()},
                            {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                            {"DBUS_SESSION_BUS_ADDRESS", ""}});
    if (f.model) {
      ASSERT_TRUE(host.waitForLog("the speech model is ready", 60s)) << host.log();
    }
    std::ofstream(fakeDir / "recogniser-fault") << f.fault;
    std::ofstream(fakeDir / "taps", std::ios::app) << "double_tap\n";
    ASSERT_TRUE(host.waitForLog(f.notice, 60s)) << host.log();
    EXPECT_EQ(selection("clipboard"), kTextSoFar) << host.log();
    EXPECT_EQ(selection("primary"), kTextSoFar) << host.log();
    // The panel has it too (the stand-in panel writes what it is sent).
    EXPECT_TRUE(eventually([&] { return fileText(fakeDir / "overlay").find(f.notice) != std::string::npos; }, 30s))
        << fileText(fakeDir / "overlay");
    EXPECT_EQ(fileText(fakeDir / "log").find("paste start"), std::string::npos) << fileText(fakeDir / "log");
    EXPECT_FALSE(fs::exists(fakeDir / "typed"));
    EXPECT_EQ(host.log().find("could not be copied"), std::string::npos) << host.log();
    host.signal(SIGTERM);
    const auto status = host.status(30s);
    ASSERT_TRUE(status) << host.log();
    EXPECT_EQ(*status, 0) << host.log();
  }
}

// brintle-speech behind a script that copies each line the panel (the
// overlay) is sent to `tap`: what the panel shows, readable by the test.
// Every other command runs brintle-speech as it is.
std::string tappedSpeechProgram(const fs::path& dir, const fs::path& tap) {
  const fs::path script = dir / "brintle-speech-tapped";
  std::ofstream(script) << "#!/bin/bash\n"
                           "if [ \"$1\" = overlay ]; then\n"
                           "  exec 3<&0\n"
                           "  exec '" << env("BRINTLE_HELPER_BIN") << "' \"$@\" < <(exec tee -a '" << tap.string()
                        << "' <&3 3<&-) 3<&-\n"
                           "fi\n"
                           "exec '" << env("BRINTLE_HELPER_BIN") << "' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

// The panel's commands so far, as copied by tappedSpeechProgram: its whole
// lines (the last one may still be being written).
std::vector<nlohmann::json> panelCommands(const fs::path& tap) {
  std::vector<nlohmann::json> out;
  const std::string text = fileText(tap);
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
  return out;
}

// The text of the last "listening" panel, "" before there is one.
std::string lastListeningText(const std::vector<nlohmann::json>& commands) {
  for (auto c = commands.rbegin(); c != commands.rend(); ++c) {
    if (c->value("state", "") != "listening") continue;
    // Until words arrive, the panel names the microphone in use instead.
    const std::string text = c->value("text", "");
    if (text.rfind("Microphone: ", 0) == 0) return "";
    return text;
  }
  return "";
}

// The panel's pixels (see panelPixels), counted only when the last command
// the panel had been sent before the screenshot was one `shows` accepts: the
// panel was then drawn in that state or the one before it, never hidden.
std::optional<int> panelPixelsShowing(const fs::path& tap, const std::function<bool(const nlohmann::json&)>& shows,
                                      const std::string& name) {
  const std::vector<nlohmann::json> before = panelCommands(tap);
  if (before.empty() || !shows(before.back())) return std::nullopt;
  return panelPixels(name);
}

// The private audio server for a microphone that is still being spoken
// into when the dictation ends. With no one recording, the pipe source may
// stop reading, and the writer waits in write() for good; declared before
// the server, the writer is ended after it: its write then fails (SIGPIPE
// ignored) and it returns. Also the server killed mid-dictation ends it so.
PulseServer speakingMicrophone() {
  ::signal(SIGPIPE, SIG_IGN);
  return PulseServer(micServer);
}

// All the recordings one after the other: speech for about 25 s.
std::vector<int16_t> longSpeech() {
  std::ifstream ids(kLibrivoxDir / "fileids");
  std::vector<int16_t> out;
  for (std::string id; std::getline(ids, id);) {
    if (id.empty()) continue;
    const platform::AudioFileSamples a = platform::readAudioFileMono(librivoxWav(id).string());
    for (float v : a.samples) out.push_back(static_cast<int16_t>(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f)));
  }
  return out;
}

// The text the host kept when the dictation failed (logged with --verbose).
std::optional<std::string> loggedTextSoFar(const std::string& log) {
  const std::string key = "[brintle-dictate] text so far: ";
  const size_t at = log.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = log.find('\n', at);
  return nlohmann::json::parse(log.substr(at + key.size(), end - at - key.size())).get<std::string>();
}

// A user who has seen the first-start hint: the panel shows only the
// dictation.
void hintAlreadyShown(const fs::path& state) {
  fs::create_directories(state / "brintle-dictate");
  std::ofstream(state / "brintle-dictate" / "hint-shown") << "";
}

// The audio server dies while the user speaks: PocketSphinx reports the
// audio failure and the words recognised until then, which the panel was
// showing, are on both selections; nothing is typed.
TEST(DictateE2E, AudioServerKilledMidDictation) {
  if (!haveDesktopParts()) GTEST_SKIP() << "programs, recordings, openbox, xclip or pocketsphinx-en-us missing";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  TempDir tmp;
  XvfbServer x;
  std::unique_ptr<PaceWriter> writer;  // ends after the server (see speakingMicrophone)
  PulseServer pulse = speakingMicrophone();
  std::unique_ptr<NotificationBus> bus;
  if (haveNotificationParts()) bus = std::make_unique<NotificationBus>(tmp.path());
  FocusedTextWindow window;
  const fs::path tap = tmp.path() / "panel";
  hintAlreadyShown(tmp.path() / "state");
  DictateHost host({"--locale", "en-US", "--verbose", "--speech-program", tappedSpeechProgram(tmp.path(), tap)},
                   {{"XDG_STATE_HOME", (tmp.path() / "state").string()},
                    {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", bus && bus->ready() ? bus->address() : ""}});
  ASSERT_TRUE(host.waitForLog("hotkey: watching the keyboard", 30s)) << host.log();

  ASSERT_EQ(doubleTapShift(), 0);
  ASSERT_TRUE(host.waitForLog("dictation started", 10s)) << host.log();
  writer = std::make_unique<PaceWriter>(pulse.path("mic.fifo"), longSpeech(), 16000, 1);
  // Words on the panel: the recogniser has sent a partial result.
  ASSERT_TRUE(eventually([&] { return !lastListeningText(panelCommands(tap)).empty(); }, 120s))
      << "no words on the panel\n" << host.log();
  pulse.kill();

  const std::string notice = "Audio stopped — the text so far was copied";
  ASSERT_TRUE(host.waitForLog(notice, 120s)) << host.log();
  EXPECT_NE(host.log().find("error: listen: audio_engine_failed"), std::string::npos) << host.log();
  const std::optional<std::string> kept = loggedTextSoFar(host.log());
  ASSERT_TRUE(kept) << host.log();
  ASSERT_FALSE(kept->empty());
  EXPECT_EQ(selection("clipboard"), *kept) << host.log();
  EXPECT_EQ(selection("primary"), *kept) << host.log();
  // The panel's notice, after the last words it showed: those words.
  auto isNotice = [&](const nlohmann::json& c) { return c.value("title", "") == notice; };
  ASSERT_TRUE(eventually(
      [&] {
        const auto cs = panelCommands(tap);
        return std::any_of(cs.begin(), cs.end(), isNotice);
      },
      30s))
      << fileText(tap);
  std::vector<nlohmann::json> shown = panelCommands(tap);
  shown.erase(std::find_if(shown.begin(), shown.end(), isNotice), shown.end());
  EXPECT_EQ(lastListeningText(shown), *kept) << fileText(tap);
  if (const std::optional<int> pixels = panelPixelsShowing(tap, isNotice, "audio-stopped")) {
    EXPECT_GT(*pixels, 1000) << "no panel with the notice";
  } else {
    std::printf("the notice had gone before the screenshot\n");
  }
  if (bus && bus->ready()) {
    auto notified = [&] {
      for (const nlohmann::json& n : bus->received())
        if (n["summary"] == notice) return true;
      return false;
    };
    EXPECT_TRUE(eventually(notified, 30s)) << bus->text();
  }
  std::this_thread::sleep_for(1s);  // nothing arrives late either
  EXPECT_EQ(window.text(), "");
  EXPECT_EQ(host.log().find("] typed "), std::string::npos) << host.log();
  EXPECT_EQ(host.log().find("final text: "), std::string::npos) << host.log();
  std::printf("text so far, copied: %s\n", nlohmann::json(*kept).dump().c_str());

  host.signal(SIGTERM);
  const auto status = host.status(30s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
}

// "max_seconds": 5 and the user keeps speaking without a double tap: the
// panel counts down the last seconds, the dictation stops by itself and its
// final text is typed.
TEST(DictateE2E, MaxSecondsStopsTheDictation) {
  if (!haveDesktopParts()) GTEST_SKIP() << "programs, recordings, openbox, xclip or pocketsphinx-en-us missing";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  TempDir tmp;
  XvfbServer x;
  std::unique_ptr<PaceWriter> writer;  // ends after the server (see speakingMicrophone)
  PulseServer pulse = speakingMicrophone();
  FocusedTextWindow window;
  const fs::path tap = tmp.path() / "panel";
  hintAlreadyShown(tmp.path() / "state");
  fs::create_directories(tmp.path() / "config" / "brintle-dictate");
  std::ofstream(tmp.path() / "config" / "brintle-dictate" / "config.json") << R"({"max_seconds": 5})";
  DictateHost host({"--locale", "en-US", "--verbose", "--speech-program", tappedSpeechProgram(tmp.path(), tap)},
                   {{"XDG_STATE_HOME", (tmp.path() / "state").string()},
                    {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", ""}});
  ASSERT_TRUE(host.waitForLog("hotkey: watching the keyboard", 30s)) << host.log();

  ASSERT_EQ(doubleTapShift(), 0);
  ASSERT_TRUE(host.waitForLog("dictation started", 10s)) << host.log();
  writer = std::make_unique<PaceWriter>(pulse.path("mic.fifo"), longSpeech(), 16000, 1);
  const std::string counting = "Listening — stops in ";
  auto isCountdown = [&](const nlohmann::json& c) {
    return c.value("state", "") == "listening" && c.value("title", "").rfind(counting, 0) == 0;
  };
  // The panel while it counts down: levels come with the title many times a
  // second, so the panel is caught in that state; after a few of them, so
  // that the screenshot shows it drawn.
  std::optional<int> pixels;
  ASSERT_TRUE(eventually(
      [&] {
        const auto cs = panelCommands(tap);
        const bool stopped = host.log().find("reached its limit") != std::string::npos;
        if (std::count_if(cs.begin(), cs.end(), isCountdown) < 3) return stopped;
        pixels = panelPixelsShowing(tap, isCountdown, "countdown");
        return pixels.has_value() || stopped;
      },
      120s))
      << fileText(tap) << host.log();
  ASSERT_TRUE(pixels) << "the dictation stopped before the panel counted down\n" << fileText(tap) << host.log();
  EXPECT_GT(*pixels, 1000) << "no panel during the countdown";

  ASSERT_TRUE(host.waitForLog("the dictation reached its limit of 5 s; stopping it", 120s)) << host.log();
  ASSERT_TRUE(host.waitForLog("] typed ", 240s)) << host.log();
  const std::optional<std::string> final = host.finalText();
  ASSERT_TRUE(final) << host.log();
  ASSERT_FALSE(final->empty()) << host.log();
  EXPECT_TRUE(eventually([&] { return window.text() == asTyped(*final); }, 30s))
      << "typed: " << nlohmann::json(window.text()).dump() << "\nfinal: " << nlohmann::json(*final).dump() << "\n"
      << host.log();
  // Stopped once, by the limit, after it.
  EXPECT_EQ(host.count("] dictation stopped"), 1u) << host.log();
  EXPECT_LT(host.log().find("reached its limit"), host.log().find("] dictation stopped")) << host.log();
  // The countdown: whole seconds from at most 5 down, never up.
  int last = 6, counts = 0;
  for (const nlohmann::json& c : panelCommands(tap)) {
    if (!isCountdown(c)) continue;
    const std::string title = c["title"];
    const int n = std::stoi(title.substr(counting.size()));
    EXPECT_EQ(title, counting + std::to_string(n) + " s");
    EXPECT_GE(n, 1);
    EXPECT_LE(n, last) << fileText(tap);
    last = n;
    ++counts;
  }
  EXPECT_GT(counts, 0);
  EXPECT_EQ(host.log().find("error:"), std::string::npos) << host.log();
  std::printf("typed after the limit: %s\n", nlohmann::json(window.text()).dump().c_str());

  host.signal(SIGTERM);
  const auto status = host.status(30s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
}

TEST(DictateE2E, UnknownMicrophone) {
  if (!haveDesktopParts()) GTEST_SKIP() << "programs, recordings, openbox, xclip or pocketsphinx-en-us missing";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  TempDir tmp;
  XvfbServer x;
  PulseServer pulse(micServer);
  DictateHost host({"--locale", "en-US", "--device", "no-such-mic"},
                   {{"XDG_STATE_HOME", (tmp.path() / "state").string()}, {"XDG_RUNTIME_DIR", tmp.path().string()},
                    {"XDG_CONFIG_HOME", (tmp.path() / "config").string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}});
  ASSERT_TRUE(host.waitForLog("hotkey: watching the keyboard", 30s)) << host.log();
  ASSERT_TRUE(host.waitForLog("first start: showing how to dictate", 10s)) << host.log();
  EXPECT_TRUE(eventually([&] { return panelPixels() == 0; }, 30s)) << "the hint stays";
  ASSERT_EQ(doubleTapShift(), 0);
  ASSERT_TRUE(host.waitForLog("error: listen: unknown_device", 30s)) << host.log();
  EXPECT_NE(host.log().find("There is no microphone \"no-such-mic\". Connected: USB Mic (mic)."), std::string::npos)
      << host.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(panelPixels("error"), 1000);
  host.signal(SIGTERM);
  const auto status = host.status(30s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
}

}  // namespace
}  // namespace brintle::testing
