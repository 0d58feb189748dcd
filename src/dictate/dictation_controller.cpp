/*
 * Decides what the dictation host does next, as a state machine that advances only when its caller
 * reports something: a child's output line, a child's exit, a changed model, a shutdown request or
 * the passing of time. A double tap leads from startDictation, by way of an optional microphone
 * lookup, to startRecognizer; a second one leads to stopDictation, after which the final text goes
 * through onFinal and deliver to a Paste child. Both the recogniser's session and the Paste child
 * must have ended before finishDictation returns to Idle or Loading. `phase_`, the per-dictation
 * flags and the deadlines are shared by all these steps. begin comes first, nextDeadline tells
 * when tick is due, and after requestShutdown only exits and time count until finished() is true.
 */
#include "dictate/dictation_controller.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

#include "runtime/unicode.h"

namespace brintle::dictate {

using runtime::Json;

namespace {

// The model's name as the recogniser's messages give it ('owner/name'): the
// user never configured it, so messages name the directory instead.
std::string withoutModelIdentifier(std::string message) {
  // Two passes: a known opening is cut off first, then quoted identifiers elsewhere are replaced.
  // "Failed to load model 'a/b': 'a/b' has no weights" becomes "the model has no weights".
  static const std::regex prefix(R"(^(Failed to load model|Invalid configuration for) '[^']*':\s*)");
  message = std::regex_replace(message, prefix, "");
  // Exactly one slash with a name on both sides is required, so a quoted absolute path such as
  // '/opt/m' stays in the message.
  static const std::regex identifier(R"('[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+')");
  return std::regex_replace(message, identifier, "the model");
}

// Where the user changes a setting: the configuration key, or its option.
std::string setting(const DictateConfig& c, const std::string& key, const std::string& option) {
  // Yields for example: "device" in /home/u/config.json (or --device). The path may hold any bytes
  // while this text ends up in the panel's JSON, hence the repair.
  return "\"" + key + "\" in " + (c.configFile ? runtime::repairUtf8(*c.configFile) : "the configuration") + " (or " +
         option + ")";
}

// The texts of one message for the panel. Most branches of describeError give only title and body,
// which leaves `notify` false; a third value `true` asks for the desktop notification too.
struct Shown {
  std::string title, body;
  bool notify = false;  // also as a desktop notification
};

// An error of a child, in the user's terms: what happened and what to do.
Shown describeError(ChildRole source, const std::string& code, const std::string& message, const std::string& target,
                    const DictateConfig& config, DesktopServices& desktop) {
  // The first matching code returns, and a code with no branch reaches the last line, so "xyz" is
  // shown as "Error: xyz" with the child's message unchanged.
  const std::string modelDir = runtime::repairUtf8(config.modelDir.value_or(""));
  if (code == protocol::code::permissionDenied) {
    if (target == protocol::target::speech) return {"Speech recognition not allowed", "The system does not allow speech recognition."};
    return {"Microphone access denied",
            "The audio server refused this program. Allow your user to record (PulseAudio or PipeWire settings)."};
  }
  // One code covers two situations that need different advice, so the desktop is asked at the
  // moment of the report whether an audio server runs at all.
  if (code == protocol::code::noAudioInput) {
    if (!desktop.audioServerRunning()) {
      return {"Audio server not running",
              "No PulseAudio server answers. Start it (systemctl --user start pulseaudio, or pipewire-pulse) and "
              "dictate again."};
    }
    return {"No microphone found", "Connect a microphone, or choose one with " + setting(config, "device", "--device") +
                                       "; brintle-speech devices lists them."};
  }
  if (code == protocol::code::audioEngineFailed) {
    return {"Audio capture stopped",
            "The microphone stopped delivering sound (unplugged, or the audio server restarted). Dictate again."};
  }
  // This state outlasts the panel's message: the message goes after kErrorShown, but the model
  // stays unloaded until onModelSourcesChanged. The notification is what remains for the user.
  if (code == protocol::code::modelLoadFailed) {
    return {"Speech model could not be loaded",
            "The model in " + modelDir + " did not load: " + withoutModelIdentifier(message) +
                ". Fix the directory or " + setting(config, "model_dir", "--model-dir") +
                "; it is loaded again when either changes.",
            true};
  }
  if (code == protocol::code::mlxUnsupported) {
    return {"This computer cannot run the speech model",
            "Its processor lacks the instructions the model needs. Remove " +
                setting(config, "model_dir", "--model-dir") + " to dictate with the system recogniser.",
            true};
  }
  // Codes written as plain strings are passed to reportError by this controller itself: this one
  // by tick, "stalled" and "no_final_text" through giveUpSession, "start_failed" by startChild.
  // Renaming one means changing both places, and causeOf where it lists the code.
  if (code == "load_timeout") {
    return {"Speech model is not loading",
            "Loading the model in " + modelDir + " has shown no progress for a long time; it is started again.", true};
  }
  if (code == protocol::code::speechUnavailable) {
    return {"Speech recognition unavailable",
            "No PocketSphinx model for this language is installed: install pocketsphinx-en-us, or set " +
                setting(config, "locale", "--locale") + "."};
  }
  if (code == protocol::code::recognitionFailed) {
    return {"Speech recognition failed",
            "The recogniser gave up on this dictation (the computer may be very busy). Please dictate it again."};
  }
  if (code == protocol::code::accessibilityDenied) {
    return {"Cannot type into other windows", "The X server does not let programs type (no XTEST extension)."};
  }
  if (code == "unknown_device") return {"Microphone not found", message};
  if (code == "no_final_text") {
    return {"No text received", "The recogniser gave no final text in time; the dictation was given up."};
  }
  if (code == "stalled") {
    return {"The recogniser stopped answering",
            "It sent nothing while listening for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(DictationController::kStallLimit).count()) +
                " s; the dictation was ended. Dictate again."};
  }
  if (code == "start_failed") {
    return {"A helper program could not be started", message + ". Reinstall brintle-speech.", true};
  }
  // `message` is the exit status in words, or tick's text when typing took too long. The promises
  // per role have to agree with onExit: a Listen child belongs to one dictation and is not
  // restarted, whereas Hotkey and Overlay go through scheduleRestart.
  if (code == "child_exited") {
    const std::string how = "It ended (" + message + ")";
    switch (source) {
      case ChildRole::Hotkey: return {"Shift double-tap watcher stopped", how + "; it is started again."};
      case ChildRole::Serve: return {"Speech recogniser stopped", how + "; it is started again."};
      case ChildRole::Listen: return {"Speech recogniser stopped", how + ". Dictate again."};
      case ChildRole::Paste: return {"Typing failed", how + "."};
      case ChildRole::Overlay: return {"Dictation panel stopped", how + "; it is started again."};
      case ChildRole::Devices: return {"Microphone list unavailable", how + "."};
    }
  }
  return {"Error: " + code, message};
}

// The first words of the notice when a dictation ends without its final
// text: what went wrong, by the recogniser's first error (none: it ended).
std::string causeOf(const std::string& code) {
  // Forms the start of rescueTextSoFar's title: "stalled" gives "The recogniser stopped answering
  // — the text so far was copied". An empty code means that the session ended without any reported
  // error.
  if (code == protocol::code::audioEngineFailed || code == protocol::code::noAudioInput) return "Audio stopped";
  if (code.empty() || code == "child_exited") return "The recogniser stopped";
  if (code == "stalled") return "The recogniser stopped answering";
  if (code == "no_final_text") return "No final text in time";
  if (code == protocol::code::recognitionFailed) return "Recognition failed";
  if (code == protocol::code::permissionDenied) return "Microphone access denied";
  return "The dictation failed";
}

// True when the text starts with punctuation or white space: no space goes
// before it.
bool startsWithPunctuationOrSpace(const std::string& text) {
  // Only the first character matters and UTF-8 needs at most four bytes for one, so eight bytes
  // are enough even if the cut splits a later character. Empty text counts as needing no space.
  const std::vector<char32_t> cps = runtime::utf8Scalars(text.substr(0, 8));
  if (cps.empty()) return true;
  const utf8proc_category_t cat = utf8proc_category(utf8proc_int32_t(cps[0]));
  // Opening brackets and quotes belong to the new words and keep the space.
  if (cat == UTF8PROC_CATEGORY_PS || cat == UTF8PROC_CATEGORY_PI) return false;
  // The range from PC to PO also contains the opening kinds PS and PI, which is why they are
  // returned before this line. So ", and" gives true, while "(see" and "hello" give false.
  return runtime::isWhitespaceOrNewline(cps[0]) || (cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO);
}

// Looks at the last eight bytes only. The cut may fall inside a character, but the last character
// is still whole, and it alone is tested. Empty text gives false.
bool endsWithSpace(const std::string& text) {
  const std::vector<char32_t> cps = runtime::utf8Scalars(text.substr(text.size() > 8 ? text.size() - 8 : 0));
  return !cps.empty() && runtime::isWhitespaceOrNewline(cps.back());
}

// One diagnostic line: control characters of child texts become blanks.
std::string oneLine(std::string s) {
  // Working byte by byte before the repair cannot damage a character, because bytes below 0x20 and
  // 0x7f do not occur inside a multi-byte UTF-8 sequence. "a\nb" becomes "a b".
  for (char& ch : s) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  }
  return runtime::repairUtf8(s);
}

// Members of a child's event, read leniently: a missing or wrongly typed
// member counts as absent.
std::string textMember(const Json& event, const char* key) {
  auto it = event.find(key);
  // An empty string stands for an absent member and for one that is really empty. onDevices relies
  // on this when it skips entries without a uid and shows the uid where there is no name.
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps the smaller of the two times and ignores an unset `t`. Starting from nothing, the times 5,
// unset and 3 leave 3; if all are unset the result stays unset.
template <class T>
void earliest(std::optional<DictationController::Clock::time_point>& acc, const std::optional<T>& t) {
  if (t && (!acc || *t < *acc)) acc = *t;
}

// The message about a configured microphone that is not in the list; empty
// when it is there (its name then in `name`).
std::string missingMicrophone(const Json& list, const DictateConfig& config, std::string& name) {
  // Needs `config.device` to be set. The labels of the devices passed on the way are collected
  // only for the message, as in "Connected: Webcam (cam.1), Headset (usb.2)." A found device may
  // still leave `name` empty, so callers test the returned message and not the name.
  std::string known;
  for (const Json& d : list) {
    if (!d.is_object()) continue;
    const std::string uid = textMember(d, "uid");
    if (uid == *config.device) {
      name = textMember(d, "name");
      return {};
    }
    if (!known.empty()) known += ", ";
    known += textMember(d, "name") + " (" + uid + ")";
  }
  return "There is no microphone \"" + runtime::repairUtf8(*config.device) + "\". " +
         (known.empty() ? std::string("No microphone is connected.") : "Connected: " + known + ".") + " Change " +
         setting(config, "device", "--device") + ".";
}

std::string lowercase(std::string s) {
  // The cast matters: tolower is undefined for negative values, and a plain char above 0x7f can be
  // negative.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Decides which paste keys the user is told, see pasteKeys. The name is trimmed and put in lower
// case, then tried whole, by the part after its last dot, and without a "-256color" ending; so
// entries in the set must be lower case. "Org.Wezfurlong.WezTerm" matches through "wezterm".
bool isTerminalApplication(const std::string& appClass) {
  // Terminal emulators by their X11 WM_CLASS (instance or class) or Wayland
  // application id.
  static const std::set<std::string> kTerminals = {
      "xterm", "uxterm", "rxvt", "urxvt", "rxvt-unicode", "kitty", "alacritty", "foot", "footclient",
      "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "org.gnome.console", "kgx", "konsole",
      "xfce4-terminal", "terminator", "tilix", "wezterm", "wezterm-gui", "st", "lxterminal", "mate-terminal",
      "qterminal", "terminology", "sakura", "guake", "yakuake", "tilda", "termite", "cool-retro-term", "eterm",
      "aterm", "mlterm", "roxterm", "deepin-terminal", "ghostty", "contour", "hyper", "terminal", "blackbox",
      "ptyxis", "x-terminal-emulator"};
  std::string name = lowercase(runtime::trimWhitespaceAndNewlines(appClass));
  if (name.empty()) return false;
  if (kTerminals.count(name)) return true;
  // "org.wezfurlong.wezterm", "com.mitchellh.ghostty", "io.elementary.terminal"
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && kTerminals.count(name.substr(dot + 1))) {
    return true;
  }
  // "st-256color", "xterm-256color"
  static const std::string kColor = "-256color";
  // The name must be longer than the ending, so that something is left to look up. "st-256color"
  // has 11 characters and the ending 9, which leaves "st".
  if (name.size() > kColor.size() && name.compare(name.size() - kColor.size(), kColor.size(), kColor) == 0) {
    return kTerminals.count(name.substr(0, name.size() - kColor.size())) > 0;
  }
  return false;
}

// A fixed allowance plus an amount for each character, counted as Unicode scalars and not bytes. A
// single non-ASCII character puts the whole text on the paced rate: 100 ASCII letters get 100
// times kPastePerCharacter, but 99 letters and one "é" get 100 times kPastePerPacedCharacter.
DictationController::Clock::duration DictationController::pasteLimit(const std::string& text) {
  const std::vector<char32_t> characters = runtime::utf8Scalars(text);
  const bool paced = std::any_of(characters.begin(), characters.end(), [](char32_t c) { return c >= 0x80; });
  return kPasteLimit + (paced ? kPastePerPacedCharacter : kPastePerCharacter) * characters.size();
}

const char* roleName(ChildRole role) {
  switch (role) {
    case ChildRole::Hotkey: return "hotkey";
    case ChildRole::Overlay: return "overlay";
    case ChildRole::Serve: return "serve";
    case ChildRole::Listen: return "listen";
    case ChildRole::Paste: return "paste";
    case ChildRole::Devices: return "devices";
  }
  return "?";
}

// Starts nothing; the children are launched by begin. `children` and `desktop` come by reference,
// and runDictateProgram declares both ahead of the controller so that they are destroyed after it.
// `desktopActive` may be empty, in which case the desktop is taken to be there.
DictationController::DictationController(DictateConfig config, ChildControl& children, DesktopServices& desktop,
                                         Log log, std::function<bool()> desktopActive)
    : config_(std::move(config)),
      children_(children),
      desktop_(desktop),
      log_(std::move(log)),
      desktopActive_(std::move(desktopActive)) {}

// --- children -----------------------------------------------------------------

std::vector<std::string> DictationController::argsFor(ChildRole role) const {
  // Built afresh for each start, so a Listen child gets the microphone found for the current
  // dictation. Serve outlives dictations and therefore gets locale and device with each start
  // command instead, see startRecognizer.
  std::vector<std::string> a;
  switch (role) {
    case ChildRole::Hotkey:
      a = {"hotkey"};
      break;
    case ChildRole::Overlay:
      a = {"overlay"};
      if (config_.icon) a.insert(a.end(), {"--icon", *config_.icon});
      break;
    case ChildRole::Serve:
      a = {"serve", "--model-dir", config_.modelDir.value_or(""), "--variant", config_.variant};
      break;
    case ChildRole::Listen:
      a = {"listen"};
      if (config_.locale) a.insert(a.end(), {"--locale", *config_.locale});
      // The configured microphone wins over the default looked up for this dictation. With
      // neither, no option is passed and the recogniser chooses. startRecognizer applies the same
      // order for Serve.
      if (const auto& device = config_.device ? config_.device : sessionDevice_) {
        a.insert(a.end(), {"--device", *device});
      }
      break;
    case ChildRole::Paste:
      a = {"paste", "--stdin"};
      if (config_.enter) a.push_back("--enter");
      break;
    case ChildRole::Devices:
      a = {"devices"};
      break;
  }
  return a;
}

// True means that the child runs. The pending restart is cleared first, otherwise tick would start
// the role again. Nothing starts during shutdown, so finished() can come true. After a failure the
// three lasting roles are retried with a delay; for Listen, Paste and Devices the caller must deal
// with the false result.
bool DictationController::startChild(ChildRole role, Clock::time_point now) {
  Slot& s = slot(role);
  s.restartAt.reset();
  if (phase_ == Phase::ShuttingDown) return false;
  std::string error;
  if (!children_.start(role, argsFor(role), error)) {
    // Removed or replaced programs end the host rather than a retry.
    if (programsChanged(now)) return false;
    reportError(role, "start_failed", error, now);
    if (role == ChildRole::Hotkey || role == ChildRole::Overlay || role == ChildRole::Serve) {
      scheduleRestart(role, now);
    }
    return false;
  }
  s.running = true;
  s.backoff.started(now);
  // A restarted panel shows at once what is going on.
  if (role == ChildRole::Overlay && !errorHideAt_ && !sessionFailed_) {
    if (phase_ == Phase::Listening) showListening();
    if (phase_ == Phase::Finishing) showOverlay("draining", "Finishing", partial_, 0);
    if (phase_ == Phase::Loading && running(ChildRole::Serve)) showOverlay("loading", "Loading speech model", "", 0);
  }
  // A new Serve is not usable until its Ready event. Idle becomes Loading so that double taps are
  // refused meanwhile. A dictation that is still pasting keeps its phase, and finishDictation
  // picks Loading afterwards because `ready_` is false.
  if (role == ChildRole::Serve) {
    ready_ = false;
    readyDeadline_ = now + kReadyLimit;
    if (phase_ == Phase::Idle) phase_ = Phase::Loading;
    if (phase_ == Phase::Loading && !errorHideAt_) showOverlay("loading", "Loading speech model", "", 0);
  }
  return true;
}

// Only notes the time; tick starts the child when `restartAt` has passed, and nextDeadline
// includes it so that the loop wakes for it. A Serve that becomes ready, or a changed model,
// resets its delay.
void DictationController::scheduleRestart(ChildRole role, Clock::time_point now) {
  Slot& s = slot(role);
  const Clock::duration delay = s.backoff.ended(now);
  s.restartAt = now + delay;
  log_(std::string("restarting ") + roleName(role) + " in " +
       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) + " ms");
}

// A message to a child that is not running is dropped, so the panel functions can be called
// without a check. The added newline ends the message; text for Paste must not get one and goes to
// `children_` directly.
void DictationController::send(ChildRole role, const std::string& line) {
  if (slot(role).running) children_.send(role, line + "\n");
}

// The panel starts first so that failures of the later starts have somewhere to appear. Loading is
// set before Serve is started, so a failed start also leaves double taps refused. Any start can
// discover replaced programs and begin the shutdown, hence the test of the phase before Serve.
void DictationController::begin(Clock::time_point now) {
  phase_ = Phase::Idle;
  hintPending_ = desktop_.firstStart();
  startChild(ChildRole::Overlay, now);
  startChild(ChildRole::Hotkey, now);
  if (modelMode() && phase_ != Phase::ShuttingDown) {
    phase_ = Phase::Loading;
    startChild(ChildRole::Serve, now);
  }
  // A configured microphone that is not there is told now, not at the first
  // dictation.
  if (config_.device && startChild(ChildRole::Devices, now)) {
    devicesFor_ = DevicesFor::StartCheck;
    devicesDeadline_ = now + kDevicesLimit;
  }
  // With a model the phase is still Loading and this does nothing yet; the Ready event asks again.
  showHintWhenIdle(now);
}

// The programs were removed or replaced (an uninstall or an update): said
// once, and the host ends (to be started again when replaced).
bool DictationController::programsChanged(Clock::time_point now) {
  // The first finding is kept, so later calls answer true without a second log line or
  // notification. By the time true is returned the phase is ShuttingDown, and callers must return
  // without setting another phase.
  if (programs_ != ChildControl::Programs::Unchanged) return true;
  programs_ = children_.checkPrograms();
  if (programs_ == ChildControl::Programs::Unchanged) return false;
  const bool replaced = programs_ == ChildControl::Programs::Replaced;
  log_(replaced ? "brintle-dictate was updated; it restarts now"
                : "brintle-dictate was removed or updated; it stops now");
  desktop_.notify(replaced ? "brintle-dictate was updated" : "brintle-dictate was removed or updated",
                  replaced ? "It restarts now." : "It stops now.");
  requestShutdown(now);
  return true;
}

// The first-start hint, once dictation can start.
void DictationController::showHintWhenIdle(Clock::time_point now) {
  // A message on the panel would be overwritten by the hint, so it waits until tick has hidden
  // that message and asks again. The first dictation cancels a hint still pending, as the user
  // then knows the gesture.
  if (!hintPending_ || phase_ != Phase::Idle || errorHideAt_) return;
  hintPending_ = false;
  log_("first start: showing how to dictate");
  showNotice("Tap Shift twice to dictate", "Tap it twice again to stop; the text is typed where you are writing.",
             kHintShown, now);
}

// Does something only after a failed load. If the failed Serve has not exited yet, clearing
// `modelBroken_` is enough: its exit then takes the restart path in onExit instead of waiting for
// another change.
void DictationController::onModelSourcesChanged(Clock::time_point now) {
  if (!modelBroken_ || phase_ == Phase::ShuttingDown) return;
  modelBroken_ = false;
  modelError_.clear();
  log_("the model directory or the configuration changed; loading the model again");
  slot(ChildRole::Serve).backoff.reset();
  if (!running(ChildRole::Serve)) startChild(ChildRole::Serve, now);
}

// --- events -----------------------------------------------------------------------

void DictationController::onLine(ChildRole role, const std::string& rawLine, Clock::time_point now) {
  if (phase_ == Phase::ShuttingDown) return;
  // Any output of a loading serve counts as progress.
  if (role == ChildRole::Serve && !ready_ && readyDeadline_) readyDeadline_ = now + kReadyLimit;
  // Bytes that are not UTF-8 would make the whole event unreadable (and its
  // text lost); they become U+FFFD instead.
  const bool valid = runtime::isValidUtf8(rawLine);
  const std::string line = valid ? rawLine : runtime::repairUtf8(rawLine);
  if (!valid) log_(std::string(roleName(role)) + " wrote bytes that are not UTF-8; they were replaced");
  // serve writes plain progress lines while it loads; only objects count.
  const Json event = Json::parse(line, nullptr, false);
  // The Devices child prints one JSON array and no events, so it has to be handled before
  // readEvent.
  if (role == ChildRole::Devices) {
    if (event.is_array()) onDevices(event, now);
    return;
  }
  // Lines that are no event end here. For a loading Serve they have still done their work, since
  // any line has already moved `readyDeadline_` forward.
  const std::optional<protocol::Event> parsed = protocol::readEvent(event);
  if (!parsed) return;
  switch (role) {
    case ChildRole::Hotkey: onHotkeyLine(*parsed, now); break;
    case ChildRole::Serve:
    case ChildRole::Listen: onRecognizerEvent(role, *parsed, now); break;
    case ChildRole::Paste: onPasteEvent(*parsed, now); break;
    case ChildRole::Overlay:
    case ChildRole::Devices: break;  // the overlay writes nothing
  }
}

void DictationController::onHotkeyLine(const protocol::Event& event, Clock::time_point now) {
  // Requests from the control socket arrive here too: runLoop turns an accepted one into a
  // double-tap line of the Hotkey role, so keys and socket share one path.
  if (event.kind == protocol::Event::Kind::DoubleTap) onDoubleTap(now);
}

// The same gesture starts or stops depending on the phase. During Finishing and Pasting it is
// refused, because startDictation would clear the flags and the text that the previous dictation
// still needs.
void DictationController::onDoubleTap(Clock::time_point now) {
  switch (phase_) {
    case Phase::Idle: startDictation(now); break;
    case Phase::Listening: stopDictation(now); break;
    case Phase::Loading:
      if (modelBroken_) {
        // Say again why nothing happens.
        showOverlay("error", "Speech model could not be loaded", modelError_, 0);
        errorHideAt_ = now + kErrorShown;
      }
      log_("double tap ignored: the speech model is not ready");
      break;
    case Phase::Finishing:
    case Phase::Pasting: log_("double tap ignored: the last dictation is still being finished"); break;
    case Phase::ShuttingDown: break;
  }
}

// Covers the time from startDictation to finishDictation, including the microphone lookup before
// any recogniser runs.
bool DictationController::sessionActive() const {
  return phase_ == Phase::Listening || phase_ == Phase::Finishing || phase_ == Phase::Pasting;
}

// Clears all that belongs to one dictation, because the event handlers read these flags without
// knowing which dictation set them. Two things stay on purpose: `staleEnds_`, since Serve may
// still owe the end of an abandoned session, and `typed_`, which decides the space between two
// dictations.
void DictationController::startDictation(Clock::time_point now) {
  partial_.clear();
  level_ = 0;
  finalSeen_ = sessionEnded_ = sessionFailed_ = pasting_ = captureStarted_ = pasteOk_ = false;
  rescued_ = false;
  failCode_.clear();
  failBody_.clear();
  clearListeningTimers();
  target_.reset();
  typing_.clear();
  errorHideAt_.reset();
  hintPending_ = false;
  recognizerStarted_ = false;
  sessionDevice_.reset();
  microphone_.clear();
  // An uninstall or update shows when the next dictation starts.
  if (programsChanged(now)) return;
  phase_ = Phase::Listening;
  log_("dictation started");
  // The limit runs from the double tap and not from the first sound. With 300 the dictation is
  // stopped 300 s from now and the countdown begins kCountdown before that; with 0 neither time is
  // set.
  if (config_.maxSeconds > 0) {
    limitAt_ = now + std::chrono::seconds(config_.maxSeconds);
    countdownAt_ = *limitAt_ - kCountdown;
  }
  showListening();
  // Without a configured microphone, the desktop's default source is looked
  // up first; the recogniser starts with its answer.
  if (!config_.device && askDefaultMicrophone(now)) return;
  startRecognizer(now);
}

// Starts `devices` for the default source; false when it cannot run now.
bool DictationController::askDefaultMicrophone(Clock::time_point now) {
  if (running(ChildRole::Devices)) return false;  // an earlier one has not ended
  if (!startChild(ChildRole::Devices, now)) return false;
  devicesFor_ = DevicesFor::Default;
  devicesDeadline_ = now + kDevicesLimit;
  return true;
}

bool DictationController::startRecognizer(Clock::time_point now) {
  // The microphone's answer can come after the dictation was stopped or the shutdown began, and
  // then no recogniser may start. The flag is set before the attempt, because stopDictation uses
  // it to tell whether there is a recogniser to stop.
  if (phase_ != Phase::Listening || recognizerStarted_) return false;
  recognizerStarted_ = true;
  const std::optional<std::string>& device = config_.device ? config_.device : sessionDevice_;
  if (modelMode()) {
    send(ChildRole::Serve, protocol::startCommand(config_.locale, device).dump());
  } else if (!startChild(ChildRole::Listen, now)) {
    // startChild has already reported the failure, and finishDictation leaves that message on the
    // panel. The phase is tested again because the failed start may have begun the shutdown, which
    // finishDictation would overwrite.
    if (phase_ == Phase::Listening) finishDictation();
    return false;
  }
  // The recognisers fall back to the default microphone when the configured
  // one does not exist; the device list tells, beside the running dictation.
  if (config_.device) {
    if (devicesFor_ == DevicesFor::StartCheck) {
      devicesFor_ = DevicesFor::DictationCheck;  // its answer serves both
    } else if (!running(ChildRole::Devices) && startChild(ChildRole::Devices, now)) {
      devicesFor_ = DevicesFor::DictationCheck;
    }
  }
  return true;
}

// The default source could not be told: the recogniser chooses.
void DictationController::onDefaultMicrophoneUnknown(const std::string& why, Clock::time_point now) {
  devicesFor_ = DevicesFor::Nothing;
  devicesDeadline_.reset();
  log_("no default microphone (" + why + "); the recogniser chooses one");
  startRecognizer(now);
}

void DictationController::onDevices(const Json& list, Clock::time_point now) {
  // Taking the purpose and clearing it in one step makes the answer count once. The exit of the
  // Devices child that follows then finds Nothing and does not start the fallback for an unknown
  // default.
  const DevicesFor purpose = std::exchange(devicesFor_, DevicesFor::Nothing);
  devicesDeadline_.reset();
  if (purpose == DevicesFor::Default) {
    for (const Json& d : list) {
      const auto isDefault = d.is_object() ? d.find("isDefault") : d.end();
      // Entries that are no object, or whose "isDefault" is absent, not a boolean or false, are
      // passed over. The first default with a uid is taken.
      if (isDefault == d.end() || !isDefault->is_boolean() || !isDefault->get<bool>()) continue;
      const std::string uid = textMember(d, "uid");
      if (uid.empty()) continue;
      sessionDevice_ = uid;
      microphone_ = textMember(d, "name").empty() ? uid : textMember(d, "name");
      log_(oneLine("microphone: " + microphone_ + " (" + uid + ", the default)"));
      startRecognizer(now);
      return;
    }
    onDefaultMicrophoneUnknown("none is listed as the default", now);
    return;
  }
  if (purpose == DevicesFor::Nothing || !config_.device) return;
  std::string name;
  const std::string message = missingMicrophone(list, config_, name);
  if (message.empty()) {
    microphone_ = name.empty() ? *config_.device : name;
    if (phase_ == Phase::Listening && captureStarted_ && !sessionFailed_) showListening();
    return;
  }
  // Found at the start, the problem is only announced, since dictation remains possible. The panel
  // is used only when no dictation is showing its own state there.
  if (purpose == DevicesFor::StartCheck) {
    log_(oneLine("the configured microphone is not connected: " + message));
    const std::string title = "Configured microphone not connected";
    const std::string body = message + " Until then, dictation records the default microphone.";
    desktop_.notify(title, body);
    if (phase_ == Phase::Idle || phase_ == Phase::Loading) {
      showOverlay("error", title, body, 0);
      errorHideAt_ = now + kErrorShown;
    }
    return;
  }
  // Once a final text has been handled there is nothing left to hold back, so a late answer
  // changes nothing.
  if (!(phase_ == Phase::Listening || phase_ == Phase::Finishing) || finalSeen_) return;
  // `finalSeen_` is set without a final text so that onFinal ignores one still to come and
  // rescueTextSoFar keeps quiet. The abort below ends the session in the usual way: through
  // Serve's End event or the exit of Listen.
  sessionFailed_ = true;
  finalSeen_ = true;  // what it recorded is not typed
  reportError(modelMode() ? ChildRole::Serve : ChildRole::Listen, "unknown_device", message, now);
  // The dictation would record another microphone than the one chosen; its
  // end is awaited, not a stall.
  stallDeadline_.reset();
  if (modelMode()) {
    send(ChildRole::Serve, protocol::serveCommand(protocol::command::abort).dump());
  } else {
    send(ChildRole::Listen, "abort");
  }
}

// Expects the Listening phase; called for a double tap and by tick at the time limit. "stop" lets
// the recogniser still deliver its final text, unlike the "abort" used elsewhere.
void DictationController::stopDictation(Clock::time_point now) {
  if (!recognizerStarted_) {
    // Stopped while the microphone was still looked up: nothing was recorded.
    log_("dictation stopped before the microphone started");
    // The purpose is cleared before the kill, otherwise the exit of Devices would be taken as an
    // unknown default microphone.
    if (devicesFor_ == DevicesFor::Default) {
      devicesFor_ = DevicesFor::Nothing;
      devicesDeadline_.reset();
      children_.kill(ChildRole::Devices);
    }
    finishDictation();
    return;
  }
  if (modelMode()) {
    send(ChildRole::Serve, protocol::serveCommand(protocol::command::stop).dump());
  } else {
    send(ChildRole::Listen, "stop");
  }
  phase_ = Phase::Finishing;
  clearListeningTimers();
  // The window is noted now, since it is the one the user was writing in. deliver compares it with
  // the focus when the text arrives.
  target_ = desktop_.focusedWindowWithClass();
  log_("dictation stopped; waiting for the final text");
  stoppedAt_ = now;
  finalDeadline_ = now + kFinalLimit;
  if (!sessionFailed_) showOverlay("draining", "Finishing", partial_, 0);
}

// The order of the tests matters: Ready belongs to no session, events of abandoned sessions must
// go before errors are looked at, and errors count even without a session because a model can fail
// while loading.
void DictationController::onRecognizerEvent(ChildRole role, const protocol::Event& event, Clock::time_point now) {
  using Kind = protocol::Event::Kind;
  const Kind type = event.kind;
  if (role == ChildRole::Serve) {
    if (type == Kind::Ready) {
      ready_ = true;
      slot(ChildRole::Serve).backoff.reset();
      log_("the speech model is ready");
      readyDeadline_.reset();
      if (phase_ == Phase::Loading) {
        phase_ = Phase::Idle;
        if (!errorHideAt_) restoreOverlay();
        showHintWhenIdle(now);
      }
      return;
    }
    // giveUpSession lets a new dictation start before Serve has ended the old session. With
    // `staleEnds_` at 1, everything up to and including the next End is dropped, errors too, and
    // the following events belong to the new dictation.
    if (staleEnds_ > 0) {  // events of a session that was given up
      if (type == Kind::End && --staleEnds_ == 0) abortDeadline_.reset();
      return;
    }
  }
  if (type == Kind::Error) {
    const std::string& code = event.code;
    if (role == ChildRole::Serve && !ready_ && (code == protocol::code::modelLoadFailed || code == protocol::code::mlxUnsupported)) {
      // Loading again would fail the same way: wait for a change.
      modelBroken_ = true;
    }
    // Keeps later levels and partial texts from drawing over the error. The session itself goes
    // on: its end still has to come, and a final text that arrives after an error is still
    // delivered.
    if (sessionActive()) sessionFailed_ = true;
    reportError(role, code.empty() ? "unknown" : code, event.message, now, event.target);
    return;
  }
  // Results that arrive after the dictation was finished are dropped here.
  if (!sessionActive()) return;
  // While capturing, levels and results show the recogniser is at work.
  const bool heard = type == Kind::Start || (type == Kind::Level && event.value) || (type == Kind::Result && event.text);
  // Start arms the limit for silence, and each later level or result renews it. Levels before
  // Start do not arm it, so a slow microphone start is not taken for a stall.
  if (heard && phase_ == Phase::Listening && !finalSeen_ && (captureStarted_ || type == Kind::Start)) {
    stallDeadline_ = now + kStallLimit;
  }
  if (type == Kind::Level && event.value) {
    level_ = *event.value;
    if (phase_ == Phase::Listening && !sessionFailed_ && captureStarted_) showListening();
  } else if (type == Kind::Start) {
    const bool first = !captureStarted_;
    captureStarted_ = true;
    if (first && phase_ == Phase::Listening && !sessionFailed_) showListening();
  } else if (type == Kind::Result && event.text) {
    const std::string& text = *event.text;
    if (event.isFinal) {
      onFinal(text, now);
    } else if (!finalSeen_) {
      // Stored even after an error, so that rescueTextSoFar has the latest words; only the drawing
      // is left out then.
      partial_ = text;
      if (sessionFailed_) return;
      if (phase_ == Phase::Listening && captureStarted_) showListening();
      // Each partial text moves the deadline to kFinalLimit from now, but not beyond kFinalCeiling
      // after the stop, so a recogniser that sends partial texts without end cannot hold the
      // dictation open.
      if (phase_ == Phase::Finishing) {
        // Still working: the final text is not given up while it is coming.
        if (finalDeadline_) finalDeadline_ = std::min(now + kFinalLimit, stoppedAt_ + kFinalCeiling);
        showOverlay("draining", "Finishing", partial_, 0);
      }
    }
  } else if (type == Kind::End && role == ChildRole::Serve) {
    onSessionEnd(now);
  }
  // listen's session ends with its process (onExit).
}

// Takes one final text per dictation. Neither outcome finishes the dictation: that waits for the
// session's end and, where text is typed, for the Paste child.
void DictationController::onFinal(const std::string& text, Clock::time_point now) {
  if (finalSeen_) return;
  finalSeen_ = true;
  if (config_.verbose) log_("final text: " + Json(text).dump());
  if (runtime::trimWhitespaceAndNewlines(text).empty()) {
    log_("nothing recognised");
    showNotice("Nothing recognised", "No words were heard. Speak after the panel says Listening.", kNoticeShown, now);
    return;
  }
  deliver(text, now);
}

// Types the final text into the window that had the focus at the stop
// double tap, or keeps it on the clipboard when that cannot be done.
void DictationController::deliver(const std::string& text, Clock::time_point now) {
  // Counts bytes, not characters, so text outside ASCII reaches the limit with fewer characters.
  if (text.size() > kMaxTypedBytes) {
    copyInstead(text, "too long to type", now);
    return;
  }
  // When the focus cannot be told at all (neither then nor now), typing is
  // tried as it is; a focus seen only once cannot be compared.
  const std::optional<std::string> focus = desktop_.focusedWindow();
  // Two optionals are compared: window A then and A now is typed, A and B is copied, A and unknown
  // is copied in either order, and unknown both times is typed.
  if ((target_ ? std::optional(target_->token) : std::nullopt) != focus) {
    copyInstead(text, "focus changed", now);
    return;
  }
  std::string typed = text;
  if (focus) {
    const std::optional<bool> endedInSpace = typedEndedInSpace(*focus);
    // A space is added only where the end of the previous text in this window is known. After
    // "Hello." the text "How" is typed as " How", while ", yes" stays as it is.
    if (config_.spaceBetween && endedInSpace && !*endedInSpace && !startsWithPunctuationOrSpace(text)) {
      typed.insert(0, " ");
    }
    // Typed text only half through leaves an end not known.
    forgetTyped(*focus);
  }
  startPaste(typed, now);
}

// Where the last text typed into `window` ended in white space; nothing when
// none is remembered.
std::optional<bool> DictationController::typedEndedInSpace(const std::string& window) const {
  for (const Typed& t : typed_) {
    if (t.window == window) return t.endedInSpace;
  }
  return std::nullopt;
}

void DictationController::rememberTyped(const std::string& window, bool endedInSpace) {
  // Removing the old entry first keeps one per window and moves it to the back. The front is thus
  // the window typed into longest ago, and that one makes room when kTypedWindows is reached.
  forgetTyped(window);
  if (typed_.size() >= kTypedWindows) typed_.erase(typed_.begin());
  typed_.push_back({window, endedInSpace});
}

void DictationController::forgetTyped(const std::string& window) {
  typed_.erase(std::remove_if(typed_.begin(), typed_.end(), [&](const Typed& t) { return t.window == window; }),
               typed_.end());
}

// The keys that paste into the dictation's window (the focused one when it
// is not known).
std::string DictationController::pasteKeys() {
  // A dictation that ended before its stop has no noted window, so the one focused now is used.
  // Either of the window's two names is enough to make it a terminal.
  std::optional<platform::FocusedWindow> window = target_;
  if (!window) window = desktop_.focusedWindowWithClass();
  const bool terminal = window && (isTerminalApplication(window->appClass) || isTerminalApplication(window->appInstance));
  return terminal ? "Ctrl+Shift+V" : "Ctrl+V";
}

// The text goes to the clipboard; what was typed before into any window is
// not changed by it (the user may or may not paste it).
void DictationController::copyInstead(const std::string& text, const std::string& why, Clock::time_point now) {
  // Leaves the phase alone: the dictation is finished by the end of the session as usual, and the
  // message set here stays on the panel because `errorHideAt_` is set.
  std::string error;
  if (!desktop_.copyToClipboard(text, error)) {
    sessionFailed_ = true;
    log_(oneLine("text not typed (" + why + ") and not copied: " + error));
    showOverlay("error", "Text could not be typed or copied", "Copying failed: " + error, 0);
    errorHideAt_ = now + kErrorShown;
    desktop_.notify("Dictated text lost", "It could not be typed (" + why + ") nor copied: " + error);
    return;
  }
  const std::string title = "Text copied — " + why;
  // `why` is both shown and compared here, so the wording "focus changed" in deliver and in this
  // test must stay the same.
  const std::string body = why == "focus changed"
                               ? "Another window had the focus, so nothing was typed. Paste it with " + pasteKeys() + "."
                               : "The text is on the clipboard; paste it with " + pasteKeys() + ".";
  log_(title);
  showNotice(title, body, kNoticeShown, now);
  desktop_.notify(title, body);
}

// The dictation ended without its final text: the words recognised so far
// (the last partial text) are kept on the clipboard, never typed (they may
// be incomplete), and the panel and a notification say why and where they
// are. Once per dictation; nothing when there were no words.
void DictationController::rescueTextSoFar(Clock::time_point now) {
  // After a final text the partial one is out of date, and text made only of white space is not
  // worth replacing the clipboard for.
  if (finalSeen_ || rescued_ || runtime::trimWhitespaceAndNewlines(partial_).empty()) return;
  // Set before the copy is tried, so a failed copy is not repeated at the session's end, and
  // onSessionEnd does not add "Nothing recognised".
  rescued_ = true;
  const std::string cause = causeOf(failCode_);
  // The message below replaces the error on the panel, so the explanation of that first error is
  // carried over into the new body.
  const std::string why = failBody_.empty() ? "" : failBody_ + " ";
  if (config_.verbose) log_("text so far: " + Json(partial_).dump());
  std::string error;
  if (!desktop_.copyToClipboard(partial_, error)) {
    const std::string title = cause + " — the text so far could not be copied";
    log_(oneLine(title + ": " + error));
    showOverlay("error", title, why + "Copying it failed: " + error, 0);
    errorHideAt_ = now + kErrorShown;
    desktop_.notify("Dictated text lost", title + ": " + error);
    return;
  }
  const std::string title = cause + " — the text so far was copied";
  const std::string body =
      why + "The words recognised until then are on the clipboard; paste them with " + pasteKeys() + ".";
  log_(title);
  showOverlay("error", title, body, 0);
  errorHideAt_ = now + kErrorShown;
  desktop_.notify(title, body);
}

// Needed wherever listening begins or ends. Setting the countdown to 0 also returns the panel's
// title to plain "Listening".
void DictationController::clearListeningTimers() {
  stallDeadline_.reset();
  limitAt_.reset();
  countdownAt_.reset();
  countdownSeconds_ = 0;
}

void DictationController::startPaste(const std::string& text, Clock::time_point now) {
  // The text is kept on the clipboard also when the failed start has begun the shutdown because
  // the programs were replaced.
  if (!startChild(ChildRole::Paste, now)) {
    copyInstead(text, "typing unavailable", now);
    return;
  }
  // While this is set, a session end leaves the finishing to onPasteEnd. The deadline for the
  // final text is dropped below because the text has arrived.
  pasting_ = true;
  pasteOk_ = false;
  typing_ = text;
  phase_ = Phase::Pasting;
  finalDeadline_.reset();
  // Sent without send() because that would add a newline to the text. Closing the input tells the
  // child where the text ends.
  children_.send(ChildRole::Paste, text);
  children_.closeInput(ChildRole::Paste);
  pasteDeadline_ = now + pasteLimit(text);
}

void DictationController::onPasteEvent(const protocol::Event& event, Clock::time_point now) {
  // Only noted: onPasteEnd counts the typing as done when this event has come and the process also
  // exits with success.
  if (event.kind == protocol::Event::Kind::Ok) {
    pasteOk_ = true;
    const auto length = event.object.find(protocol::key::length);
    log_("typed " + (length != event.object.end() && length->is_number() ? length->dump() : std::string("?")) +
         " characters");
  } else if (event.kind == protocol::Event::Kind::Error) {
    sessionFailed_ = true;
    reportError(ChildRole::Paste, event.code.empty() ? "unknown" : event.code, event.message, now);
  }
}

void DictationController::onSessionEnd(Clock::time_point now) {
  sessionEnded_ = true;
  // Comes before the test below, which must know whether words were rescued. The "Nothing
  // recognised" notice is for a stopped dictation that brought neither text nor error.
  rescueTextSoFar(now);
  if (!finalSeen_ && !sessionFailed_ && !rescued_ && phase_ == Phase::Finishing) {
    // Ended without a word and without an error: say so rather than
    // leaving the user guessing.
    log_("nothing recognised (no final text)");
    showNotice("Nothing recognised", "No words were heard. Speak after the panel says Listening.", kNoticeShown,
               now);
  }
  finalDeadline_.reset();
  // Session and typing can end in either order, and the later one finishes the dictation: this
  // line when nothing is being typed, onPasteEnd when the session had ended before.
  if (!pasting_) finishDictation();
}

void DictationController::onPasteEnd(const runtime::ExitStatus& status, Clock::time_point now) {
  pasting_ = false;
  pasteDeadline_.reset();
  // An error already reported, such as tick's timeout before its kill, is not followed by a second
  // one for the resulting exit.
  if (!status.success() && !sessionFailed_) {
    sessionFailed_ = true;
    reportError(ChildRole::Paste, "child_exited", status.describe(), now);
  }
  if (pasteOk_ && status.success() && target_) {
    // Return counts as white space, so the next dictation into this window starts its line without
    // an added space.
    rememberTyped(target_->token, config_.enter || endsWithSpace(typing_));
  } else if (!typing_.empty()) {
    // What was not typed is not lost: it is kept on the clipboard.
    const std::string text = std::exchange(typing_, {});
    std::string error;
    if (desktop_.copyToClipboard(text, error)) {
      log_("the text that was not typed is on the clipboard");
      desktop_.notify("Text copied — typing failed", "Paste it with " + pasteKeys() + ".");
    } else {
      log_(oneLine("the text that was not typed could not be copied either: " + error));
    }
  }
  typing_.clear();
  if (sessionEnded_ && phase_ == Phase::Pasting) finishDictation();
}

void DictationController::finishDictation() {
  finalDeadline_.reset();
  clearListeningTimers();
  // `ready_` is false when Serve ended during the dictation, and the next one must then wait for
  // the reload. After an abandoned session Serve is still ready, so a new dictation may begin at
  // once.
  phase_ = (!modelMode() || ready_) ? Phase::Idle : Phase::Loading;
  if (config_.verbose) log_("dictation finished");
  // A message still on the panel stays for its time; tick restores the panel when that is over.
  if (!errorHideAt_) restoreOverlay();
}

// The session did not end in time (or the recogniser stopped answering):
// end it without typing anything; the text so far is kept.
void DictationController::giveUpSession(const std::string& code, const std::string& message, Clock::time_point now) {
  // The order is needed: reportError stores the cause only while the session is active,
  // rescueTextSoFar uses that cause, and only then may the phase change.
  sessionFailed_ = true;
  clearListeningTimers();
  reportError(modelMode() ? ChildRole::Serve : ChildRole::Listen, code, message, now);
  rescueTextSoFar(now);
  if (modelMode()) {
    // Serve is kept because loading its model again takes time. The dictation finishes at once,
    // the End still owed is counted in `staleEnds_`, and tick kills Serve if that End does not
    // come by `abortDeadline_`.
    send(ChildRole::Serve, protocol::serveCommand(protocol::command::abort).dump());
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
  // Done even during shutdown, since finished() waits for every slot to become free. runLoop hands
  // over the child's last lines before this call, so a final event is not overtaken by the exit.
  s.running = false;
  if (phase_ == Phase::ShuttingDown) return;

  switch (role) {
    case ChildRole::Paste:
      onPasteEnd(status, now);
      return;
    case ChildRole::Listen:
      if (!sessionActive()) return;
      // An exit with failure is reported only when nothing has explained the end yet: no earlier
      // error and no final text.
      if (!sessionEnded_ && !finalSeen_ && !sessionFailed_ && !status.success()) {
        sessionFailed_ = true;
        reportError(role, "child_exited", status.describe(), now);
      }
      onSessionEnd(now);
      return;
    case ChildRole::Serve: {
      const bool wasReady = ready_;
      ready_ = false;
      // The ends still owed belonged to the old process; a new Serve will not send them, and its
      // own events would otherwise be dropped.
      staleEnds_ = 0;
      abortDeadline_.reset();
      if (sessionActive() && !sessionEnded_) {
        // Whatever was said is lost; a partial text is never typed.
        sessionEnded_ = true;
        sessionFailed_ = true;
      }
      readyDeadline_.reset();
      // A failed load has reported its error already; the exit says the rest.
      if (wasReady || !errorHideAt_) reportError(role, "child_exited", status.describe(), now);
      else log_(std::string("serve ended: ") + status.describe());
      // Placed after reportError, whose code names the cause, and before finishDictation, which
      // ends the session. Typing already under way is left to complete.
      if (sessionActive()) rescueTextSoFar(now);
      if (sessionActive() && !pasting_) finishDictation();
      if (phase_ == Phase::Idle) phase_ = Phase::Loading;
      if (modelBroken_) {
        log_("the model is loaded again when its directory or the configuration changes");
        return;
      }
      scheduleRestart(role, now);
      return;
    }
    case ChildRole::Devices:
      if (!status.success()) log_("devices ended: " + status.describe());
      devicesDeadline_.reset();
      if (devicesFor_ == DevicesFor::Default) {
        onDefaultMicrophoneUnknown("the microphone list ended without one", now);
      } else if (devicesFor_ == DevicesFor::DictationCheck || devicesFor_ == DevicesFor::StartCheck) {
        devicesFor_ = DevicesFor::Nothing;
      }
      return;
    case ChildRole::Hotkey:
    case ChildRole::Overlay:
      // When the display goes away, Hotkey and Overlay lose their connection. Restarting them
      // would then fail again and again, so the host ends instead.
      if (desktopActive_ && !desktopActive_()) {
        log_("the desktop session has ended");
        requestShutdown(now);
        return;
      }
      // An ordinary exit with status 1 on Wayland is taken as "no keyboard can be read" and is not
      // retried. A signal or another status goes on to the restart below.
      if (role == ChildRole::Hotkey && wayland_ && !status.signaled && status.code == 1) {
        log_("hotkey: no keyboard to watch (see its line above); dictate with a key bound to "
             "`brintle-dictate toggle`");
        hintPending_ = false;  // "Tap Shift twice" would not work
        desktop_.notify("Shift double tap unavailable",
                        "The keyboard cannot be read (join the input group). Bind a key to "
                        "\"brintle-dictate toggle\" in your desktop's keyboard settings to dictate.");
        return;
      }
      reportError(role, "child_exited", status.describe(), now);
      scheduleRestart(role, now);
      return;
  }
}

// --- time -------------------------------------------------------------------------

void DictationController::tick(Clock::time_point now) {
  // Stands before the phase test because it is the one deadline that counts during shutdown.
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
  // Deadlines are cleared as they are handled: nextDeadline would keep returning one that has
  // passed, and runLoop would then poll without waiting. Clearing the purpose keeps the killed
  // child's exit from being treated as an answer.
  if (devicesDeadline_ && now >= *devicesDeadline_) {
    devicesDeadline_.reset();
    log_("devices did not answer in time; killing it");
    children_.kill(ChildRole::Devices);
    if (devicesFor_ == DevicesFor::Default) onDefaultMicrophoneUnknown("the microphone list did not come", now);
    devicesFor_ = DevicesFor::Nothing;
  }
  if (finalDeadline_ && now >= *finalDeadline_) {
    finalDeadline_.reset();
    if (phase_ == Phase::Finishing) giveUpSession("no_final_text", "the recogniser gave no final text in time", now);
  }
  if (stallDeadline_ && now >= *stallDeadline_) {
    stallDeadline_.reset();
    if (phase_ == Phase::Listening) {
      giveUpSession("stalled",
                    "no level or result for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count()) +
                        " s while capturing",
                    now);
    }
  }
  if (limitAt_ && phase_ == Phase::Listening) {
    if (now >= *limitAt_) {
      log_("the dictation reached its limit of " + std::to_string(config_.maxSeconds) + " s; stopping it");
      stopDictation(now);
    } else if (countdownAt_ && now >= *countdownAt_) {
      // Rounded up, then the next change is set for the following full second. With 9.4 s left the
      // panel shows 10 and `countdownAt_` is 9 s before the limit, 0.4 s from now. With 0.6 s left
      // it shows 1, and the next event is the limit itself.
      countdownSeconds_ = int(std::chrono::ceil<std::chrono::seconds>(*limitAt_ - now).count());
      countdownAt_ = *limitAt_ - std::chrono::seconds(countdownSeconds_ - 1);
      if (!sessionFailed_) showListening();
    }
  }
  if (readyDeadline_ && now >= *readyDeadline_) {
    readyDeadline_.reset();
    // The error is reported before the kill, so onExit finds a message on the panel and only logs
    // the exit.
    if (running(ChildRole::Serve) && !ready_) {
      reportError(ChildRole::Serve, "load_timeout",
                  "no progress while loading for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kReadyLimit).count()) + " s",
                  now);
      children_.kill(ChildRole::Serve);  // its exit restarts it
    }
  }
  if (abortDeadline_ && now >= *abortDeadline_) {
    abortDeadline_.reset();
    log_("serve did not end an aborted session; killing it");
    children_.kill(ChildRole::Serve);
  }
  if (pasteDeadline_ && now >= *pasteDeadline_) {
    pasteDeadline_.reset();
    // Marks the failure so that onPasteEnd does not report the kill again; it puts the text on the
    // clipboard.
    sessionFailed_ = true;
    reportError(ChildRole::Paste, "child_exited", "typing did not finish in time", now);
    children_.kill(ChildRole::Paste);
  }
  if (errorHideAt_ && now >= *errorHideAt_) {
    // Cleared before the two calls, since showHintWhenIdle does nothing while a message is still
    // marked as shown.
    errorHideAt_.reset();
    restoreOverlay();
    showHintWhenIdle(now);
  }
}

std::optional<DictationController::Clock::time_point> DictationController::nextDeadline() const {
  // Each time that tick compares with must be listed here, otherwise the loop sleeps past it.
  // Nothing set means that runLoop may wait for input without limit.
  std::optional<Clock::time_point> t;
  earliest(t, shutdownDeadline_);
  if (phase_ == Phase::ShuttingDown) return t;
  for (const Slot& s : slots_) earliest(t, s.restartAt);
  earliest(t, finalDeadline_);
  earliest(t, devicesDeadline_);
  earliest(t, stallDeadline_);
  earliest(t, limitAt_);
  earliest(t, countdownAt_);
  earliest(t, abortDeadline_);
  earliest(t, readyDeadline_);
  earliest(t, pasteDeadline_);
  earliest(t, errorHideAt_);
  return t;
}

void DictationController::requestShutdown(Clock::time_point now) {
  // runLoop calls this once per termination signal, so a second signal brings the deadline to now
  // and tick kills what still runs.
  if (phase_ == Phase::ShuttingDown) {  // asked again: do not wait any longer
    shutdownDeadline_ = now;
    tick(now);
    return;
  }
  // Set first: from here on output is ignored, no child starts and exits only free their slots. A
  // running Paste gets no command, as startPaste has closed its input already; like the others it
  // is killed if it outlasts kShutdownLimit.
  phase_ = Phase::ShuttingDown;
  for (Slot& s : slots_) s.restartAt.reset();
  // No new gestures first, then the dictation, the recogniser, the panel.
  if (running(ChildRole::Hotkey)) children_.closeInput(ChildRole::Hotkey);
  if (running(ChildRole::Listen)) {
    children_.send(ChildRole::Listen, "abort\n");
    children_.closeInput(ChildRole::Listen);
  }
  if (running(ChildRole::Serve)) {
    children_.send(ChildRole::Serve, protocol::serveCommand(protocol::command::shutdown).dump() + "\n");
    children_.closeInput(ChildRole::Serve);
  }
  if (running(ChildRole::Overlay)) {
    children_.send(ChildRole::Overlay, Json{{"cmd", "hide"}}.dump() + "\n");
    children_.closeInput(ChildRole::Overlay);
  }
  if (running(ChildRole::Devices)) children_.closeInput(ChildRole::Devices);
  shutdownDeadline_ = now + kShutdownLimit;
}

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
  // The log gets the child's own code and message, the panel the explained version.
  // `sessionFailed_` is left to the callers, because not every error belongs to a dictation.
  log_(oneLine(std::string("error: ") + roleName(source) + ": " + code + (message.empty() ? "" : ": " + message)));
  const Shown shown = describeError(source, code, message, target, config_, desktop_);
  // Only the first recogniser error of a dictation is kept for rescueTextSoFar, since a later one,
  // such as the exit after a failure, is often just its result.
  if (sessionActive() && (source == ChildRole::Serve || source == ChildRole::Listen) && failCode_.empty()) {
    failCode_ = code;
    failBody_ = shown.body;
  }
  // Kept beyond the panel's message so that onDoubleTap can show it again while the model is
  // unavailable.
  if (code == protocol::code::modelLoadFailed || code == protocol::code::mlxUnsupported) modelError_ = shown.body;
  if (shown.notify) desktop_.notify(shown.title, shown.body);
  if (source == ChildRole::Overlay && code != "start_failed") return;  // nothing to show it on
  showOverlay("error", shown.title, shown.body, 0);
  errorHideAt_ = now + kErrorShown;
}

// Notices and errors share `errorHideAt_`, so a new message replaces the previous one together
// with its remaining time.
void DictationController::showNotice(const std::string& title, const std::string& text, Clock::duration shown,
                                     Clock::time_point now) {
  showOverlay("notice", title, text, 0);
  errorHideAt_ = now + shown;
}

void DictationController::showListening() {
  // Until the Start event nothing is being recorded, and the panel must not yet invite the user to
  // speak.
  if (!captureStarted_) {
    showOverlay("loading", "Starting the microphone", "", 0);
    return;
  }
  // Until words come, the panel names the microphone in use.
  showOverlay("listening",
              countdownSeconds_ > 0 ? "Listening — stops in " + std::to_string(countdownSeconds_) + " s" : "Listening",
              partial_.empty() && !microphone_.empty() ? "Microphone: " + microphone_ : partial_, level_);
}

void DictationController::showOverlay(const std::string& state, const std::string& title, const std::string& text,
                                      double level) {
  // dump() escapes line breaks inside the texts, so the command remains the single line that
  // send() ends with a newline.
  Json cmd = {{"cmd", "show"}, {"state", state}, {"title", title}, {"text", text}, {"level", level}};
  send(ChildRole::Overlay, cmd.dump());
}

// What the panel shows when nothing else is to be shown: the model load, or
// nothing at all.
void DictationController::restoreOverlay() {
  // Listening, Finishing and Pasting are left alone because they have their own display. Loading
  // without a running Serve, as while a broken model waits for a change, hides the panel.
  if (phase_ == Phase::Loading && running(ChildRole::Serve)) {
    showOverlay("loading", "Loading speech model", "", 0);
  } else if (phase_ == Phase::Idle || phase_ == Phase::Loading) {
    send(ChildRole::Overlay, Json{{"cmd", "hide"}}.dump());
  }
}

}  // namespace brintle::dictate
