// DictationController: the behaviour of brintle-dictate, free of processes
// and clocks. It is told what its children write (one line at a time), when
// a child ends, and what time it is; it answers by starting children, writing
// to their standard input and closing it, through `ChildControl`.
//
// Children: `hotkey` (double Shift taps), `overlay` (the dictation panel),
// and the recogniser: `serve` (one long-lived brintle-speech-mlx with the
// model loaded) or one `listen` (brintle-speech, the system recogniser) per
// dictation; one `paste` per final text.
//
// A double tap starts a dictation when the recogniser is ready, the next one
// stops it; the final text alone is typed (never a partial one), then the
// panel is hidden. Double taps while the model loads, while the final text
// is awaited or while it is typed are ignored. Errors of any child, and a
// child that ends unexpectedly, are shown on the panel for `kErrorShown` and
// written as one diagnostic line; the long-lived children are restarted with
// back-off. Every wait has a limit, so the controller never hangs on a child.
//
// Not thread-safe: one thread (the host's event loop) calls everything.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/dictate_config.h"
#include "runtime/child_process.h"
#include "runtime/json_output.h"

namespace brintle::host {

enum class ChildRole { Hotkey, Overlay, Serve, Listen, Paste };
constexpr size_t kChildRoleCount = 5;
const char* roleName(ChildRole role);  // "hotkey", "overlay", "serve", "listen", "paste"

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
};

class DictationController {
 public:
  using Clock = std::chrono::steady_clock;

  // How long an error stays on the panel.
  static constexpr Clock::duration kErrorShown = std::chrono::seconds(3);
  // From "stop" to the end of the session before the dictation is given up
  // (generous: a slow machine may take long for the final pass of a long
  // segment, and giving up loses the text).
  static constexpr Clock::duration kFinalLimit = std::chrono::seconds(90);
  // From "abort" of a given-up session to its end before serve is killed.
  static constexpr Clock::duration kAbortLimit = std::chrono::seconds(10);
  // From writing the text to the end of paste before it is killed: a base
  // plus a share per byte, since a long text with many characters outside
  // the keyboard layout takes a while to type.
  static constexpr Clock::duration kPasteLimit = std::chrono::seconds(15);
  static constexpr Clock::duration kPastePerByte = std::chrono::milliseconds(20);
  static Clock::duration pasteLimit(size_t textBytes) { return kPasteLimit + kPastePerByte * textBytes; }
  // From a shutdown request to killing the children that have not ended.
  static constexpr Clock::duration kShutdownLimit = std::chrono::seconds(5);

  enum class Phase {
    Loading,     // serve is starting or loading its model
    Idle,        // ready for a dictation
    Listening,   // a dictation runs
    Finishing,   // stopped; waiting for the final text and the end
    Pasting,     // typing the final text
    ShuttingDown,
  };

  using Log = std::function<void(const std::string& line)>;

  // `desktopActive` tells whether the desktop session still exists; it is
  // asked when a desktop child (hotkey, overlay) ends.
  DictationController(DictateConfig config, ChildControl& children, Log log, std::function<bool()> desktopActive);
  DictationController(const DictationController&) = delete;
  DictationController& operator=(const DictationController&) = delete;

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

  // The earliest time at which `tick` has something to do.
  std::optional<Clock::time_point> nextDeadline() const;
  // Shut down and every child has ended.
  bool finished() const;
  Phase phase() const { return phase_; }
  bool running(ChildRole role) const { return slot(role).running; }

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

  void onHotkeyLine(const runtime::Json& event, Clock::time_point now);
  void onRecognizerEvent(ChildRole role, const runtime::Json& event, Clock::time_point now);
  void onPasteEvent(const runtime::Json& event, Clock::time_point now);
  void onDoubleTap(Clock::time_point now);
  void startDictation(Clock::time_point now);
  void stopDictation(Clock::time_point now);
  void onFinal(const std::string& text, Clock::time_point now);
  void startPaste(const std::string& text, Clock::time_point now);
  void onSessionEnd(Clock::time_point now);
  void onPasteEnd(const runtime::ExitStatus& status, Clock::time_point now);
  void giveUpSession(Clock::time_point now);
  void finishDictation();
  bool sessionActive() const;

  void reportError(ChildRole source, const std::string& code, const std::string& message, Clock::time_point now,
                   const std::string& target = "");
  void showListening();
  void showOverlay(const std::string& state, const std::string& title, const std::string& text, double level);
  void restoreOverlay();

  DictateConfig config_;
  ChildControl& children_;
  Log log_;
  std::function<bool()> desktopActive_;

  std::array<Slot, kChildRoleCount> slots_;
  Phase phase_ = Phase::Idle;
  bool ready_ = false;  // serve has loaded its model

  // The current dictation.
  std::string partial_;
  double level_ = 0;
  bool finalSeen_ = false;
  bool sessionEnded_ = false;
  bool sessionFailed_ = false;  // an error was reported for it
  bool pasting_ = false;
  // "end" events still due from given-up serve sessions; events before
  // them belong to those sessions and are ignored.
  int staleEnds_ = 0;

  std::optional<Clock::time_point> errorHideAt_;
  std::optional<Clock::time_point> finalDeadline_;
  std::optional<Clock::time_point> abortDeadline_;
  std::optional<Clock::time_point> pasteDeadline_;
  std::optional<Clock::time_point> shutdownDeadline_;
};

}  // namespace brintle::host
