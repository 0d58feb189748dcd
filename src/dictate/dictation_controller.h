// DictationController: the behaviour of brintle-dictate, free of processes
// and clocks. It is told what its children write (one line at a time), when
// a child ends, and what time it is; it answers by starting children, writing
// to their standard input and closing it, through `ChildControl`, and uses
// the desktop (the keyboard focus, the clipboard, notifications) through
// `DesktopServices`.
//
// Children: `hotkey` (double Shift taps), `overlay` (the dictation panel),
// and the recogniser: `serve` (one long-lived brintle-speech-mlx with the
// model loaded) or one `listen` (brintle-speech, the system recogniser) per
// dictation; one `paste` per final text; `devices` (the microphone list) at
// the start and per dictation with a configured microphone, to tell the user
// when it does not exist, and before each dictation without one, to record
// the desktop's default source (the one the user chose there: a Bluetooth
// headset, a noise-suppressing source), passed to the recogniser by its uid;
// when the list fails or names no default, the recogniser chooses.
//
// A double tap starts a dictation when the recogniser is ready, the next one
// stops it; the panel says "Listening" once the recogniser has started
// capture, "Starting" before. The final text alone is typed (never a partial
// one), and only into the window that had the focus at the stop double tap;
// when another window has the focus by then, the text goes to the clipboard
// and a notice says so. A text typed right after the last one into the same
// window is separated from it by one space (unless the last one ended in
// white space or the new one starts with punctuation): where the last text
// ended is remembered per window (the last `kTypedWindows` windows), and a
// text put on the clipboard instead does not change it. Notices about the
// clipboard name the paste keys of the target window (Ctrl+Shift+V in a
// terminal, by its application class). Double taps while the
// model loads, while the final text is awaited or while it is typed are
// ignored. A dictation runs at most `maxSeconds` of the configuration: the
// panel counts down its last `kCountdown`, then it stops as by a double tap.
// A recogniser that sends nothing (no level, no result) for `kStallLimit`
// while it captures is given up. A dictation that ends without its final
// text after partial results (the audio failed, the recogniser stopped,
// stalled or gave no final text in time) leaves the last partial text on the
// clipboard, never typed (it may be incomplete), and the panel and a
// notification say so. Errors of any child, and a child that ends unexpectedly, are
// shown on the panel for `kErrorShown` in the user's terms and written as
// one diagnostic line; the long-lived children are restarted with back-off,
// except a model that failed to load: it is loaded again only when its
// directory or the configuration changes (`onModelSourcesChanged`). Every
// wait has a limit, so the controller never hangs on a child. When the
// programs were removed or replaced (checked when a dictation starts and
// when a child cannot be started), the host says so once and shuts down;
// `restartWanted` tells the host to start the new programs.
//
// Not thread-safe: one thread (the host's event loop) calls everything.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dictate/dictate_config.h"
#include "platform/session/desktop_services.h"
#include "runtime/child_process.h"
#include "protocol/events.h"
#include "runtime/json_output.h"

namespace brintle::dictate {

enum class ChildRole { Hotkey, Overlay, Serve, Listen, Paste, Devices };
constexpr size_t kChildRoleCount = 6;
const char* roleName(ChildRole role);  // "hotkey", "overlay", "serve", "listen", "paste", "devices"

// What the controller asks of the process world. `start` receives the
// arguments after the program name (command word first); the program for a
// role is the implementation's business (serve: brintle-speech-mlx, the
// others: brintle-speech). `send` queues bytes for the child's standard
// input; line protocols include their line feed.
class ChildControl {
 public:
  virtual ~ChildControl() = default;
  // False when the child could not be started; `error` says why.
  virtual bool start(ChildRole role, const std::vector<std::string>& args, std::string& error) = 0;
  virtual void send(ChildRole role, const std::string& bytes) = 0;
  virtual void closeInput(ChildRole role) = 0;
  // Ends the child at once (SIGKILL); its exit is still reported.
  virtual void kill(ChildRole role) = 0;

  // Whether the programs (the children's and the host's own) are still the
  // files they were at the start: a cheap check (stat), not a watch.
  enum class Programs {
    Unchanged,
    Removed,   // one is gone (or no longer executable)
    Replaced,  // all are there, one or more is another file now
  };
  virtual Programs checkPrograms() { return Programs::Unchanged; }
};

// Whether a window's application class (or instance) names a terminal
// emulator, where pasting takes Ctrl+Shift+V. Case-insensitive; reverse
// domain names ("org.wezfurlong.wezterm") and "-256color" suffixes count by
// their last part.
bool isTerminalApplication(const std::string& appClass);

using platform::DesktopServices;

class DictationController {
 public:
  using Clock = std::chrono::steady_clock;

  // How long an error stays on the panel.
  static constexpr Clock::duration kErrorShown = std::chrono::seconds(3);
  // From "stop" to the end of the session before the dictation is given up
  // (generous: a slow machine may take long for the final pass of a long
  // segment, and giving up loses the text).
  // The limit counts again from each partial result that arrives after the
  // stop (the recogniser is still working through the audio), up to
  // `kFinalCeiling` after the stop.
  static constexpr Clock::duration kFinalLimit = std::chrono::seconds(90);
  static constexpr Clock::duration kFinalCeiling = std::chrono::seconds(300);
  // From "abort" of a given-up session to its end before serve is killed.
  static constexpr Clock::duration kAbortLimit = std::chrono::seconds(10);
  // While capturing (after "start", before the stop), a recogniser with no
  // level or result line for this long is taken to have stopped answering.
  static constexpr Clock::duration kStallLimit = std::chrono::seconds(10);
  // The panel counts down the last seconds before the length limit.
  static constexpr Clock::duration kCountdown = std::chrono::seconds(10);
  // From writing the text to the end of paste before it is killed: a base
  // plus a share per character. Characters outside the keyboard layout
  // (anything beyond ASCII may be) are typed through rebound key codes; once
  // a text has more distinct ones than there are spare key codes, every key
  // press of it is paced so the application has read a key code before it
  // is bound again (about 75 ms a press on X11, plus a settling pause per
  // rebinding), so such a text gets the larger share for each character.
  static constexpr Clock::duration kPasteLimit = std::chrono::seconds(15);
  static constexpr Clock::duration kPastePerCharacter = std::chrono::milliseconds(20);
  static constexpr Clock::duration kPastePerPacedCharacter = std::chrono::milliseconds(150);
  static Clock::duration pasteLimit(const std::string& text);
  // From a shutdown request to killing the children that have not ended.
  static constexpr Clock::duration kShutdownLimit = std::chrono::seconds(5);
  // serve loading its model with no output line for this long is taken to
  // hang: it is killed and started again.
  static constexpr Clock::duration kReadyLimit = std::chrono::seconds(300);
  // How long a notice ("Nothing recognised", "Text copied") and the
  // first-start hint stay on the panel.
  static constexpr Clock::duration kNoticeShown = std::chrono::seconds(4);
  static constexpr Clock::duration kHintShown = std::chrono::seconds(6);
  // Final texts longer than this are put on the clipboard, not typed (typing
  // them would take many minutes).
  static constexpr size_t kMaxTypedBytes = 1u << 20;
  // How many windows' last typed text is remembered for the space between.
  static constexpr size_t kTypedWindows = 16;
  // From asking for the microphone list before a dictation to giving up on
  // it (the recogniser then chooses the microphone).
  static constexpr Clock::duration kDevicesLimit = std::chrono::seconds(10);

  enum class Phase {
    Loading,     // serve is starting or loading its model
    Idle,        // ready for a dictation
    Listening,   // a dictation runs (capture may still be starting)
    Finishing,   // stopped; waiting for the final text and the end
    Pasting,     // typing the final text
    ShuttingDown,
  };

  using Log = std::function<void(const std::string& line)>;

  // `desktopActive` tells whether the desktop session still exists; it is
  // asked when a desktop child (hotkey, overlay) ends.
  DictationController(DictateConfig config, ChildControl& children, DesktopServices& desktop, Log log,
                      std::function<bool()> desktopActive);
  DictationController(const DictationController&) = delete;
  DictationController& operator=(const DictationController&) = delete;

  // On a Wayland session the hotkey reads the keyboard devices, which the
  // user may not be allowed to read: there its exit status 1 means it has no
  // keyboard to watch. It is then not restarted (dictation goes by a key
  // bound to `brintle-dictate toggle`), and a notification says so once.
  void setWaylandSession(bool wayland) { wayland_ = wayland; }
  // Starts the long-lived children.
  void begin(Clock::time_point now);
  // One line of a child's standard output (terminator removed).
  void onLine(ChildRole role, const std::string& line, Clock::time_point now);
  // A child has ended.
  void onExit(ChildRole role, const runtime::ExitStatus& status, Clock::time_point now);
  // Runs what is due (restarts, time limits, hiding an error).
  void tick(Clock::time_point now);
  // Orderly shutdown; a second request kills the remaining children.
  void requestShutdown(Clock::time_point now);
  // The model directory or the configuration file changed: a model that
  // failed to load is loaded again.
  void onModelSourcesChanged(Clock::time_point now);
  // A model failed to load and waits for its sources to change.
  bool waitingForModelChange() const { return modelBroken_; }

  // The earliest time at which `tick` has something to do.
  std::optional<Clock::time_point> nextDeadline() const;
  // Shut down and every child has ended.
  bool finished() const;
  Phase phase() const { return phase_; }
  bool running(ChildRole role) const { return slot(role).running; }
  // The host shut down because its programs were replaced: it should start
  // itself again (the same path and arguments).
  bool restartWanted() const { return programs_ == ChildControl::Programs::Replaced; }

 private:
  struct Slot {
    bool running = false;
    std::optional<Clock::time_point> restartAt;
    runtime::RestartBackoff backoff;
  };
  Slot& slot(ChildRole r) { return slots_[size_t(r)]; }
  const Slot& slot(ChildRole r) const { return slots_[size_t(r)]; }
  bool modelMode() const { return config_.modelDir.has_value(); }

  std::vector<std::string> argsFor(ChildRole role) const;
  bool startChild(ChildRole role, Clock::time_point now);
  void scheduleRestart(ChildRole role, Clock::time_point now);
  void send(ChildRole role, const std::string& line);  // adds the line feed

  void onHotkeyLine(const protocol::Event& event, Clock::time_point now);
  void onRecognizerEvent(ChildRole role, const protocol::Event& event, Clock::time_point now);
  void onPasteEvent(const protocol::Event& event, Clock::time_point now);
  void onDoubleTap(Clock::time_point now);
  void startDictation(Clock::time_point now);
  void stopDictation(Clock::time_point now);
  void onFinal(const std::string& text, Clock::time_point now);
  void startPaste(const std::string& text, Clock::time_point now);
  void onSessionEnd(Clock::time_point now);
  void onPasteEnd(const runtime::ExitStatus& status, Clock::time_point now);
  void giveUpSession(const std::string& code, const std::string& message, Clock::time_point now);
  void rescueTextSoFar(Clock::time_point now);
  void clearListeningTimers();
  void finishDictation();
  bool sessionActive() const;

  void reportError(ChildRole source, const std::string& code, const std::string& message, Clock::time_point now,
                   const std::string& target = "");
  void showNotice(const std::string& title, const std::string& text, Clock::duration shown, Clock::time_point now);
  void onDevices(const runtime::Json& list, Clock::time_point now);
  bool askDefaultMicrophone(Clock::time_point now);
  bool startRecognizer(Clock::time_point now);
  void onDefaultMicrophoneUnknown(const std::string& why, Clock::time_point now);
  bool programsChanged(Clock::time_point now);
  std::string pasteKeys();
  std::optional<bool> typedEndedInSpace(const std::string& window) const;
  void rememberTyped(const std::string& window, bool endedInSpace);
  void forgetTyped(const std::string& window);
  void deliver(const std::string& text, Clock::time_point now);
  void copyInstead(const std::string& text, const std::string& why, Clock::time_point now);
  void showHintWhenIdle(Clock::time_point now);
  void showListening();
  void showOverlay(const std::string& state, const std::string& title, const std::string& text, double level);
  void restoreOverlay();

  DictateConfig config_;
  ChildControl& children_;
  DesktopServices& desktop_;
  Log log_;
  std::function<bool()> desktopActive_;

  std::array<Slot, kChildRoleCount> slots_;
  bool wayland_ = false;
  Phase phase_ = Phase::Idle;
  bool ready_ = false;  // serve has loaded its model
  bool modelBroken_ = false;  // it failed to load; waits for a change
  std::string modelError_;    // what the panel said about it
  bool hintPending_ = false;  // the first-start hint is still to be shown

  // The current dictation.
  std::string partial_;
  double level_ = 0;
  bool finalSeen_ = false;
  bool sessionEnded_ = false;
  bool sessionFailed_ = false;  // an error was reported for it
  bool pasting_ = false;
  bool captureStarted_ = false;  // the recogniser said "start"
  // What the running `devices` child is asked for.
  enum class DevicesFor {
    Nothing,
    StartCheck,      // the configured microphone, at the host's start
    DictationCheck,  // the configured microphone, beside a dictation
    Default,         // the default source, before the recogniser starts
  };
  DevicesFor devicesFor_ = DevicesFor::Nothing;
  std::optional<Clock::time_point> devicesDeadline_;
  bool recognizerStarted_ = false;        // for this dictation
  std::optional<std::string> sessionDevice_;  // the default source's uid, passed
  std::string microphone_;                // its name, for the panel
  ChildControl::Programs programs_ = ChildControl::Programs::Unchanged;
  bool rescued_ = false;         // the text so far went to the clipboard
  // The first error of the recogniser in this dictation, and what the panel
  // said about it: the cause given when the text so far is rescued.
  std::string failCode_, failBody_;
  // While capturing: when the recogniser counts as stalled.
  std::optional<Clock::time_point> stallDeadline_;
  // The length limit, the next countdown step, and the seconds the panel
  // shows (0: no countdown yet).
  std::optional<Clock::time_point> limitAt_;
  std::optional<Clock::time_point> countdownAt_;
  int countdownSeconds_ = 0;
  std::optional<platform::FocusedWindow> target_;  // the focus at the stop double tap
  std::string typing_;                 // the text given to paste
  bool pasteOk_ = false;               // paste said "ok"
  // Where the last text typed into each window ended (white space or not),
  // for the space between dictations; the most recent last.
  struct Typed {
    std::string window;
    bool endedInSpace = false;
  };
  std::vector<Typed> typed_;
  // "end" events still due from given-up serve sessions; events before
  // them belong to those sessions and are ignored.
  int staleEnds_ = 0;

  // A message (error, notice or hint) is on the panel until then.
  std::optional<Clock::time_point> errorHideAt_;
  std::optional<Clock::time_point> readyDeadline_;
  std::optional<Clock::time_point> finalDeadline_;
  Clock::time_point stoppedAt_{};
  std::optional<Clock::time_point> abortDeadline_;
  std::optional<Clock::time_point> pasteDeadline_;
  std::optional<Clock::time_point> shutdownDeadline_;
};

}  // namespace brintle::dictate
