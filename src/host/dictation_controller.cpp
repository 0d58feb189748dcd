/*
 * Turns child output lines, child exits and clock ticks into commands for the helper processes,
 * with phase_ deciding what each input may do. A recogniser line passes from onLine through
 * onRecognizerEvent to onFinal, which hands the text to a paste child. A dictation that types has
 * two ends, the recogniser's and the paste child's, which may come in either order; sessionEnded_
 * and pasting_ let the later one call finishDictation. Time limits are stored as optional time
 * points that tick acts on and nextDeadline reports. The panel is left alone while errorHideAt_ is
 * set, so that an error stays readable. begin must run before the other inputs make sense.
 */
#include "host/dictation_controller.h"

#include <algorithm>

#include "runtime/unicode.h"

namespace brintle::host {

using runtime::Json;

namespace {

// The panel's title for an error code of a child.
std::string errorTitle(ChildRole source, const std::string& code, const std::string& target) {
  // A target other than "speech", an empty one included, gets the microphone title.
  if (code == "permission_denied") {
    return target == "speech" ? "Speech recognition not allowed" : "Microphone access denied";
  }
  if (code == "no_audio_input") return "No microphone found";
  if (code == "audio_engine_failed") return "Audio capture failed";
  if (code == "model_load_failed") return "Speech model could not be loaded";
  if (code == "mlx_unsupported") return "This computer cannot run the speech model";
  if (code == "speech_unavailable") return "Speech recognition unavailable";
  if (code == "recognition_failed") return "Speech recognition failed";
  if (code == "accessibility_denied") return "Typing into other windows not allowed";
  if (code == "child_exited") {
    switch (source) {
      case ChildRole::Hotkey: return "Shift double-tap watcher stopped";
      case ChildRole::Serve:
      case ChildRole::Listen: return "Speech recogniser stopped";
      case ChildRole::Paste: return "Typing failed";
      case ChildRole::Overlay: return "Dictation panel stopped";
    }
  }
  if (code == "no_final_text") return "No text received";
  if (code == "start_failed") return "A helper program could not be started";
  // An unlisted code is shown as it came, so "unknown" gives "Error: unknown".
  return "Error: " + code;
}

// One diagnostic line: line breaks of child texts become blanks.
std::string oneLine(std::string s) {
  // Each character is replaced one for one, so "\r\n" becomes two blanks.
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  return s;
}

// Members of a child's event, read leniently: a missing or wrongly typed
// member counts as absent.
std::string textMember(const Json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool boolMember(const Json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_boolean() && it->get<bool>();
}

// Lowers acc to t when t is set and earlier. An unset t changes nothing, so acc stays empty until
// the first time that is set.
template <class T>
void earliest(std::optional<DictationController::Clock::time_point>& acc, const std::optional<T>& t) {
  if (t && (!acc || *t < *acc)) acc = *t;
}

}  // namespace

const char* roleName(ChildRole role) {
  switch (role) {
    case ChildRole::Hotkey: return "hotkey";
    case ChildRole::Overlay: return "overlay";
    case ChildRole::Serve: return "serve";
    case ChildRole::Listen: return "listen";
    case ChildRole::Paste: return "paste";
  }
  return "?";
}

// Only stores its arguments; begin starts the children. The ChildControl is held by reference and
// must outlive the controller.
DictationController::DictationController(DictateConfig config, ChildControl& children, Log log,
                                         std::function<bool()> desktopActive)
    : config_(std::move(config)),
      children_(children),
      log_(std::move(log)),
      desktopActive_(std::move(desktopActive)) {}

// --- children -----------------------------------------------------------------

std::vector<std::string> DictationController::argsFor(ChildRole role) const {
  std::vector<std::string> a;
  switch (role) {
    case ChildRole::Hotkey:
      a = {"hotkey"};
      break;
    case ChildRole::Overlay:
      a = {"overlay"};
      if (config_.icon) a.insert(a.end(), {"--icon", *config_.icon});
      break;
    // Locale and device are not passed here: this process outlives single dictations, and
    // startDictation puts both into each "start" command.
    case ChildRole::Serve:
      a = {"serve", "--model-dir", config_.modelDir.value_or(""), "--variant", config_.variant};
      break;
    case ChildRole::Listen:
      a = {"listen"};
      if (config_.locale) a.insert(a.end(), {"--locale", *config_.locale});
      if (config_.device) a.insert(a.end(), {"--device", *config_.device});
      break;
    // The text itself goes over standard input, see startPaste.
    case ChildRole::Paste:
      a = {"paste", "--stdin"};
      if (config_.enter) a.push_back("--enter");
      break;
  }
  return a;
}

// Starts a child and brings the panel and phase_ into line with it. After a failure the error is
// already reported, and the long-lived roles are already scheduled for another try; listen and
// paste are not retried, since they belong to one dictation. Callers need only stop on false.
bool DictationController::startChild(ChildRole role, Clock::time_point now) {
  Slot& s = slot(role);
  // Cleared before the attempt, or tick would find the same time due again and start the child
  // twice. A failure sets a new time below.
  s.restartAt.reset();
  std::string error;
  if (!children_.start(role, argsFor(role), error)) {
    reportError(role, "start_failed", error, now);
    if (role == ChildRole::Hotkey || role == ChildRole::Overlay || role == ChildRole::Serve) {
      scheduleRestart(role, now);
    }
    return false;
  }
  // Must come before the panel commands below, because send drops lines for a child that is not
  // marked as running.
  s.running = true;
  s.backoff.started(now);
  // A restarted panel shows at once what is going on.
  if (role == ChildRole::Overlay && !errorHideAt_ && !sessionFailed_) {
    if (phase_ == Phase::Listening) showListening();
    if (phase_ == Phase::Finishing) showOverlay("draining", "Finishing", partial_, 0);
    if (phase_ == Phase::Loading && running(ChildRole::Serve)) showOverlay("loading", "Loading speech model", "", 0);
  }
  if (role == ChildRole::Serve) {
    ready_ = false;
    // Other phases stay as they are: serve can come back while a text is still being typed, and
    // finishDictation then chooses Loading because ready_ is false.
    if (phase_ == Phase::Idle) phase_ = Phase::Loading;
    if (phase_ == Phase::Loading && !errorHideAt_) showOverlay("loading", "Loading speech model", "", 0);
  }
  return true;
}

// Only records the time; tick does the restart. The delay comes from the slot's back-off, which
// startChild tells about starts and a "ready" event resets.
void DictationController::scheduleRestart(ChildRole role, Clock::time_point now) {
  Slot& s = slot(role);
  const Clock::duration delay = s.backoff.ended(now);
  s.restartAt = now + delay;
  log_(std::string("restarting ") + roleName(role) + " in " +
       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) + " ms");
}

// Silently drops the line when the child is not running, so callers may update the panel without
// checking for it.
void DictationController::send(ChildRole role, const std::string& line) {
  if (slot(role).running) children_.send(role, line + "\n");
}

void DictationController::begin(Clock::time_point now) {
  phase_ = Phase::Idle;
  // The panel comes first so that errors and the loading notice of the later children have
  // somewhere to appear.
  startChild(ChildRole::Overlay, now);
  startChild(ChildRole::Hotkey, now);
  if (modelMode()) {
    // Set before the start so that double taps are ignored even if serve fails to start; only its
    // "ready" event leads on to Idle.
    phase_ = Phase::Loading;
    startChild(ChildRole::Serve, now);
  }
}

// --- events -----------------------------------------------------------------------

void DictationController::onLine(ChildRole role, const std::string& line, Clock::time_point now) {
  if (phase_ == Phase::ShuttingDown) return;
  // serve writes plain progress lines while it loads; only objects count.
  const Json event = Json::parse(line, nullptr, false);
  // A line that is not JSON parses to a discarded value instead of throwing, and fails the object
  // test. The handlers rely on this check when they read "type" as a string.
  if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) return;
  switch (role) {
    case ChildRole::Hotkey: onHotkeyLine(event, now); break;
    case ChildRole::Serve:
    case ChildRole::Listen: onRecognizerEvent(role, event, now); break;
    case ChildRole::Paste: onPasteEvent(event, now); break;
    case ChildRole::Overlay: break;  // writes nothing
  }
}

void DictationController::onHotkeyLine(const Json& event, Clock::time_point now) {
  if (event["type"] == "double_tap") onDoubleTap(now);
}

void DictationController::onDoubleTap(Clock::time_point now) {
  switch (phase_) {
    case Phase::Idle: startDictation(now); break;
    case Phase::Listening: stopDictation(now); break;
    case Phase::Loading: log_("double tap ignored: the speech model is not ready"); break;
    case Phase::Finishing:
    case Phase::Pasting: log_("double tap ignored: the last dictation is still being finished"); break;
    case Phase::ShuttingDown: break;
  }
}

// True from the start of a dictation until finishDictation. Errors outside it do not mark a
// session as failed, and other recogniser events outside it are ignored.
bool DictationController::sessionActive() const {
  return phase_ == Phase::Listening || phase_ == Phase::Finishing || phase_ == Phase::Pasting;
}

void DictationController::startDictation(Clock::time_point now) {
  partial_.clear();
  level_ = 0;
  finalSeen_ = sessionEnded_ = sessionFailed_ = pasting_ = false;
  // Has to precede startChild: a failed start of listen reports an error and sets this time anew.
  // Clearing it also keeps tick from ending the display of an older error during the new
  // dictation.
  errorHideAt_.reset();
  if (modelMode()) {
    Json start = {{"type", "start"}};
    if (config_.locale) start["locale"] = *config_.locale;
    if (config_.device) start["device"] = *config_.device;
    // In model mode Idle implies ready_, so serve is up and loaded here.
    send(ChildRole::Serve, start.dump());
  } else if (!startChild(ChildRole::Listen, now)) {
    // phase_ is still Idle, so the next double tap can try again.
    return;
  }
  phase_ = Phase::Listening;
  log_("dictation started");
  showListening();
}

void DictationController::stopDictation(Clock::time_point now) {
  if (modelMode()) {
    send(ChildRole::Serve, Json{{"type", "stop"}}.dump());
  } else {
    send(ChildRole::Listen, "stop");
  }
  phase_ = Phase::Finishing;
  log_("dictation stopped; waiting for the final text");
  // The limit counts from the stop, not from the start, so the length of the dictation itself does
  // not use it up.
  finalDeadline_ = now + kFinalLimit;
  if (!sessionFailed_) showOverlay("draining", "Finishing", partial_, 0);
}

void DictationController::onRecognizerEvent(ChildRole role, const Json& event, Clock::time_point now) {
  const std::string type = event["type"];
  if (role == ChildRole::Serve) {
    // Handled before the stale filter, as it concerns the process and not a session. If a text is
    // still being typed, only ready_ changes and finishDictation later picks Idle.
    if (type == "ready") {
      ready_ = true;
      slot(ChildRole::Serve).backoff.reset();
      log_("the speech model is ready");
      if (phase_ == Phase::Loading) {
        phase_ = Phase::Idle;
        if (!errorHideAt_) restoreOverlay();
      }
      return;
    }
    // The "end" that closes a given-up session is swallowed too. With staleEnds_ at 1, that "end"
    // brings it to 0 and cancels the kill of serve; the next event counts for the current session.
    // Errors are filtered as well, so an old one cannot mark a new dictation as failed.
    if (staleEnds_ > 0) {  // events of a session that was given up
      if (type == "end" && --staleEnds_ == 0) abortDeadline_.reset();
      return;
    }
  }
  if (type == "error") {
    const std::string code = textMember(event, "code");
    // Marks the session but does not end it: that still takes its "end" event, its exit or the
    // time limit. The flag keeps later levels and partial texts from overwriting the error on the
    // panel.
    if (sessionActive()) sessionFailed_ = true;
    reportError(role, code.empty() ? "unknown" : code, textMember(event, "message"), now,
                textMember(event, "target"));
    return;
  }
  if (!sessionActive()) return;
  if (type == "level" && event.contains("value") && event["value"].is_number()) {
    level_ = event["value"].get<double>();
    if (phase_ == Phase::Listening && !sessionFailed_) showListening();
  } else if (type == "start") {
    if (phase_ == Phase::Listening && !sessionFailed_) showListening();
  } else if (type == "result" && event.contains("text") && event["text"].is_string()) {
    const std::string text = event["text"];
    // A missing "isFinal" counts as partial. Each partial text replaces the previous one, and
    // those after the final text are dropped.
    if (boolMember(event, "isFinal")) {
      onFinal(text, now);
    } else if (!finalSeen_) {
      partial_ = text;
      if (sessionFailed_) return;
      if (phase_ == Phase::Listening) showListening();
      if (phase_ == Phase::Finishing) showOverlay("draining", "Finishing", partial_, 0);
    }
  } else if (type == "end" && role == ChildRole::Serve) {
    onSessionEnd(now);
  }
  // listen's session ends with its process (onExit).
}

// Accepts one final text per dictation, so that nothing is typed twice. A blank one still sets
// finalSeen_ but starts no paste; the session then closes through its normal end.
void DictationController::onFinal(const std::string& text, Clock::time_point now) {
  if (finalSeen_) return;
  finalSeen_ = true;
  // Dumping as JSON escapes line breaks, which keeps the diagnostic on one line.
  if (config_.verbose) log_("final text: " + Json(text).dump());
  // Trimming serves only this test; the text is typed with its outer whitespace.
  if (runtime::trimWhitespaceAndNewlines(text).empty()) return;
  startPaste(text, now);
}

void DictationController::startPaste(const std::string& text, Clock::time_point now) {
  // On failure phase_ is unchanged and pasting_ stays false, so the end of the session finishes
  // the dictation.
  if (!startChild(ChildRole::Paste, now)) return;
  pasting_ = true;
  phase_ = Phase::Pasting;
  finalDeadline_.reset();
  // Bypasses the send helper, whose added line feed would become part of the text. Closing the
  // input marks where the text ends.
  children_.send(ChildRole::Paste, text);
  children_.closeInput(ChildRole::Paste);
  // Counts bytes, not characters: 100 bytes give 15 s + 100 * 20 ms = 17 s.
  pasteDeadline_ = now + pasteLimit(text.size());
}

// Only logs or reports; the paste step is over when the process exits. Setting sessionFailed_
// keeps onPasteEnd from reporting the same failure again by its exit status.
void DictationController::onPasteEvent(const Json& event, Clock::time_point now) {
  const std::string type = event["type"];
  if (type == "ok") {
    const auto length = event.find("length");
    log_("typed " + (length != event.end() && length->is_number() ? length->dump() : std::string("?")) +
         " characters");
  } else if (type == "error") {
    sessionFailed_ = true;
    const std::string code = textMember(event, "code");
    reportError(ChildRole::Paste, code.empty() ? "unknown" : code, textMember(event, "message"), now);
  }
}

void DictationController::onSessionEnd(Clock::time_point now) {
  (void)now;
  sessionEnded_ = true;
  finalDeadline_.reset();
  // While a text is being typed, onPasteEnd finishes the dictation instead.
  if (!pasting_) finishDictation();
}

void DictationController::onPasteEnd(const runtime::ExitStatus& status, Clock::time_point now) {
  pasting_ = false;
  pasteDeadline_.reset();
  if (!status.success() && !sessionFailed_) {
    sessionFailed_ = true;
    reportError(ChildRole::Paste, "child_exited", status.describe(), now);
  }
  if (sessionEnded_ && phase_ == Phase::Pasting) finishDictation();
}

void DictationController::finishDictation() {
  finalDeadline_.reset();
  // In model mode ready_ may have become false during typing, when serve exited; the next
  // dictation must then wait for the reload.
  phase_ = (!modelMode() || ready_) ? Phase::Idle : Phase::Loading;
  if (!errorHideAt_) restoreOverlay();
}

// The session did not end in time: end it without typing anything.
void DictationController::giveUpSession(Clock::time_point now) {
  // Both modes report first, so that errorHideAt_ is set and finishing leaves the error on the
  // panel. serve is kept, since killing it would cost a model load: it gets "abort", and its
  // outstanding "end" is counted in staleEnds_, so a new dictation may start at once. listen has
  // nothing worth keeping and is killed; phase_ stays Finishing until its exit arrives.
  sessionFailed_ = true;
  reportError(modelMode() ? ChildRole::Serve : ChildRole::Listen, "no_final_text",
              "the recogniser gave no final text in time", now);
  if (modelMode()) {
    send(ChildRole::Serve, Json{{"type", "abort"}}.dump());
    ++staleEnds_;
    abortDeadline_ = now + kAbortLimit;
    sessionEnded_ = true;
    finishDictation();
  } else {
    children_.kill(ChildRole::Listen);  // its exit ends the session
  }
}

void DictationController::onExit(ChildRole role, const runtime::ExitStatus& status, Clock::time_point now) {
  Slot& s = slot(role);
  // Recorded even during shutdown, because finished waits for these flags.
  s.running = false;
  if (phase_ == Phase::ShuttingDown) return;

  switch (role) {
    case ChildRole::Paste:
      onPasteEnd(status, now);
      return;
    case ChildRole::Listen:
      if (!sessionActive()) return;
      // A failing exit is reported only when nothing else explains the outcome: after a final text
      // or an earlier error it would just hide the more useful message.
      if (!sessionEnded_ && !finalSeen_ && !sessionFailed_ && !status.success()) {
        sessionFailed_ = true;
        reportError(role, "child_exited", status.describe(), now);
      }
      onSessionEnd(now);
      return;
    case ChildRole::Serve: {
      const bool wasReady = ready_;
      ready_ = false;
      // A new process owes no "end" events for sessions of the old one; a count left over would
      // make it ignore real events.
      staleEnds_ = 0;
      abortDeadline_.reset();
      if (sessionActive() && !sessionEnded_) {
        // Whatever was said is lost; a partial text is never typed.
        sessionEnded_ = true;
        sessionFailed_ = true;
      }
      // A failed load has reported its error already; the exit says the rest.
      if (wasReady || !errorHideAt_) reportError(role, "child_exited", status.describe(), now);
      else log_(std::string("serve ended: ") + status.describe());
      // If a final text is already being typed, the typing goes on and onPasteEnd finishes the
      // dictation.
      if (sessionActive() && !pasting_) finishDictation();
      // Covers an exit between dictations: double taps are ignored until the new process is ready.
      if (phase_ == Phase::Idle) phase_ = Phase::Loading;
      scheduleRestart(role, now);
      return;
    }
    case ChildRole::Hotkey:
    case ChildRole::Overlay:
      // These children end together with the desktop session, where restarting them would be
      // pointless. Without a desktopActive_ function the session counts as present.
      if (desktopActive_ && !desktopActive_()) {
        log_("the desktop session has ended");
        requestShutdown(now);
        return;
      }
      reportError(role, "child_exited", status.describe(), now);
      scheduleRestart(role, now);
      return;
  }
}

// --- time -------------------------------------------------------------------------

void DictationController::tick(Clock::time_point now) {
  // Runs before the phase check, as it is the one limit that still applies during shutdown. It is
  // cleared when it fires, so nextDeadline does not keep returning a past time.
  if (shutdownDeadline_ && now >= *shutdownDeadline_) {
    shutdownDeadline_.reset();
    for (size_t i = 0; i < kChildRoleCount; ++i) {
      if (slots_[i].running) {
        log_(std::string(roleName(ChildRole(i))) + " did not end in time; killing it");
        children_.kill(ChildRole(i));
      }
    }
  }
  if (phase_ == Phase::ShuttingDown) return;
  for (size_t i = 0; i < kChildRoleCount; ++i) {
    if (slots_[i].restartAt && now >= *slots_[i].restartAt) startChild(ChildRole(i), now);
  }
  if (finalDeadline_ && now >= *finalDeadline_) {
    finalDeadline_.reset();
    // The phase is checked again so that only a session still waiting for its final text is given
    // up.
    if (phase_ == Phase::Finishing) giveUpSession(now);
  }
  if (abortDeadline_ && now >= *abortDeadline_) {
    abortDeadline_.reset();
    log_("serve did not end an aborted session; killing it");
    // The exit that follows clears staleEnds_ and schedules the restart, see onExit.
    children_.kill(ChildRole::Serve);
  }
  if (pasteDeadline_ && now >= *pasteDeadline_) {
    pasteDeadline_.reset();
    // Set before the kill, so that the failing exit status is not reported as a second error.
    sessionFailed_ = true;
    reportError(ChildRole::Paste, "child_exited", "typing did not finish in time", now);
    children_.kill(ChildRole::Paste);
  }
  if (errorHideAt_ && now >= *errorHideAt_) {
    errorHideAt_.reset();
    restoreOverlay();
  }
}

// Must cover the same times as tick: one left out here could be acted on late, and one that tick
// does not clear would be due forever. Empty means there is nothing to wait for.
std::optional<DictationController::Clock::time_point> DictationController::nextDeadline() const {
  std::optional<Clock::time_point> t;
  earliest(t, shutdownDeadline_);
  if (phase_ == Phase::ShuttingDown) return t;
  for (const Slot& s : slots_) earliest(t, s.restartAt);
  earliest(t, finalDeadline_);
  earliest(t, abortDeadline_);
  earliest(t, pasteDeadline_);
  earliest(t, errorHideAt_);
  return t;
}

void DictationController::requestShutdown(Clock::time_point now) {
  if (phase_ == Phase::ShuttingDown) {  // asked again: do not wait any longer
    // With the limit set to now, the tick below finds it due and kills whatever is still running.
    shutdownDeadline_ = now;
    tick(now);
    return;
  }
  phase_ = Phase::ShuttingDown;
  for (Slot& s : slots_) s.restartAt.reset();
  // No new gestures first, then the dictation, the recogniser, the panel.
  if (running(ChildRole::Hotkey)) children_.closeInput(ChildRole::Hotkey);
  if (running(ChildRole::Listen)) {
    children_.send(ChildRole::Listen, "abort\n");
    children_.closeInput(ChildRole::Listen);
  }
  if (running(ChildRole::Serve)) {
    children_.send(ChildRole::Serve, Json{{"type", "shutdown"}}.dump() + "\n");
    children_.closeInput(ChildRole::Serve);
  }
  if (running(ChildRole::Overlay)) {
    children_.send(ChildRole::Overlay, Json{{"cmd", "hide"}}.dump() + "\n");
    children_.closeInput(ChildRole::Overlay);
  }
  shutdownDeadline_ = now + kShutdownLimit;
}

// The running flags are cleared by onExit alone, so exits must still be delivered after the
// shutdown request.
bool DictationController::finished() const {
  if (phase_ != Phase::ShuttingDown) return false;
  for (const Slot& s : slots_) {
    if (s.running) return false;
  }
  return true;
}

// --- panel and diagnostics ----------------------------------------------------------

void DictationController::reportError(ChildRole source, const std::string& code, const std::string& message,
                                      Clock::time_point now, const std::string& target) {
  log_(oneLine(std::string("error: ") + roleName(source) + ": " + code + (message.empty() ? "" : ": " + message)));
  if (source == ChildRole::Overlay && code != "start_failed") return;  // nothing to show it on
  showOverlay("error", errorTitle(source, code, target), message, 0);
  // A further error replaces the text and starts the full display time again.
  errorHideAt_ = now + kErrorShown;
}

void DictationController::showListening() { showOverlay("listening", "Listening", partial_, level_); }

void DictationController::showOverlay(const std::string& state, const std::string& title, const std::string& text,
                                      double level) {
  // Each command carries the complete panel state, so a restarted panel needs no earlier ones.
  // JSON escapes line breaks in the text, which keeps the command on one line.
  Json cmd = {{"cmd", "show"}, {"state", state}, {"title", title}, {"text", text}, {"level", level}};
  send(ChildRole::Overlay, cmd.dump());
}

// What the panel shows when nothing else is to be shown: the model load, or
// nothing at all.
void DictationController::restoreOverlay() {
  // While serve waits for its restart the panel is hidden; startChild shows the loading notice
  // again. During a dictation or shutdown neither branch applies and the panel stays as it is.
  if (phase_ == Phase::Loading && running(ChildRole::Serve)) {
    showOverlay("loading", "Loading speech model", "", 0);
  } else if (phase_ == Phase::Idle || phase_ == Phase::Loading) {
    send(ChildRole::Overlay, Json{{"cmd", "hide"}}.dump());
  }
}

}  // namespace brintle::host
