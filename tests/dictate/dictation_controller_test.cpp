// DictationController against scripted children and a scripted desktop:
// their event lines go in, the lines written to them (serve commands,
// overlay commands, the text given to paste), the clipboard and the
// notifications come out.
#include "dictate/dictation_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "runtime/unicode.h"

namespace brintle::dictate {
namespace {

using runtime::Json;
using namespace std::chrono_literals;
using Clock = DictationController::Clock;
using Phase = DictationController::Phase;

// One record per successful start. `input` gathers the bytes sent to the child in order, and the
// two flags note requests by the controller. Neither flag ends the child: its exit reaches the
// controller when a test calls exitChild.
struct FakeChild {
  std::vector<std::string> args;
  std::string input;
  bool inputClosed = false;
  bool killed = false;
};

// Stands in for real processes by recording what the controller asks of them. Nothing runs here,
// so output and exits have to come from the test, through emit, onLine and exitChild. Starts are
// kept per role and not overwritten, which lets tests count restarts and look at earlier children.
class FakeChildren : public ChildControl {
 public:
  bool start(ChildRole role, const std::vector<std::string>& args, std::string& error) override {
    // A failing role returns before anything is recorded, so starts(role) counts successful starts
    // and an attempt that failed leaves no trace in `started`.
    if (failing.count(role)) {
      error = "cannot start: No such file or directory";
      return false;
    }
    FakeChild child;
    child.args = args;
    // push_back may move the earlier records, so a reference obtained from current() must not be
    // held across a further start of the same role. The tests call current() afresh for this
    // reason.
    started[role].push_back(child);
    return true;
  }
  void send(ChildRole role, const std::string& bytes) override {
    // Writing after closeInput is a test failure, which also checks order: a last command such as
    // "shutdown" has to be sent before the input is closed. The assertion returns from send, so
    // the rejected bytes are not added to `input`.
    ASSERT_FALSE(current(role).inputClosed) << roleName(role);
    current(role).input += bytes;
  }
  void closeInput(ChildRole role) override { current(role).inputClosed = true; }
  // The child counts as running until exitChild is called; tests rely on this to check that the
  // controller waits for the exit after a kill.
  void kill(ChildRole role) override { current(role).killed = true; }
  Programs checkPrograms() override {
    // Counted so that a test can tell that the controller asked at all, even when the answer is
    // Unchanged and has no visible effect.
    ++programChecks;
    return programs;
  }

  // The child started last for `role`. When there is none, the test is marked as failed and a
  // blank record is added, so that the returned reference is valid; from then on starts(role)
  // counts that blank record too.
  FakeChild& current(ChildRole role) {
    auto& v = started[role];
    if (v.empty()) ADD_FAILURE() << "no " << roleName(role) << " child";
    if (v.empty()) v.emplace_back();
    return v.back();
  }
  // Indexing the map adds an empty list for a role that was never started, so the answer is then
  // 0.
  size_t starts(ChildRole role) { return started[role].size(); }
  // The input lines of the current child of `role`, parsed as JSON.
  std::vector<Json> commands(ChildRole role) {
    std::vector<Json> out;
    const std::string& in = current(role).input;
    // Splits at newlines: for "{}\n{}\n" the ends are found at 2 and 5, `at` goes 0, 3, 6, and two
    // values come out. A last line without a newline is taken as well, since substr clamps the
    // length and `at` then jumps to the end. The listen child gets bare words such as "stop", not
    // JSON, so its tests compare `input` directly.
    for (size_t at = 0; at < in.size();) {
      const size_t nl = in.find('\n', at);
      out.push_back(Json::parse(in.substr(at, nl - at)));
      at = nl == std::string::npos ? in.size() : nl + 1;
    }
    return out;
  }

  // Children in the order of their starts, per role. Tests that build several controllers clear
  // this map in between, or else compare with a count taken earlier.
  std::map<ChildRole, std::vector<FakeChild>> started;
  // Roles whose next starts fail, until the test takes them out again.
  std::set<ChildRole> failing;
  Programs programs = Programs::Unchanged;
  int programChecks = 0;
};

// Answers from plain fields that a test may change at any moment, for example between the stop and
// the final text, and records copies and notifications in the order they were made.
class FakeDesktop : public DesktopServices {
 public:
  std::optional<std::string> focusedWindow() override { return focus; }
  std::optional<platform::FocusedWindow> focusedWindowWithClass() override {
    if (!focus) return std::nullopt;
    // The count check keeps the look-up from adding an entry to `classes`. A window without an
    // entry has an empty class, which differs from having no focused window at all (nullopt
    // above).
    return platform::FocusedWindow{*focus, classes.count(*focus) ? classes[*focus] : "", ""};
  }
  bool copyToClipboard(const std::string& text, std::string& error) override {
    // A refused copy leaves `clipboard` as it was, so a test can tell a failed copy from a
    // successful one. The error text is looked for in the log by
    // TextIsTypedOnlyWhereTheFocusWasAtTheStop.
    if (!clipboardWorks) {
      error = "xclip failed";
      return false;
    }
    clipboard.push_back(text);
    return true;
  }
  void notify(const std::string& title, const std::string& body) override {
    // Title and body are joined into one string, so tests compare the whole of it, or its start up
    // to ": " when the body is not of interest.
    notifications.push_back(title + ": " + body);
  }
  bool audioServerRunning() override { return audioServer; }
  // Returns the present value and sets it to false in one step: after `first = true` one call
  // answers true and later calls answer false, like a desktop that remembers the first start.
  bool firstStart() override { return std::exchange(first, false); }

  // nullopt stands for a focus that cannot be determined, not for an empty window name.
  std::optional<std::string> focus = "window-1";
  std::map<std::string, std::string> classes;  // window -> its WM_CLASS class
  bool clipboardWorks = true;
  std::vector<std::string> clipboard;
  std::vector<std::string> notifications;
  bool audioServer = true;
  bool first = false;
};

// Drives a controller by hand: emit and exitChild play the children, advance plays the clock, and
// the helpers below read back what reached the panel and the log. make may be called repeatedly in
// one test; it replaces the controller, while the fakes, the log and the time carry over. Tests
// with several rounds therefore clear what they count.
class ControllerTest : public ::testing::Test {
 protected:
  void make(DictateConfig c) {
    // Has to be read before `c` is moved into the controller below. doubleTap uses it to decide
    // whether a device list must be supplied.
    deviceConfigured = c.device.has_value();
    // Both callbacks refer to the fixture and not to copies, so a test can set `desktop` to false
    // after construction and the controller sees it at its next question.
    controller = std::make_unique<DictationController>(
        std::move(c), children, fakeDesktop, [this](const std::string& l) { log.push_back(l); },
        [this] { return desktop; });
    controller->begin(now);
  }
  // Setting modelDir selects the recogniser that stays loaded, the serve child started by begin. A
  // plain DictateConfig has no serve and gets one listen child per dictation instead.
  static DictateConfig modelConfig() {
    DictateConfig c;
    c.modelDir = "/models/m";
    c.locale = "en-US";
    return c;
  }
  // Hands over one complete line, without the newline. Lines that are not valid JSON, or that hold
  // invalid UTF-8, cannot be made this way; tests pass those to onLine themselves.
  void emit(ChildRole role, const Json& event) { controller->onLine(role, event.dump(), now); }
  // A double tap. A dictation without a configured microphone first asks
  // for the device list; unless `answerDevices` is off, the list
  // `devicesReply` (by default one without a default source, so the
  // recogniser chooses) is given at once.
  void doubleTap() {
    // Comparing the count before and after the tap tells whether this tap began a look-up. The
    // second tap of a dictation, the stop, begins none and so gets no reply. The look-up must also
    // exit here, because one still running keeps the next dictation from starting another.
    const size_t before = children.starts(ChildRole::Devices);
    emit(ChildRole::Hotkey, {{"type", "double_tap"}});
    if (answerDevices && !deviceConfigured && children.starts(ChildRole::Devices) > before) {
      controller->onLine(ChildRole::Devices, devicesReply, now);
      exitChild(ChildRole::Devices);
    }
  }

  // Tells the controller that a child has ended; the FakeChildren record stays unchanged. A
  // non-zero `signal` makes it an end by signal, for which tests leave `code` at 0, as in
  // exitChild(role, 0, 9).
  void exitChild(ChildRole role, int code = 0, int signal = 0) {
    runtime::ExitStatus s;
    s.code = code;
    s.signal = signal;
    s.signaled = signal != 0;
    controller->onExit(role, s, now);
  }
  // Moves the time in one jump and ticks once at its end, so the controller sees no moment in
  // between. Tests that check a limit exactly go to 1 ms before it, look, and then advance the
  // last millisecond.
  void advance(Clock::duration d) {
    now += d;
    controller->tick(now);
  }
  // Needs at least one command to the current panel child, since back() on an empty list is
  // undefined. Tests that expect a silent panel check its `input` instead. After a panel restart,
  // commands to the old child no longer count.
  Json lastOverlay() { return children.commands(ChildRole::Overlay).back(); }
  std::string lastState() {
    const Json o = lastOverlay();
    // A hide command carries no state, so it is mapped to the word "hidden"; the other commands
    // give their own "state".
    return o["cmd"] == "hide" ? "hidden" : o["state"].get<std::string>();
  }
  std::vector<std::string> errorLines() {
    std::vector<std::string> out;
    // rfind with position 0 can match at the start of the line only, so a line that merely
    // mentions an error further on is not counted.
    for (const auto& l : log)
      if (l.rfind("error: ", 0) == 0) out.push_back(l);
    return out;
  }
  // True when `part` occurs within a single log line, wherever it stands. Tests also use it to
  // show that something was not logged, which holds for the time since the log was last cleared.
  bool logged(const std::string& part) {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // A ready serve with a dictation that has reached Listening.
  void listeningWithModel() {
    // The order matters: a double tap is ignored until "ready" has been seen, and the panel says
    // "Listening" only after the "start" event. The device list given by doubleTap is empty, so
    // the recogniser is started without a device.
    make(modelConfig());
    emit(ChildRole::Serve, {{"type", "ready"}, {"variant", "0.6b"}});
    doubleTap();
    emit(ChildRole::Serve, {{"type", "start"}});
  }

  // Switched off by tests that answer the device look-up themselves or let it run out. Nothing
  // switches it on again within a test.
  bool answerDevices = true;
  bool deviceConfigured = false;
  std::string devicesReply = "[]";
  FakeChildren children;
  FakeDesktop fakeDesktop;
  std::vector<std::string> log;
  bool desktop = true;
  // Time stands still except in advance, so events sent one after the other happen at the same
  // instant. The start lies away from the clock's zero, so a default-constructed time_point
  // differs from the current time.
  Clock::time_point now = Clock::time_point() + 1000s;
  // Declared after the fakes and the log, so it is destroyed before them. Moved further up, it
  // would outlive the objects it was given.
  std::unique_ptr<DictationController> controller;
};

// Walks one dictation through the phases Loading, Idle, Listening, Finishing and Pasting and back
// to Idle, checking at each step that events arriving out of turn have no effect. The later tests
// take this path for granted and vary one step of it.
TEST_F(ControllerTest, ModelDictationFromLoadToTypedFinalText) {
  DictateConfig c = modelConfig();
  c.device = "mic-1";
  c.icon = "/icons/app.png";
  c.variant = "1.7b";
  make(c);
  ASSERT_EQ(children.starts(ChildRole::Serve), 1u);
  EXPECT_EQ(children.current(ChildRole::Serve).args,
            (std::vector<std::string>{"serve", "--model-dir", "/models/m", "--variant", "1.7b"}));
  EXPECT_EQ(children.current(ChildRole::Hotkey).args, std::vector<std::string>{"hotkey"});
  EXPECT_EQ(children.current(ChildRole::Overlay).args,
            (std::vector<std::string>{"overlay", "--icon", "/icons/app.png"}));
  EXPECT_EQ(lastState(), "loading");
  EXPECT_EQ(controller->phase(), Phase::Loading);

  // Progress lines and a double tap while the model loads change nothing.
  controller->onLine(ChildRole::Serve, "Found 2 weight files", now);
  // The tap is dropped, not remembered: after "ready" below the phase is Idle and the panel
  // hidden, with no dictation begun.
  doubleTap();
  EXPECT_TRUE(children.current(ChildRole::Serve).input.empty());
  emit(ChildRole::Serve, {{"type", "loading"}, {"variant", "1.7b"}});
  emit(ChildRole::Serve, {{"type", "ready"}, {"variant", "1.7b"}});
  EXPECT_EQ(lastState(), "hidden");
  EXPECT_EQ(controller->phase(), Phase::Idle);

  // A single tap is reported by the hotkey child as well but has no meaning here; only the double
  // tap starts or stops a dictation.
  emit(ChildRole::Hotkey, {{"type", "single_tap"}});
  EXPECT_TRUE(children.current(ChildRole::Serve).input.empty());
  doubleTap();
  // With a configured microphone the start command goes out at once, carrying its uid, and does
  // not wait for the device list.
  EXPECT_EQ(children.commands(ChildRole::Serve),
            (std::vector<Json>{{{"type", "start"}, {"locale", "en-US"}, {"device", "mic-1"}}}));
  // Until the recogniser keeps audio, the panel does not say "Listening".
  EXPECT_EQ(lastOverlay(), (Json{{"cmd", "show"}, {"state", "loading"}, {"title", "Starting the microphone"},
                                 {"text", ""}, {"level", 0}}));
  // A level alone does not prove that recording has begun; the panel goes on saying "Starting the
  // microphone" until the "start" event.
  emit(ChildRole::Serve, {{"type", "level"}, {"value", 0.2}});
  EXPECT_EQ(lastState(), "loading");
  // The configured microphone is looked up beside the dictation.
  ASSERT_EQ(children.starts(ChildRole::Devices), 1u);
  // The count covers the time since make, so start-up and the double tap together began one
  // look-up. It is still unanswered when the dictation starts.
  EXPECT_EQ(children.current(ChildRole::Devices).args, std::vector<std::string>{"devices"});
  controller->onLine(ChildRole::Devices, R"([{"uid":"mic-1","name":"USB Mic"}])", now);
  exitChild(ChildRole::Devices);

  emit(ChildRole::Serve, {{"type", "start"}});
  EXPECT_EQ(lastState(), "listening");
  // A show command describes the whole panel, so the controller has to remember text and level
  // separately: the partial result below repeats the level 0.5 from this event, although it brings
  // none itself.
  emit(ChildRole::Serve, {{"type", "level"}, {"value", 0.5}});
  EXPECT_EQ(lastOverlay()["level"], 0.5);
  emit(ChildRole::Serve, {{"type", "result"}, {"text", "hello"}, {"isFinal", false}});
  EXPECT_EQ(lastOverlay(), (Json{{"cmd", "show"}, {"state", "listening"}, {"title", "Listening"},
                                 {"text", "hello"}, {"level", 0.5}}));

  // The second double tap asks for the stop and moves on to waiting for the final text. The
  // partial text stays on the panel meanwhile.
  doubleTap();
  EXPECT_EQ(children.commands(ChildRole::Serve).back(), (Json{{"type", "stop"}}));
  EXPECT_EQ(lastState(), "draining");
  EXPECT_EQ(lastOverlay()["text"], "hello");
  doubleTap();  // while the final text is awaited: ignored
  // Two commands so far, "start" and "stop". A third would mean that the ignored tap had begun or
  // stopped something.
  EXPECT_EQ(children.commands(ChildRole::Serve).size(), 2u);
  EXPECT_EQ(children.starts(ChildRole::Paste), 0u);  // the partial is never typed

  // Typing begins with the final result and does not wait for the "end" event.
  emit(ChildRole::Serve, {{"type", "result"}, {"text", "hello world"}, {"isFinal", true}});
  ASSERT_EQ(children.starts(ChildRole::Paste), 1u);
  EXPECT_EQ(children.current(ChildRole::Paste).args, (std::vector<std::string>{"paste", "--stdin"}));
  EXPECT_EQ(children.current(ChildRole::Paste).input, "hello world");
  // paste reads its text from standard input, so the input is closed after the text to mark where
  // it ends.
  EXPECT_TRUE(children.current(ChildRole::Paste).inputClosed);
  doubleTap();  // while typing: ignored
  EXPECT_EQ(children.commands(ChildRole::Serve).size(), 2u);

  // The session's end must not finish the dictation while paste is still typing; the phase goes
  // back to Idle when paste has exited.
  emit(ChildRole::Serve, {{"type", "end"}});
  EXPECT_EQ(controller->phase(), Phase::Pasting);
  emit(ChildRole::Paste, {{"type", "ok"}, {"length", 11}, {"trusted", true}});
  exitChild(ChildRole::Paste);
  EXPECT_EQ(controller->phase(), Phase::Idle);
  EXPECT_EQ(lastState(), "hidden");
  // The log gives the length of "hello world", 11 characters, in place of the words themselves.
  EXPECT_TRUE(logged("typed 11 characters"));
  EXPECT_FALSE(logged("hello"));  // transcripts only with --verbose

  // The next dictation runs the same way.
  doubleTap();
  EXPECT_EQ(children.commands(ChildRole::Serve).back()["type"], "start");
}

// Without a model directory there is nothing to load, so the controller is Idle straight after
// begin, and a new listen child is started for each dictation. Two rounds show that the first
// leaves nothing behind that would hinder the second.
TEST_F(ControllerTest, SystemRecognizerRunsOneListenPerDictation) {
  DictateConfig c;
  c.locale = "de-DE";
  c.enter = true;
  c.verbose = true;
  make(c);
  EXPECT_EQ(children.starts(ChildRole::Serve), 0u);
  EXPECT_EQ(controller->phase(), Phase::Idle);

  for (int round = 1; round <= 2; ++round) {
    doubleTap();
    // The children are not cleared between the rounds, so the expected number of starts equals the
    // round.
    ASSERT_EQ(children.starts(ChildRole::Listen), size_t(round));
    EXPECT_EQ(children.current(ChildRole::Listen).args, (std::vector<std::string>{"listen", "--locale", "de-DE"}));
    emit(ChildRole::Listen, {{"type", "start"}});
    emit(ChildRole::Listen, {{"type", "result"}, {"text", "guten"}, {"isFinal", false}});
    EXPECT_EQ(lastOverlay()["text"], "guten");
    doubleTap();
    // listen is controlled by bare words, one per line, where serve is sent JSON commands.
    EXPECT_EQ(children.current(ChildRole::Listen).input, "stop\n");
    emit(ChildRole::Listen, {{"type", "result"}, {"text", "guten Tag"}, {"isFinal", true}});
    emit(ChildRole::Listen, {{"type", "end"}});
    ASSERT_EQ(children.starts(ChildRole::Paste), size_t(round));
    EXPECT_EQ(children.current(ChildRole::Paste).args,
              (std::vector<std::string>{"paste", "--stdin", "--enter"}));
    EXPECT_EQ(children.current(ChildRole::Paste).input, "guten Tag");
    exitChild(ChildRole::Paste);
    // The typing is done, but a dictation with listen is over only when both paste and listen have
    // exited. Going Idle earlier would allow a new dictation while the old recogniser still runs.
    EXPECT_EQ(controller->phase(), Phase::Pasting);  // until listen has ended
    exitChild(ChildRole::Listen);
    EXPECT_EQ(controller->phase(), Phase::Idle);
    EXPECT_EQ(lastState(), "hidden");
  }
  EXPECT_TRUE(logged("final text: \"guten Tag\""));
}

// An empty final, or a session that ends without one and without an error:
// nothing typed, and the panel says so for a while.
TEST_F(ControllerTest, NothingRecognisedIsSaid) {
  // No partial result came in either round. With one, a session without a final would have its
  // text copied and reported as an error instead of this notice.
  for (bool withFinal : {true, false}) {
    SCOPED_TRACE(withFinal ? "empty final" : "no final");
    listeningWithModel();
    doubleTap();
    // A final made of a space and a newline counts as empty: it must not start paste, which would
    // type nothing but white space.
    if (withFinal) emit(ChildRole::Serve, {{"type", "result"}, {"text", " \n"}, {"isFinal", true}});
    emit(ChildRole::Serve, {{"type", "end"}});
    EXPECT_EQ(children.starts(ChildRole::Paste), 0u);
    EXPECT_EQ(controller->phase(), Phase::Idle);
    EXPECT_EQ(lastState(), "notice");
    EXPECT_EQ(lastOverlay()["title"], "Nothing recognised");
    // The notice goes away at the limit itself, not at the first tick after it.
    advance(DictationController::kNoticeShown);
    EXPECT_EQ(lastState(), "hidden");
  }
}

// Error events of the children: one diagnostic line, the error on the panel
// for a few seconds, nothing typed, and the host ready again.
TEST_F(ControllerTest, ErrorEventsAreShownThenHidden) {
  // `source` decides the path: an error of serve ends the dictation while it listens, one of paste
  // comes after the text has been recognised.
  struct Case {
    ChildRole source;
    Json event;
    std::string title;
  };
  // Keep the paste case last. The children are not cleared between cases, and the serve cases
  // expect that paste has never been started. The newline inside "source\nlost" is there for the
  // check below that the log line stays a single line.
  const Case cases[] = {
      {ChildRole::Serve, {{"type", "error"}, {"code", "permission_denied"}, {"target", "mic"}},
       "Microphone access denied"},
      {ChildRole::Serve, {{"type", "error"}, {"code", "no_audio_input"}}, "No microphone found"},
      {ChildRole::Serve, {{"type", "error"}, {"code", "audio_engine_failed"}, {"message", "source\nlost"}},
       "Audio capture stopped"},
      {ChildRole::Serve, {{"type", "error"}, {"code", "recognition_failed"}, {"message", "gave up"}},
       "Speech recognition failed"},
      {ChildRole::Paste, {{"type", "error"}, {"code", "accessibility_denied"}}, "Cannot type into other windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event.dump());
    // Exactly one error line is expected per case, so lines of the case before must not be
    // counted.
    log.clear();
    fakeDesktop.clipboard.clear();
    listeningWithModel();
    // (With partial results before the error, the text so far is kept:
    // TextSoFarIsCopiedWhenADictationEndsWithoutItsFinal.)
    if (c.source == ChildRole::Paste) {
      // paste runs only once there is a final text, so the dictation is first taken to its end.
      doubleTap();
      emit(ChildRole::Serve, {{"type", "result"}, {"text", "final words"}, {"isFinal", true}});
      emit(ChildRole::Serve, {{"type", "end"}});
      emit(ChildRole::Paste, c.event);
      // The failing exit status follows the error event and belongs to the same failure; it must
      // not add a second error line.
      exitChild(ChildRole::Paste, 1);
    } else {
      emit(ChildRole::Serve, c.event);
      // The level comes after the error, from a session that is already given up. Shown, it would
      // replace the error on the panel.
      emit(ChildRole::Serve, {{"type", "level"}, {"value", 0.3}});  // no longer shown
      emit(ChildRole::Serve, {{"type", "end"}});
      EXPECT_EQ(children.starts(ChildRole::Paste), 0u);
      EXPECT_TRUE(fakeDesktop.clipboard.empty());
    }
    EXPECT_EQ(lastState(), "error");
    EXPECT_EQ(lastOverlay()["title"], c.title);
    EXPECT_FALSE(lastOverlay()["text"].get<std::string>().empty()) << "no sentence for the user";
    const std::vector<std::string> errors = errorLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.event["code"].get<std::string>()), std::string::npos);
    // A message from a child may contain line breaks; they must not split the log entry.
    EXPECT_EQ(errors[0].find('\n'), std::string::npos);
    EXPECT_EQ(controller->phase(), Phase::Idle);
    advance(DictationController::kErrorShown - 1ms);
    EXPECT_EQ(lastState(), "error");
    advance(1ms);
    EXPECT_EQ(lastState(), "hidden");
  }
}

// Covers two things: what becomes of the words when serve dies, and the growing pauses before it
// is started again. The stop has already been requested here, so the controller is waiting for a
// final text that can no longer come.
TEST_F(ControllerTest, ServeDyingMidDictationKeepsTheTextSoFarAndRestartsWithBackoff) {
  listeningWithModel();
  emit(ChildRole::Serve, {{"type", "result"}, {"text", "half a sentence"}, {"isFinal", false}});
  doubleTap();
  exitChild(ChildRole::Serve, 0, 9);
  EXPECT_EQ(children.starts(ChildRole::Paste), 0u);
  // A partial text is not typed, since it may still have changed; it is put on the clipboard so
  // that the words are not lost.
  EXPECT_EQ(fakeDesktop.clipboard, std::vector<std::string>{"half a sentence"});
  // Loading and not Idle, because a dictation needs a serve that has reported "ready" again.
  EXPECT_EQ(controller->phase(), Phase::Loading);
  EXPECT_EQ(lastState(), "error");
  EXPECT_EQ(lastOverlay()["title"], "The recogniser stopped — the text so far was copied");
  EXPECT_TRUE(logged("error: serve: child_exited: killed by signal 9"));
  doubleTap();  // not ready: ignored
  EXPECT_EQ(children.starts(ChildRole::Serve), 1u);

  // Back-off doubles while it keeps dying.
  Clock::duration expected = 1s;
  for (int i = 0; i < 3; ++i) {
    // Two things can be due next, the restart and the hiding of the error, and the controller must
    // ask to be woken for the earlier one. An answer that is too late would delay the restart.
    ASSERT_EQ(controller->nextDeadline(), now + std::min<Clock::duration>(expected, DictationController::kErrorShown));
    advance(expected);
    // The pauses are 1, 2 and 4 s, giving serve starts number 2, 3 and 4. `expected` is then 8 s,
    // and the advance after the loop brings the fifth.
    ASSERT_EQ(children.starts(ChildRole::Serve), size_t(2 + i));
    exitChild(ChildRole::Serve, 0, 11);
    expected *= 2;
  }
  EXPECT_EQ(lastOverlay()["title"], "Speech recogniser stopped");
  advance(expected);
  ASSERT_EQ(children.starts(ChildRole::Serve), 5u);
  // The error's time has run out during the 8 s, so the panel shows the loading model again.
  EXPECT_EQ(lastState(), "loading");
  emit(ChildRole::Serve, {{"type", "ready"}, {"variant", "0.6b"}});
  doubleTap();
  EXPECT_EQ(children.commands(ChildRole::Serve).back()["type"], "start");
}

// Three ways to lose a listen child: a signal, a reported error followed by exit status 1, and a
// start that fails. The phase must be Idle after each, so that the next double tap can work.
TEST_F(ControllerTest, ListenDyingOrFailingToStartEndsTheDictation) {
  DictateConfig c;
  make(c);
  doubleTap();
  // This partial result comes without a "start" event before it, and its text is kept all the
  // same.
  emit(ChildRole::Listen, {{"type", "result"}, {"text", "some words"}, {"isFinal", false}});
  exitChild(ChildRole::Listen, 0, 11);
  EXPECT_EQ(children.starts(ChildRole::Paste), 0u);
  EXPECT_EQ(fakeDesktop.clipboard, std::vector<std::string>{"some words"});
  EXPECT_EQ(controller->phase(), Phase::Idle);
  EXPECT_TRUE(logged("listen: child_exited: killed by signal 11"));

  // A start-up failure: its error, then exit 1, gives one error only.
  log.clear();
  doubleTap();
  emit(ChildRole::Listen, {{"type", "error"}, {"code", "speech_unavailable"}});
  exitChild(ChildRole::Listen, 1);
  EXPECT_EQ(errorLines().size(), 1u);
  EXPECT_EQ(lastOverlay()["title"], "Speech recognition unavailable");
  EXPECT_EQ(controller->phase(), Phase::Idle);

  // The program cannot be started at all.
  children.failing.insert(ChildRole::Listen);
  doubleTap();
  EXPECT_EQ(controller->phase(), Phase::Idle);
  EXPECT_EQ(lastState(), "error");
}

TEST_F(ControllerTest, DesktopChildrenAreRestartedWithBackoffThatResetsWhenHealthy) {
  make(DictateConfig{});
  // The pause doubles from 1 s and stops growing at 30 s; the value is repeated to show that it
  // stays there.
  const std::vector<Clock::duration> delays = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (Clock::duration d : delays) {
    exitChild(ChildRole::Hotkey, 1);
    advance(d - 1ms);
    // Counted 1 ms before the restart is due. A restart that came too early would already be part
    // of `before`, and none would follow, so both too early and too late fail the check below.
    const size_t before = children.starts(ChildRole::Hotkey);
    advance(1ms);
    ASSERT_EQ(children.starts(ChildRole::Hotkey), before + 1);
  }
  // Having run for longer than the largest pause, the hotkey starts over at 1 s. The total below
  // is 7 + 2 = 9: the start by begin, seven restarts and this last one.
  advance(31s);  // ran long enough to count as healthy
  exitChild(ChildRole::Hotkey, 1);
  advance(1s);
  EXPECT_EQ(children.starts(ChildRole::Hotkey), delays.size() + 2);

  // The panel itself: restarted, but its error goes to the log only.
  const size_t overlayStarts = children.starts(ChildRole::Overlay);
  exitChild(ChildRole::Overlay, 0, 6);
  EXPECT_TRUE(logged("error: overlay: child_exited"));
  advance(1s);
  EXPECT_EQ(children.starts(ChildRole::Overlay), overlayStarts + 1);
}

// A new panel process knows nothing of what the old one showed, so the controller has to send the
// present state again. commands() looks at the new child only, which proves that it was sent anew.
TEST_F(ControllerTest, RestartedPanelShowsWhatIsGoingOn) {
  make(modelConfig());
  exitChild(ChildRole::Overlay, 1);
  advance(DictationController::kErrorShown);
  ASSERT_EQ(children.starts(ChildRole::Overlay), 2u);
  EXPECT_EQ(children.commands(ChildRole::Overlay), (std::vector<Json>{{{"cmd", "show"}, {"state", "loading"},
                                                                     {"title", "Loading speech model"},
                                                                     {"text", ""}, {"level", 0}}}));
  emit(ChildRole::Serve, {{"type", "ready"}, {"variant", "0.6b"}});
  doubleTap();
  emit(ChildRole::Serve, {{"type", "start"}});
  emit(ChildRole::Serve, {{"type", "result"}, {"text", "so far"}, {"isFinal", false}});
  exitChild(ChildRole::Overlay, 0, 11);
  advance(DictationController::kErrorShown);  // back-off 2 s, then the error's time is over
  ASSERT_EQ(children.starts(ChildRole::Overlay), 3u);
  // The partial text arrived before the crash and must have been kept by the controller, not just
  // passed on to the panel that died.
  EXPECT_EQ(lastState(), "listening");
  EXPECT_EQ(lastOverlay()["text"], "so far");
}

// Follows a serve that misses its limits, step by step: the session is aborted first, and serve
// itself is killed only when it does not answer the abort either.
TEST_F(ControllerTest, FinalThatNeverComesIsGivenUpWithoutTyping) {
  listeningWithModel();
  emit(ChildRole::Serve, {{"type", "result"}, {"text", "unfinished"}, {"isFinal", false}});
  doubleTap();
  advance(DictationController::kFinalLimit);
  EXPECT_EQ(children.commands(ChildRole::Serve).back(), (Json{{"type", "abort"}}));
  EXPECT_EQ(controller->phase(), Phase::Idle);
  EXPECT_TRUE(logged("error: serve: no_final_text"));
  // The words so far are kept, not typed.
  EXPECT_EQ(lastOverlay()["title"], "No final text in time — the text so far was copied");
  EXPECT_EQ(fakeDesktop.clipboard, std::vector<std::string>{"unfinished"});

  // The given-up session's late events are not taken for the next one's.
  doubleTap();
  // The new dictation has already been started, but the aborted session has not sent its "end".
  // Until that "end" the events are counted as the old session's; taken as new, "late" would be
  // typed into the user's window.
  emit(ChildRole::Serve, {{"type", "result"}, {"text", "late"}, {"isFinal", true}});
  emit(ChildRole::Serve, {{"type", "end"}});
  EXPECT_EQ(controller->phase(), Phase::Listening);
  doubleTap();
  // After the old "end", events belong to the new session, so this final is accepted and typed.
  emit(ChildRole::Serve, {{"type", "result"}, {"text", "fresh"}, {"isFinal", true}});
  emit(ChildRole::Serve, {{"type", "end"}});
  ASSERT_EQ(children.starts(ChildRole::Paste), 1u);
  EXPECT_EQ(children.current(ChildRole::Paste).input, "fresh");

  // A serve that does not even end an aborted session is killed.
  exitChild(ChildRole::Paste);
  doubleTap();
  doubleTap();
  // Two limits in a row: after the first the abort is sent, after the second, with no "end" from
  // serve, it is killed. Both advances are needed, as the second limit counts from the abort.
  advance(DictationController::kFinalLimit);
  advance(DictationController::kAbortLimit);
  EXPECT_TRUE(children.current(ChildRole::Serve).killed);
}

// Partial results after the stop show the recogniser is still at work: the
// limit counts again from each, up to a ceiling.
TEST_F(ControllerTest, FinalLimitCountsFromTheLastProgressUpToACeiling) {
  listeningWithModel();
  doubleTap();
  const Clock::time_point stopped = now;
  for (int i = 0; i < 10; ++i) {
    advance(DictationController::kFinalLimit - 1s);
    ASSERT_EQ(controller->phase(), Phase::Finishing) << i;
    emit(ChildRole::Serve, {{"type", "result"}, {"text", "more " + std::to_string(i)}, {"isFinal", false}});
    // Leaves the loop once the limit counted from this partial would run past the ceiling. From
    // here on the ceiling comes first, and the advance below goes exactly to it.
    if (now - stopped + DictationController::kFinalLimit > DictationController::kFinalCeiling) break;
  }
  advance(stopped + DictationController::kFinalCeiling - now);
  EXPECT_EQ(controller->phase(), Phase::Idle);
  EXPECT_TRUE(logged("error: serve: no_final_text"));
  EXPECT_EQ(lastOverlay()["title"], "No final text in time — the text so far was copied");
  ASSERT_EQ(fakeDesktop.clipboard.size(), 1u);
  // How many passes were needed depends on the constants, so only the start of the copied text is
  // checked.
  EXPECT_EQ(fakeDesktop.clipboard[0].rfind("more ", 0), 0u);
  EXPECT_EQ(children.commands(ChildRole::Serve).back(), (Json{{"type", "abort"}}));
}

// A dictation that ends without its final text after partial results: the
// last partial text goes to the clipboard, never to paste, and the panel and
// a notification say why and that it was copied.
TEST_F(ControllerTest, TextSoFarIsCopiedWhenADictationEndsWithoutItsFinal) {
  // `model` chooses between serve and listen, and `ending` plays the events that break the
  // dictation off.
  struct Case {
    const char* name;
    bool model;
    std::function<void()> ending;
    std::string title;
  };
  const Case cases[] = {
      {"audio_engine_failed, then end (serve)", true,
       [&] {
         emit(ChildRole::Serve, {{"type", "error"}, {"code", "audio_engine_failed"}, {"message", "source lost"}});
         emit(ChildRole::Serve, {{"type", "end"}});
       },
       "Audio stopped — the text so far was copied"},
      {"audio_engine_failed, then end (listen)", false,
       [&] {
         emit(ChildRole::Listen, {{"type", "error"}, {"code", "audio_engine_failed"}});
         emit(ChildRole::Listen, {{"type", "end"}});
         exitChild(ChildRole::Listen);
       },
       "Audio stopped — the text so far was copied"},
      {"no_audio_input after start", false,
       [&] {
         // With words already recognised, this code gets the title of a lost source. Without any,
         // the same code is reported as "No microphone found".
         emit(ChildRole::Listen, {{"type", "error"}, {"code", "no_audio_input"}});
         exitChild(ChildRole::Listen, 1);
       },
       "Audio stopped — the text so far was copied"},
      {"serve killed by a signal", true, [&] { exitChild(ChildRole::Serve, 0, 9); },
       "The recogniser stopped — the text so far was copied"},
      {"listen killed by a signal", false, [&] { exitChild(ChildRole::Listen, 0, 11); },
       "The recogniser stopped — the text so far was copied"},
      {"listen ends without a final after the stop", false,
       [&] {
         // A clean end after the stop, but without a final. Since there was a partial text, it is
         // treated as a loss of the recogniser and not as "Nothing recognised".
         doubleTap();
         emit(ChildRole::Listen, {{"type", "end"}});
         exitChild(ChildRole::Listen);
       },
       "The recogniser stopped — the text so far was copied"},
      {"serve stalls", true,
       [&] {
         advance(DictationController::kStallLimit);
         EXPECT_EQ(children.commands(ChildRole::Serve).back(), (Json{{"type", "abort"}}));
       },
       "The recogniser stopped answering — the text so far was copied"},
      {"listen stalls", false,
       [&] {
         advance(DictationController::kStallLimit);
         // A stalled listen is killed, where a stalled serve is sent an abort: serve holds the
         // loaded model and is kept if it still answers.
         EXPECT_TRUE(children.current(ChildRole::Listen).killed);
         exitChild(ChildRole::Listen, 0, 9);
       },
       "The recogniser stopped answering — the text so far was copied"},
      {"no final text in time after the stop", true,
       [&] {
         doubleTap();
         advance(DictationController::kFinalLimit);
       },
       "No final text in time — the text so far was copied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeDesktop.clipboard.clear();
    fakeDesktop.notifications.clear();
    children.started.clear();
    log.clear();
    const ChildRole recogniser = c.model ? ChildRole::Serve : ChildRole::Listen;
    if (c.model) {
      listeningWithModel();
    } else {
      make(DictateConfig{});
      doubleTap();
      emit(ChildRole::Listen, {{"type", "start"}});
    }
    // The second partial replaces the first and is not added to it, so the clipboard must hold
    // "hello there" alone. The level in between must not disturb the stored text.
    emit(recogniser, {{"type", "result"}, {"text", "hello"}, {"isFinal", false}});
    emit(recogniser, {{"type", "level"}, {"value", 0.4}});
    emit(recogniser, {{"type", "result"}, {"text", "hello there"}, {"isFinal", false}});
    c.ending();
    EXPECT_EQ(children.starts(ChildRole::Paste), 0u) << "a partial text was typed";
    EXPECT_EQ(fakeDesktop.clipboard, std::vector<std::string>{"hello there"});
    EXPECT_EQ(lastState(), "error");
    EXPECT_EQ(lastOverlay()["title"], c.title);
    const std::string body = lastOverlay()["text"];
    EXPECT_NE(body.find("on the clipboard"), std::string::npos) << body;
    ASSERT_EQ(fakeDesktop.notifications.size(), 1u);
    // Panel and notification are given the same words, so a user who misses one finds the same
    // explanation in the other.
    EXPECT_EQ(fakeDesktop.notifications[0], c.title + ": " + body);
    EXPECT_TRUE(logged(c.title));
    // The phase depends on the case: Loading when serve has died and must be started again, Idle
    // otherwise. In neither may the dictation still seem to be running.
    EXPECT_NE(controller->phase(), Phase::Listening);
    EXPECT_NE(controller->phase(), Phase::Finishing);
    advance(DictationController::kNoticeShown);
    // When the message has gone, the panel returns to what is true by then: "loading" while a dead
    // serve is being replaced, else hidden.
    EXPECT_EQ(lastState(), c.model && controller->phase() == Phase::Loading ? "loading" : "hidden");
  }

  // Nothing to copy: no partial result, no clipboard.
  fakeDesktop.clipboard.clear();
  make(DictateConfig{});
  doubleTap();
  emit(ChildRole::Listen, {{"type", "start"}});
  // White space alone is not worth copying; it would replace what the user has on the clipboard
  // with a blank. The title is then the plain one, with no word about a copy.
  emit(ChildRole::Listen, {{"type", "result"}, {"text", " "}, {"isFinal", false}});
  exitChild(ChildRole::Listen, 0, 9);
  EXPECT_TRUE(fakeDesktop.clipboard.empty());
  EXPECT_EQ(lastOverlay()["title"], "Speech recogniser stopped");

  // The clipboard refuses: said as a loss, not as a copy.
  fakeDesktop.clipboardWorks = false;
  fakeDesktop.notifications.clear();
  doubleTap();
  emit(ChildRole::Listen, {{"type", "start"}});
  emit(ChildRole::Listen, {{"type", "result"}, {"text", "lost words"}, {"isFinal", false}});
  exitChild(ChildRole::Listen, 0, 9);
  EXPECT_EQ(lastOverlay()["title"], "The recogniser stopped — the text so far could not be copied");
  ASSERT_EQ(fakeDesktop.notifications.size(), 1u);
  EXPECT_EQ(fakeDesktop.notifications[0].rfind("Dictated text lost: ", 0), 0u);
}

// Levels and results keep a capturing recogniser alive; before "start"
// (the microphone is opening) and after the stop (the final pass) silence
// is not a stall.
TEST_F(ControllerTest, StallCountsOnlyWhileCapturing) {
  listeningWithModel();
  // One millisecond short of the limit. Three such steps add up to almost three limits, so the
  // dictation lives only if both the level and the result restart the count.
  const auto step = DictationController::kStallLimit - 1ms;
  advance(step);
  emit(ChildRole::Serve, {{"type", "level"}, {"value", 0.1}});
  advance(step);
  emit(ChildRole::Serve, {{"type", "result"}, {"text", "still here"}, {"isFinal", false}});
  advance(step);
  EXPECT_EQ(controller->phase(), Phase::Listening);
  EXPECT_EQ(children.commands(ChildRole::Serve).back()["type"], "start");
  // The controller must ask to be woken at the moment the stall is due; with a later time it would
  // be noticed too late.
  EXPECT_EQ(controller->nextDeadline(), now + 1ms);
  advance(1ms);
  EXPECT_EQ(children.commands(ChildRole::Serve).back(), (Json{{"type", "abort"}}));
  EXPECT_TRUE(logged("error: serve: stalled"));
  EXPECT_EQ(fakeDesktop.clipboard, std::vector<std::string>{"still here"});
  emit(ChildRole::Serve, {{"type", "end"}});  // the aborted session's

  // Before "start".
  doubleTap();
  // The phase is Listening from the double tap on, even though nothing is recorded yet, so the
  // stall check has to look for the "start" event as well as the phase.
  advance(3 * DictationController::kStallLimit);
  EXPECT_EQ(controller->phase(), Phase::Listening);
  // After the stop.
  emit(ChildRole::Serve, {{"type", "start"}});
  doubleTap();
  // In this phase kFinalLimit applies in place of the stall limit. This step has to stay below it,
  // or the dictation would be given up for that other reason.
  advance(3 * DictationController::kStallLimit);
  EXPECT_EQ(controller->phase(), Phase::Finishing);
  emit(ChildRole::Serve, {{"type", "result"}, {"text", "done"}, {"isFinal", true}});
  emit(ChildRole::Serve, {{"type", "end"}});
  ASSERT_EQ(children.starts(ChildRole::Paste), 1u);
  EXPECT_EQ(children.current(ChildRole::Paste).input, "done");
}

// "max_seconds": the panel counts down the last ten seconds, then the
// dictation stops as by a double tap and its final text is typed; 0 means
// no limit.
TEST_F(ControllerTest, DictationStopsAtItsLengthLimit) {
  for (bool model : {true, false}) {
    SCOPED_TRACE(model ? "serve" : "listen");
    children.started.clear();
    DictateConfig c = model ? modelConfig() : DictateConfig{};
    c.maxSeconds = 30;
    make(c);
    const ChildRole recogniser = model ? ChildRole::Serve : ChildRole::Listen;
    if (model) emit(ChildRole::Serve, {{"type", "ready"}});
    doubleTap();
    emit(recogniser, {{"type", "start"}});
    emit(recogniser, {{"type", "result"}, {"text", "so far"}, {"isFinal", false}});
    for (int second = 1; second < 30; ++second) {
      advance(1s);
      // The level sent each second keeps the stall limit from ending the dictation before its
      // length does.
      emit(recogniser, {{"type", "level"}, {"value", 0.3}});
      const std::string title =
          second < 20 ? "Listening" : "Listening — stops in " + std::to_string(30 - second) + " s";
      // With 30 s allowed, second 19 still shows "Listening", second 20 "stops in 10 s" and second
      // 29 "stops in 1 s". The recognised text stays visible beside the countdown.
      ASSERT_EQ(lastOverlay()["title"], title) << second;
      EXPECT_EQ(lastOverlay()["text"], "so far");
    }
    EXPECT_EQ(controller->phase(), Phase::Listening);
    // The thirtieth second. The phase becomes Finishing and not Idle, so the final text is still
    // awaited and typed as after a stop by hand.
    advance(1s);
    EXPECT_EQ(controller->phase(), Phase::Finishing);
    EXPECT_TRUE(logged("the dictation reached its limit of 30 s"));
    if (model) {
      EXPECT_EQ(children.commands(ChildRole::Serve).back(), (Json{{"type", "stop"}}));
    } else {
      EXPECT_EQ(children.current(ChildRole::Listen).input, "stop\n");
    }
    EXPECT_EQ(lastState(), "draining");
    emit(recogniser, {{"type", "result"}, {"text", "so far and more"}, {"isFinal", true}});
    emit(recogniser, {{"type", "end"}});
    if (!model) exitChild(ChildRole::Listen);
    ASSERT_EQ(children.starts(ChildRole::Paste), 1u);
    EXPECT_EQ(children.current(ChildRole::Paste).input, "so far and more");
    exitChild(ChildRole::Paste);
    EXPECT_EQ(controller->phase(), Phase::Idle);

    // The next dictation has the whole limit again, and shows no countdown.
    doubleTap();
    emit(recogniser, {{"type", "start"}});
    // The controller is the same one, so a limit carried over from the first dictation would stop
    // this one at once or show a countdown.
    advance(5s);
    emit(recogniser, {{"type", "level"}, {"value", 0.3}});
    EXPECT_EQ(lastOverlay()["title"], "Listening");
  }

  // No limit.
  DictateConfig c = modelConfig();
  c.maxSeconds = 0;
  make(c);
  emit(ChildRole::Serve, {{"type", "ready"}});
  doubleTap();
  emit(ChildRole::Serve, {{"type", "start"}});
  // 720 steps of 5 s make one hour of dictation, with a level in each step so that it does not
  // count as stalled.
  for (int i = 0; i < 720; ++i) {
    advance(5s);
    emit(ChildRole::Serve, {{"type", "level"}, {"value", 0.3}});
  }
  EXPECT_EQ(controller->phase(), Phase::Listening);
  EXPECT_EQ(lastOverlay()["title"], "Listening");
  EXPECT_EQ(children.commands(ChildRole::Serve).back()["type"], "start");  // never stopped
}

TEST_F(ControllerTest, PasteThatHangsIsKilled) {
  // A long text takes longer; one of characters outside the layout much
  // longer, since its key presses are paced (75 ms each on X11) once the
  // spare key codes have to be rebound.
  struct Case {
    // The text to be typed, with a lower bound for the time that typing it may take.
    std::string text;
    std::chrono::milliseconds typingTakes;
  };
  // 250 letters and 250 distinct ideographs: 500 presses at 75 ms, and 17
  // rebindings of 15 spare key codes, each settling for 750 ms.
  std::string mixed;
  // Alternates a plain letter with an ideograph not used before, so spare key codes cannot be used
  // again for a character already bound. 250 characters over 15 codes give 16 full rounds and one
  // of 10, which makes 17.
  for (char32_t i = 0; i < 250; ++i) {
    mixed += 'w';
    runtime::appendUtf8(mixed, U'\u4e00' + i);
  }
  // The first text needs 500 * 10 ms = 5 s. The second needs 37.5 s for its key presses and 12.75
  // s for the rebindings, 50.25 s in all, although both texts have 500 characters. A limit by
  // length alone would be too short for the second or very long for the first.
  const Case cases[] = {{std::string(500, 'w'), 500 * 10ms}, {mixed, 500 * 75ms + 17 * 750ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 6));
    listeningWithModel();
    doubleTap();
    emit(ChildRole::Serve, {{"type", "result"}, {"text", c.text}, {"isFinal", true}});
    emit(ChildRole::Serve, {{"type", "end"}});
    const auto limit = DictationController::pasteLimit(c.text);
    // The limit must leave kPasteLimit on top of the typing time; otherwise a paste that works
    // normally could be killed in the middle of the text.
    ASSERT_GE(limit, DictationController::kPasteLimit + c.typingTakes);
    advance(limit - 1ms);
    EXPECT_FALSE(children.current(ChildRole::Paste).killed);
    advance(1ms);
    EXPECT_TRUE(children.current(ChildRole::Paste).killed);
    // The kill is only a request; the dictation ends, and the error is shown, when the exit is
    // reported.
    exitChild(ChildRole::Paste, 0, 9);
    EXPECT_EQ(controller->phase(), Phase::Idle);
    EXPECT_EQ(lastState(), "error");
  }
}

// Each child is asked to end in its own way: hotkey by closing its input, serve and overlay by a
// last command and then closing. FakeChildren::send fails the test if the command comes after the
// closing.
TEST_F(ControllerTest, ShutdownEndsChildrenInOrderAndKillsStragglers) {
  listeningWithModel();
  controller->requestShutdown(now);
  EXPECT_TRUE(children.current(ChildRole::Hotkey).inputClosed);
  EXPECT_EQ(children.commands(ChildRole::Serve).back(), (Json{{"type", "shutdown"}}));
  EXPECT_TRUE(children.current(ChildRole::Serve).inputClosed);
  EXPECT_EQ(children.commands(ChildRole::Overlay).back(), (Json{{"cmd", "hide"}}));
  EXPECT_TRUE(children.current(ChildRole::Overlay).inputClosed);
  // Late events and exits start nothing.
  emit(ChildRole::Serve, {{"type", "result"}, {"text", "late"}, {"isFinal", true}});
  doubleTap();
  exitChild(ChildRole::Hotkey);
  exitChild(ChildRole::Overlay);
  // Long enough for the shutdown limit and for a restart of the hotkey, had its exit been treated
  // as a crash. serve is the one child that has not ended, so it is killed.
  advance(10s);
  EXPECT_EQ(children.starts(ChildRole::Paste), 0u);
  EXPECT_EQ(children.starts(ChildRole::Hotkey), 1u);
  EXPECT_TRUE(children.current(ChildRole::Serve).killed);  // did not end within the limit
  // finished() waits for the reported exit and not just for the kill, so no child is left behind
  // unobserved.
  EXPECT_FALSE(controller->finished());
  exitChild(ChildRole::Serve, 0, 9);
  EXPECT_TRUE(controller->finished());
}

TEST_F(ControllerTest, ListenIsAbortedAtShutdownAndASecondRequestKillsAtOnce) {
  make(DictateConfig{});
  doubleTap();
  controller->requestShutdown(now);
  EXPECT_EQ(children.current(ChildRole::Listen).input, "abort\n");
  EXPECT_FALSE(children.current(ChildRole::Listen).killed);
  // No time has passed since the first request, so the kill comes from the second request and not
  // from the shutdown limit.
  controller->requestShutdown(now);
  EXPECT_TRUE(children.current(ChildRole::Listen).killed);
  EXPECT_TRUE(children.current(ChildRole::Hotkey).killed);
}

// On Wayland the hotkey's status 1 means it has no keyboard it may read: not
// an error, nothing restarted, one notification; any other end of it is
// handled as on X11.
TEST_F(ControllerTest, WaylandHotkeyWithoutKeyboardsIsNotRestarted) {
  // Built by hand because setWaylandSession has to be called before begin, and make calls begin
  // itself. The configuration has no device, which agrees with the initial value of
  // deviceConfigured that doubleTap relies on.
  controller = std::make_unique<DictationController>(
      DictateConfig{}, children, fakeDesktop, [this](const std::string& l) { log.push_back(l); },
      [this] { return desktop; });
  controller->setWaylandSession(true);
  controller->begin(now);
  exitChild(ChildRole::Hotkey, 1);
  // Four times the longest restart pause of 30 s, so a restart that was merely delayed would show
  // up here.
  advance(120s);
  EXPECT_EQ(children.starts(ChildRole::Hotkey), 1u);
  EXPECT_TRUE(errorLines().empty()) << ::testing::PrintToString(log);
  EXPECT_TRUE(logged("`brintle-dictate toggle`"));
  ASSERT_EQ(fakeDesktop.notifications.size(), 1u);
  EXPECT_EQ(fakeDesktop.notifications[0].rfind("Shift double tap unavailable: ", 0), 0u);
  // A dictation still starts by the control socket's double tap.
  doubleTap();
  EXPECT_EQ(controller->phase(), Phase::Listening);

  // A crash of a hotkey that did watch the keyboards is an error, restarted.
  controller = std::make_unique<DictationController>(
      DictateConfig{}, children, fakeDesktop, [this](const std::string& l) { log.push_back(l); },
      [this] { return desktop; });
  controller->setWaylandSession(true);
  controller->begin(now);
  // The children of the first controller are still recorded, so the count is compared with its
  // value after this begin.
  const size_t starts = children.starts(ChildRole::Hotkey);
  exitChild(ChildRole::Hotkey, 0, 11);
  advance(1s);
  EXPECT_EQ(children.starts(ChildRole::Hotkey), starts + 1);
  // The log has not been cleared either: the first part must have added no error line, and the
  // crash adds exactly one.
  EXPECT_EQ(errorLines().size(), 1u);
}

// When the display goes away the children that use it die too. The controller then asks the
// `desktop` callback, and a false answer turns what would be a restart into a shutdown.
TEST_F(ControllerTest, EndOfTheDesktopSessionShutsDown) {
  make(DictateConfig{});
  desktop = false;
  exitChild(ChildRole::Hotkey, 1);
  EXPECT_EQ(controller->phase(), Phase::ShuttingDown);
  EXPECT_TRUE(logged("desktop session has ended"));
  EXPECT_TRUE(children.current(ChildRole::Overlay).inputClosed);
  exitChild(ChildRole::Overlay, 1);
  // No serve or listen runs in this configuration, so the exits of hotkey and overlay are enough
  // to finish.
  EXPECT_TRUE(controller->finished());
}

TEST_F(ControllerTest, MalformedChildLinesAreIgnored) {
  listeningWithModel();
  const size_t overlayLines = children.commands(ChildRole::Overlay).size();
  // Sent through onLine because emit can produce only valid JSON. The list goes from no JSON at
  // all, over JSON that is not an object, to known events whose fields have the wrong type.
  for (const char* line : {"", "not json", "[1,2]", R"({"type":7})", R"({"type":"result","text":5})",
                           R"({"type":"level","value":"high"})", R"({"type":"error","code":3,"target":[]})",
                           R"({"type":"result","text":"x","isFinal":"yes"})"}) {
    controller->onLine(ChildRole::Serve, line, now);
  }
  // Only the wrongly typed error (shown as "unknown") and the non-final
  // result (isFinal not a boolean) had an effect; nothing was typed.
  EXPECT_EQ(children.starts(ChildRole::Paste), 0u);
  // Across the eight lines the panel gets one new command. A value of the wrong type must neither
  // be shown nor end the controller with an exception.
  EXPECT_EQ(children.commands(ChildRole::Overlay).size(), overlayLines + 1);
  EXPECT_TRUE(logged("error: serve: unknown"));
}

// The text goes only to the window that had the focus at the stop double
// tap; otherwise it is kept on the clipboard and the user is told.
TEST_F(ControllerTest, TextIsTypedOnlyWhereTheFocusWasAtTheStop) {
  struct Case {
    const char* name;
    std::optional<std::string> atStop, atTyping;
    bool typed;
  };
  // The two values must be equal for the text to be typed. An unknown focus equals only another
  // unknown one: with no display to ask at either moment there is nothing to compare, and the text
  // is typed; known at just one of them, it is copied.
  const Case cases[] = {
      {"same window", "window-1", "window-1", true},
      {"focus moved", "window-1", "window-2", false},
      {"window closed, focus on the root", "window-1", "root", false},
      {"focus unknown at the stop", std::nullopt, "window-1", false},
      {"display gone before typing", "window-1", std::nullopt, false},
      {"focus never known (no display to ask)", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeDesktop.clipboard.clear();
    fakeDesktop.notifications.clear();
    children.started.clear();
    listeningWithModel();
    // Set after the dictation has begun, so the window in focus at the first double tap, left over
    // from the case before, plays no part.
    fakeDesktop.focus = c.atStop;
    doubleTap();
    fakeDesktop.focus = c.atTyping;
    emit(ChildRole::Serve, {{"type", "result"}, {"text", "dear John"}, {"isFinal", true}});
    emit(ChildRole::Serve, {{"type", "end"}});
    if (c.typed) {
      ASSERT_EQ(children.starts(ChildRole::Paste), 1u);
      EXPECT_EQ(children.current(ChildRole::Paste).input, "dear John");
      EXPECT_TRUE(fakeDesktop.clipboard.empty());
      exitChild(ChildRole::Paste);
    } else {
      EXPECT_EQ(children.starts(ChildRole::Paste), 0u);
      EXPECT_EQ(fakeDesktop.clipboard, std::vector<std::string>{"dear John"});
      EXPECT_EQ(lastState(), "notice");
      EXPECT_EQ(lastOverlay()["title"], "Text copied — focus changed");
      ASSERT_EQ(fakeDesktop.notifications.size(), 1u);
      EXPECT_EQ(fakeDesktop.notifications[0].rfind("Text copied — focus changed: ", 0), 0u);
    }
    EXPECT_EQ(controller->phase(), Phase::Idle);
  }

  // Neither typed nor copied: an error, not silence.
  fakeDesktop.clipboardWorks = false;
  fakeDesktop.notifications.clear();
  listeningWithModel();
  fakeDesktop.focus = "window-1";
  doubleTap();
  fakeDesktop.focus = "window-2";
  emit(ChildRole::Serve, {{"type", "result"}, {"text", "dear John"}, {"isFinal", true}});
  // The last resort, where the text can reach neither the window nor the clipboard. It is an error
  // and not a notice, because the words are lost.
  EXPECT_EQ(lastState(), "error");
  EXPECT_EQ(lastOverlay()["title"], "Text could not be typed or copied");
  ASSERT_EQ(fakeDesktop.notifications.size(), 1u);
  EXPECT_TRUE(logged("not copied: xclip failed"));
}

// A text that could not be typed (paste failed or was killed) is kept on
// the clipboard.
TEST_F(ControllerTest, TextThatWasNotTypedIsCopied) {
  // 0 stands for a paste that reports an error and exits with status 1, 9 for one that is killed
  // and can report nothing. The text must be kept by the controller until paste has succeeded,
  // since it cannot be had back from the child.
  for (int signal : {0, 9}) {
    SCOPED_TRACE(signal);
    fakeDesktop.clipboard.clear();
    listeningWithModel();
    doubleTap();
    emit(ChildRole::Serve, {{"type", "result"}, {"text", "keep me"}, {"isFinal", true}});
    emit(ChildRole::Serve, {{"type", "end"}});
    if (signal == 0) emit(ChildRole::Paste, {{"type", "error"}, {"code", "accessibility_denied"}});
    exitChild(ChildRole::Paste, signal ? 0 : 1, signal);
    EXPECT_EQ(fakeDesktop.clipboard, std::vector<std::string>{"keep me"});
  }
}

// One space between dictations typed one after the other into one window.
TEST_F(ControllerTest, ConsecutiveDictationsIntoOneWindowAreSpaced) {
  struct Case {
    const char* first;
    const char* second;
    bool sameWindow;
    bool spaceBetween;
    bool enter;
    const char* typedSecond;
  };
  // Read a row as: first text, second text, same window, option on, Return pressed, and what paste
  // must receive for the second. "your country" and ", to John" gives ", to John" unchanged, while
  // "(to John)" becomes " (to John)".
  const Case cases[] = {
      {"your country", "to John", true, true, false, " to John"},
      {"your country", "to John", false, true, false, "to John"},
      {"your country", "to John", true, false, false, "to John"},
      {"your country", "to John", true, true, true, "to John"},  // Return was pressed after it
      {"your country ", "to John", true, true, false, "to John"},
      {"your country\n", "to John", true, true, false, "to John"},
      {"your country", ", to John", true, true, false, ", to John"},
      {"your country", ". To John", true, true, false, ". To John"},
      {"your country", "？好", true, true, false, "？好"},
      {"your country", "(to John)", true, true, false, " (to John)"},
      {"your country", "«to John»", true, true, false, " «to John»"},
      {"your country", " to John", true, true, false, " to John"},
      {"国家", "好", true, true, false, " 好"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " | " + c.second);
    children.started.clear();
    DictateConfig config = modelConfig();
    config.spaceBetween = c.spaceBetween;
    config.enter = c.enter;
    make(config);
    emit(ChildRole::Serve, {{"type", "ready"}});
    for (int round = 0; round < 2; ++round) {
      // Set before both taps of a round, so the focus is the same at the stop and at the typing.
      // Changed in between, the text would be copied and never reach paste.
      fakeDesktop.focus = round == 1 && !c.sameWindow ? "window-2" : "window-1";
      doubleTap();
      emit(ChildRole::Serve, {{"type", "start"}});
      doubleTap();
      emit(ChildRole::Serve, {{"type", "result"}, {"text", round == 0 ? c.first : c.second}, {"isFinal", true}});
      emit(ChildRole::Serve, {{"type", "end"}});
      if (round == 0) {
        EXPECT_EQ(children.current(ChildRole::Paste).input, c.first);
        // The "ok" event is what marks the first text as typed. Without it the second would be
        // treated as the first text in that window.
        emit(ChildRole::Paste, {{"type", "ok"}, {"length", 1}});
        exitChild(ChildRole::Paste);
      }
    }
    EXPECT_EQ(children.current(ChildRole::Paste).input, c.typedSecond);
  }

  // A dictation that was not typed in between breaks the run.
  children.started.clear();
  make(modelConfig());
  emit(ChildRole::Serve, {{"type", "ready"}});
  // "two" is sent to paste with a space, as it follows "one". Its paste then fails, so what the
  // window ends with is no longer known, and "three" goes without one.
  for (const char* text : {"one", "two", "three"}) {
    doubleTap();
    doubleTap();
    emit(ChildRole::Serve, {{"type", "result"}, {"text", text}, {"isFinal", true}});
    emit(ChildRole::Serve, {{"type", "end"}});
    const bool fails = std::string(text) == "two";
    if (!fails) emit(ChildRole::Paste, {{"type", "ok"}, {"length", 1}});
    exitChild(ChildRole::Paste, fails ? 1 : 0);
  }
  EXPECT_EQ(children.started[ChildRole::Paste][1].input, " two");
  EXPECT_EQ(children.started[ChildRole::Paste][2].input, "three");
}

// Texts that cannot travel as typed events are not dropped silently.
TEST_F(ControllerTest, FinalTextsThatAreNotUtf8OrTooLongAreKept) {
  listeningWithModel();
  doubleTap();
  // The byte 0xE9 is not valid UTF-8 on its own, so the line is written out by hand. The
  // replacement character takes its place and the rest of the text is typed. The space after \xe9
  // is needed: a hexadecimal digit there would be read as part of the escape.
  controller->onLine(ChildRole::Serve, "{\"type\":\"result\",\"text\":\"caf\xe9 ok\",\"isFinal\":true}", now);
  ASSERT_EQ(children.starts(ChildRole::Paste), 1u);
  EXPECT_EQ(children.current(ChildRole::Paste).input, "caf\uFFFD ok");
  EXPECT_TRUE(logged("not UTF-8"));
  emit(ChildRole::Serve, {{"type", "end"}});
  exitChild(ChildRole::Paste, 1);

  // The failed paste above has put its text on the clipboard; it is removed so that the count
  // below concerns the long text alone.
  fakeDesktop.clipboard.clear();
  doubleTap();
  emit(ChildRole::Serve, {{"type", "start"}});
  doubleTap();
  // One byte above the limit, the smallest text that must not be typed. The clipboard receives it
  // whole, not cut to the limit.
  const std::string huge(DictationController::kMaxTypedBytes + 1, 'a');
  emit(ChildRole::Serve, {{"type", "result"}, {"text", huge}, {"isFinal", true}});
  emit(ChildRole::Serve, {{"type", "end"}});
  // The one start is from the first part of the test; the long text has added none.
  EXPECT_EQ(children.starts(ChildRole::Paste), 1u);
  ASSERT_EQ(fakeDesktop.clipboard.size(), 1u);
  EXPECT_EQ(fakeDesktop.clipboard[0].size(), huge.size());
  EXPECT_EQ(lastOverlay()["title"], "Text copied — too long to type");
}

// A model that failed to load is not loaded again and again: it waits for
// its directory or the configuration to change. Its message names the
// directory, never the model's internal name.
TEST_F(ControllerTest, ModelThatFailsToLoadWaitsForAChange) {
  DictateConfig c = modelConfig();
  c.configFile = "/home/u/.config/brintle-dictate/config.json";
  make(c);
  emit(ChildRole::Serve, {{"type", "loading"}});
  emit(ChildRole::Serve, {{"type", "error"},
                          {"code", "model_load_failed"},
                          {"message", "Failed to load model 'morvick/Qwen3-ASR-0.6B-MLX-4bit': no config.json in "
                                      "/models/m"}});
  exitChild(ChildRole::Serve, 1);
  EXPECT_EQ(lastState(), "error");
  const std::string body = lastOverlay()["text"];
  EXPECT_NE(body.find("/models/m"), std::string::npos) << body;
  EXPECT_NE(body.find("config.json"), std::string::npos) << body;
  // The user is told which setting to change and in which file, which is why the controller needs
  // to know configFile.
  EXPECT_NE(body.find("\"model_dir\" in /home/u/.config/brintle-dictate/config.json"), std::string::npos) << body;
  EXPECT_EQ(body.find("morvick"), std::string::npos) << body;
  ASSERT_EQ(fakeDesktop.notifications.size(), 1u);
  EXPECT_NE(fakeDesktop.notifications[0].find("/models/m"), std::string::npos);
  EXPECT_TRUE(controller->waitingForModelChange());
  advance(10min);
  EXPECT_EQ(children.starts(ChildRole::Serve), 1u);
  // No deadline at all means that the host can sleep until an event arrives; a leftover one would
  // wake it for nothing.
  EXPECT_FALSE(controller->nextDeadline().has_value());  // nothing to wake up for
  EXPECT_EQ(lastState(), "hidden");

  // A double tap says again why nothing happens.
  doubleTap();
  EXPECT_EQ(lastState(), "error");
  // The message of the failed load has to be kept beyond its time on the panel, so that it can be
  // shown again word for word.
  EXPECT_EQ(lastOverlay()["text"], body);

  // The restart follows at once, within the same instant, and without a pause left over from the
  // failure.
  controller->onModelSourcesChanged(now);
  EXPECT_FALSE(controller->waitingForModelChange());
  ASSERT_EQ(children.starts(ChildRole::Serve), 2u);
  emit(ChildRole::Serve, {{"type", "ready"}});
  doubleTap();
  EXPECT_EQ(children.commands(ChildRole::Serve).back()["type"], "start");
}

// serve that loads for ever (no output at all for the limit) is killed and
// started again; output lines count as progress.
TEST_F(ControllerTest, ServeThatNeverGetsReadyIsRestarted) {
  make(modelConfig());
  advance(DictationController::kReadyLimit - 1s);
  // Not a JSON event, but any line shows that loading goes on. Together the two waits come to
  // almost twice the limit, so the next check holds only if this line restarted the count.
  controller->onLine(ChildRole::Serve, "Found 2 weight files", now);
  advance(DictationController::kReadyLimit - 1s);
  EXPECT_FALSE(children.current(ChildRole::Serve).killed);
  advance(1s);
  EXPECT_TRUE(children.current(ChildRole::Serve).killed);
  EXPECT_EQ(lastOverlay()["title"], "Speech model is not loading");
  EXPECT_TRUE(logged("error: serve: load_timeout"));
  // The replacement waits for the reported exit and then for the first pause of 1 s, so two models
  // are not loaded side by side.
  exitChild(ChildRole::Serve, 0, 9);
  advance(1s);
  EXPECT_EQ(children.starts(ChildRole::Serve), 2u);
  advance(DictationController::kErrorShown);
  EXPECT_EQ(lastState(), "loading");
}

// The child sends the same error code in both rounds. The controller asks the desktop whether the
// audio server runs and chooses the title from the answer.
TEST_F(ControllerTest, NoAudioInputNamesTheCause) {
  for (bool server : {true, false}) {
    fakeDesktop.audioServer = server;
    make(DictateConfig{});
    doubleTap();
    emit(ChildRole::Listen, {{"type", "error"}, {"code", "no_audio_input"}});
    exitChild(ChildRole::Listen, 1);
    EXPECT_EQ(lastOverlay()["title"], server ? "No microphone found" : "Audio server not running");
  }
}

// A configured microphone that does not exist: the dictation is stopped
// (the recogniser would record another one) and the error names the
// microphones there are.
TEST_F(ControllerTest, UnknownDeviceIsAnErrorNamingTheDevices) {
  DictateConfig c;
  c.device = "usb-mic-7";
  make(c);
  doubleTap();
  // The recogniser is started with the configured uid before the list is known, so the mistake
  // comes to light only while it is recording.
  EXPECT_EQ(children.current(ChildRole::Listen).args,
            (std::vector<std::string>{"listen", "--device", "usb-mic-7"}));
  emit(ChildRole::Listen, {{"type", "start"}});
  controller->onLine(ChildRole::Devices,
                     R"([{"uid":"alsa.builtin","name":"Built-in Audio"},{"uid":"usb-2","name":"Headset"}])", now);
  // Aborted rather than stopped: a stop would bring a final text, spoken into a microphone that
  // the user did not choose.
  EXPECT_EQ(children.current(ChildRole::Listen).input, "abort\n");
  EXPECT_EQ(lastOverlay()["title"], "Microphone not found");
  const std::string body = lastOverlay()["text"];
  EXPECT_NE(body.find("usb-mic-7"), std::string::npos) << body;
  EXPECT_NE(body.find("Built-in Audio (alsa.builtin)"), std::string::npos) << body;
  EXPECT_NE(body.find("Headset (usb-2)"), std::string::npos) << body;
  // The final was already on its way when the abort was sent. It must be dropped, which the
  // missing paste start below confirms.
  emit(ChildRole::Listen, {{"type", "result"}, {"text", "wrong mic"}, {"isFinal", true}});
  exitChild(ChildRole::Listen);
  EXPECT_EQ(children.starts(ChildRole::Paste), 0u);
  EXPECT_EQ(controller->phase(), Phase::Idle);
}

// listen that gives up ends with an error event and "end", exit 0: shown and
// logged, not taken for "nothing said".
TEST_F(ControllerTest, RecogniserThatGivesUpIsShown) {
  make(DictateConfig{});
  doubleTap();
  emit(ChildRole::Listen, {{"type", "start"}});
  doubleTap();
  emit(ChildRole::Listen, {{"type", "error"}, {"code", "recognition_failed"}, {"message", "no final in 60 s"}});
  emit(ChildRole::Listen, {{"type", "end"}});
  // Exit status 0 alone looks like a session in which nothing was said. The earlier error event
  // has to decide, so that the user learns the reason.
  exitChild(ChildRole::Listen);
  EXPECT_EQ(lastState(), "error");
  EXPECT_EQ(lastOverlay()["title"], "Speech recognition failed");
  EXPECT_TRUE(logged("error: listen: recognition_failed: no final in 60 s"));
  EXPECT_FALSE(logged("nothing recognised"));
}

TEST_F(ControllerTest, FirstStartHintIsShownOnceWhenDictationCanStart) {
  fakeDesktop.first = true;
  make(modelConfig());
  EXPECT_EQ(lastState(), "loading");  // not while the model loads
  // The hint is held back until "ready", since a double tap made during loading would be ignored
  // and the advice would seem wrong.
  emit(ChildRole::Serve, {{"type", "ready"}});
  EXPECT_EQ(lastState(), "notice");
  EXPECT_EQ(lastOverlay()["title"], "Tap Shift twice to dictate");
  advance(DictationController::kHintShown);
  EXPECT_EQ(lastState(), "hidden");

  // The next start (the desktop remembers) shows no hint.
  children.started.clear();
  // firstStart has answered true once and now answers false. Clearing the children first makes
  // sure that the commands looked at are those of this second controller.
  make(DictateConfig{});
  for (const Json& cmd : children.commands(ChildRole::Overlay)) EXPECT_NE(cmd["state"], "notice");
}

// Without a configured microphone, the desktop's default source (a Bluetooth
// headset, a noise-suppressing source the user chose) is looked up before
// the recogniser starts and passed to it by its uid; the panel names it.
TEST_F(ControllerTest, DefaultSourceIsPassedToTheRecogniser) {
  // The default stands second in the list, so the choice has to follow "isDefault" and not the
  // position.
  const std::string list =
      R"([{"uid":"alsa_input.pci-0000_00_1f.3.analog-stereo","name":"Built-in Audio","transport":"pci","isDefault":false,"isPhysical":true},)"
      R"({"uid":"bluez_input.AA_BB","name":"WH-1000 Headset","transport":"bluetooth","isDefault":true,"isPhysical":true}])";
  for (const bool model : {false, true}) {
    SCOPED_TRACE(model ? "serve" : "listen");
    children.started.clear();
    // The list is held back to look at the time between the tap and the answer. For serve this
    // means that no start command may have been sent, for listen that no child may be running.
    answerDevices = false;
    make(model ? modelConfig() : DictateConfig{});
    if (model) emit(ChildRole::Serve, {{"type", "ready"}});
    EXPECT_EQ(children.starts(ChildRole::Devices), 0u);  // none at the start without a configured one
    doubleTap();
    ASSERT_EQ(children.starts(ChildRole::Devices), 1u);
    EXPECT_EQ(children.current(ChildRole::Devices).args, std::vector<std::string>{"devices"});
    // Nothing records before the answer.
    EXPECT_EQ(children.starts(ChildRole::Listen), 0u);
    if (model) {
      EXPECT_TRUE(children.current(ChildRole::Serve).input.empty());
    }
    EXPECT_EQ(lastOverlay()["title"], "Starting the microphone");
    controller->onLine(ChildRole::Devices, list, now);
    exitChild(ChildRole::Devices);
    if (model) {
      EXPECT_EQ(children.commands(ChildRole::Serve),
                (std::vector<Json>{{{"type", "start"}, {"locale", "en-US"}, {"device", "bluez_input.AA_BB"}}}));
    } else {
      EXPECT_EQ(children.current(ChildRole::Listen).args,
                (std::vector<std::string>{"listen", "--device", "bluez_input.AA_BB"}));
    }
    const ChildRole recogniser = model ? ChildRole::Serve : ChildRole::Listen;
    emit(recogniser, {{"type", "start"}});
    EXPECT_EQ(lastState(), "listening");
    // The name of the microphone stands where the recognised text will be, and gives way to the
    // first partial result.
    EXPECT_EQ(lastOverlay()["text"], "Microphone: WH-1000 Headset");
    emit(recogniser, {{"type", "result"}, {"text", "hello"}, {"isFinal", false}});
    EXPECT_EQ(lastOverlay()["text"], "hello");
    EXPECT_TRUE(logged("microphone: WH-1000 Headset (bluez_input.AA_BB, the default)"));
  }
}

// When the list fails, names no default or does not come, the recogniser
// starts without a device (it chooses by its own rule).
TEST_F(ControllerTest, WithoutADefaultSourceTheRecogniserChooses) {
  struct Case {
    const char* name;
    std::function<void()> answer;
  };
  // The answers differ in what the controller gets to see: a list without a usable default, an
  // exit without any list, or nothing until the time is up. Where only a line is sent, the
  // recogniser must start on the line alone, before the look-up has exited.
  const Case cases[] = {
      {"no default listed",
       [&] {
         controller->onLine(ChildRole::Devices, R"([{"uid":"a","name":"A","isDefault":false}])", now);
         exitChild(ChildRole::Devices);
       }},
      {"default without a uid",
       [&] { controller->onLine(ChildRole::Devices, R"([{"uid":"","name":"A","isDefault":true}])", now); }},
      {"isDefault not a boolean",
       [&] { controller->onLine(ChildRole::Devices, R"([{"uid":"a","name":"A","isDefault":"yes"}])", now); }},
      {"devices failed", [&] { exitChild(ChildRole::Devices, 1); }},
      {"no answer in time",
       [&] {
         advance(DictationController::kDevicesLimit);
         // The look-up is killed at its limit and the recogniser starts without waiting for its
         // exit, so a hanging look-up delays the dictation by kDevicesLimit at most.
         EXPECT_TRUE(children.current(ChildRole::Devices).killed);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    children.started.clear();
    log.clear();
    answerDevices = false;
    make(DictateConfig{});
    doubleTap();
    EXPECT_EQ(children.starts(ChildRole::Listen), 0u);
    c.answer();
    ASSERT_EQ(children.starts(ChildRole::Listen), 1u);
    EXPECT_EQ(children.current(ChildRole::Listen).args, std::vector<std::string>{"listen"});
    EXPECT_TRUE(logged("the recogniser chooses one"));
    emit(ChildRole::Listen, {{"type", "start"}});
    // As no microphone is known by name, the panel leaves the text empty instead of guessing one.
    EXPECT_EQ(lastOverlay()["text"], "");
  }
}

// Stopped while the default source is looked up: nothing was recorded, the
// look-up ends, and a late answer starts nothing.
TEST_F(ControllerTest, StopWhileTheMicrophoneIsLookedUpEndsTheDictation) {
  answerDevices = false;
  make(DictateConfig{});
  doubleTap();
  // The phase goes straight to Idle without Finishing, since no recogniser has been started that
  // could deliver a final text.
  doubleTap();
  EXPECT_EQ(controller->phase(), Phase::Idle);
  EXPECT_TRUE(children.current(ChildRole::Devices).killed);
  EXPECT_EQ(lastState(), "hidden");
  // The next dictation does not wait for the killed look-up: the recogniser
  // chooses; the late answer changes nothing.
  doubleTap();
  // The killed look-up has not exited yet, so it still occupies its role and no second one is
  // started. This is why the count stays at 1.
  EXPECT_EQ(children.starts(ChildRole::Devices), 1u);
  ASSERT_EQ(children.starts(ChildRole::Listen), 1u);
  EXPECT_EQ(children.current(ChildRole::Listen).args, std::vector<std::string>{"listen"});
  // This answer belongs to the dictation that was given up. Although it names a default, it must
  // not start a second listen or change the one that runs.
  controller->onLine(ChildRole::Devices, R"([{"uid":"a","name":"A","isDefault":true}])", now);
  exitChild(ChildRole::Devices, 0, 9);
  EXPECT_EQ(children.starts(ChildRole::Listen), 1u);
  EXPECT_EQ(controller->phase(), Phase::Listening);
}

// A configured microphone that is not connected is told when the host
// starts (panel and notification), not only at the first dictation.
TEST_F(ControllerTest, MissingConfiguredMicrophoneIsToldAtTheStart) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "missing");
    children.started.clear();
    fakeDesktop.notifications.clear();
    DictateConfig c;
    c.device = "usb-mic-7";
    make(c);
    ASSERT_EQ(children.starts(ChildRole::Devices), 1u);
    // Answered with no dictation going on. The same answer during a dictation would abort it, as
    // UnknownDeviceIsAnErrorNamingTheDevices shows.
    controller->onLine(ChildRole::Devices,
                       connected ? R"([{"uid":"usb-mic-7","name":"USB Mic","isDefault":false}])"
                                 : R"([{"uid":"alsa.builtin","name":"Built-in Audio","isDefault":true}])",
                       now);
    exitChild(ChildRole::Devices);
    if (connected) {
      EXPECT_TRUE(fakeDesktop.notifications.empty());
      // The raw input is checked because lastOverlay needs at least one command, and a connected
      // microphone should cause none.
      EXPECT_TRUE(children.current(ChildRole::Overlay).input.empty());
      continue;
    }
    ASSERT_EQ(fakeDesktop.notifications.size(), 1u);
    EXPECT_EQ(fakeDesktop.notifications[0].rfind("Configured microphone not connected: There is no microphone \"usb-mic-7\"", 0), 0u)
        << fakeDesktop.notifications[0];
    EXPECT_NE(fakeDesktop.notifications[0].find("Built-in Audio (alsa.builtin)"), std::string::npos);
    EXPECT_EQ(lastState(), "error");
    EXPECT_EQ(lastOverlay()["title"], "Configured microphone not connected");
    advance(DictationController::kErrorShown);
    EXPECT_EQ(lastState(), "hidden");
    // A dictation still runs (with the configured uid; the recogniser
    // falls back) and checks again.
    doubleTap();
    EXPECT_EQ(children.current(ChildRole::Listen).args,
              (std::vector<std::string>{"listen", "--device", "usb-mic-7"}));
    // The first look-up has exited, so the dictation can begin a second one; the microphone may
    // have been plugged in since the start.
    EXPECT_EQ(children.starts(ChildRole::Devices), 2u);
  }
}

// The space between dictations goes by the window: A, B, then A again is
// spaced in A; a text put on the clipboard in between changes nothing; the
// windows remembered are bounded.
TEST_F(ControllerTest, SpacingIsKeptPerWindow) {
  make(modelConfig());
  emit(ChildRole::Serve, {{"type", "ready"}});
  // Dictates `text` into `window`; `typed`: paste ran (else the focus moved
  // between the stop and the final text, so the text is copied).
  auto dictate = [&](const std::string& window, const std::string& text, bool typed = true) {
    // Returns what paste was given for `text`, with the space if one was added, or "(copied)" when
    // paste was not started. Both returns must be std::string, as the lambda's return type is
    // deduced from them.
    fakeDesktop.focus = window;
    doubleTap();
    emit(ChildRole::Serve, {{"type", "start"}});
    doubleTap();
    // Moving the focus after the stop makes the two windows differ, which sends the text to the
    // clipboard.
    if (!typed) fakeDesktop.focus = "elsewhere";
    const size_t pastes = children.starts(ChildRole::Paste);
    emit(ChildRole::Serve, {{"type", "result"}, {"text", text}, {"isFinal", true}});
    emit(ChildRole::Serve, {{"type", "end"}});
    if (!typed) {
      EXPECT_EQ(children.starts(ChildRole::Paste), pastes);
      return std::string("(copied)");
    }
    // Copied before the exit is reported, together with a leading space if the controller has put
    // one there.
    const std::string input = children.current(ChildRole::Paste).input;
    emit(ChildRole::Paste, {{"type", "ok"}, {"length", 1}});
    exitChild(ChildRole::Paste);
    return input;
  };
  EXPECT_EQ(dictate("A", "one"), "one");
  EXPECT_EQ(dictate("B", "two"), "two");
  EXPECT_EQ(dictate("A", "three"), " three");
  EXPECT_EQ(dictate("B", "four"), " four");
  // "five" never reached the window, so A still ends with "three", and "six" needs the space.
  EXPECT_EQ(dictate("A", "five", false), "(copied)");
  EXPECT_EQ(dictate("A", "six"), " six");
  EXPECT_EQ(fakeDesktop.clipboard, std::vector<std::string>{"five"});

  // 16 other windows later, A is forgotten; the most recent ones are not.
  const size_t bound = DictationController::kTypedWindows;
  // Filling every place with new windows pushes out A and B. "seven" then goes to A without a
  // space and takes the place of the oldest, W0. W2 and the last window are still known and get
  // their space, and "z" for W0 goes without one.
  for (size_t i = 0; i < bound; ++i) EXPECT_EQ(dictate("W" + std::to_string(i), "w"), "w");
  EXPECT_EQ(dictate("A", "seven"), "seven");
  EXPECT_EQ(dictate("W" + std::to_string(bound - 1), "x"), " x");
  EXPECT_EQ(dictate("W2", "y"), " y");
  EXPECT_EQ(dictate("W0", "z"), "z");  // pushed out by A
}

TEST(TerminalApplications, KnownTerminalsByTheirClass) {
  // Capital letters make no difference ("XTerm" and "xterm"), and names in reversed domain form
  // count too. "stterm-like" and "xterminal" guard against a match by mere beginning, which
  // "st-256color" might tempt one to use.
  const std::pair<const char*, bool> cases[] = {
      {"XTerm", true},          {"xterm", true},        {"URxvt", true},
      {"kitty", true},          {"Alacritty", true},    {"foot", true},
      {"Gnome-terminal", true}, {"gnome-terminal-server", true}, {"org.gnome.Terminal", true},
      {"konsole", true},        {"org.kde.konsole", true},       {"Xfce4-terminal", true},
      {"Terminator", true},     {"Tilix", true},        {"org.wezfurlong.wezterm", true},
      {"st-256color", true},    {"st", true},           {"Lxterminal", true},
      {"Mate-terminal", true},  {"qterminal", true},    {"terminology", true},
      {"Sakura", true},         {"Guake", true},        {"yakuake", true},
      {"com.mitchellh.ghostty", true},
      {"Firefox", false},       {"Gedit", false},       {"org.gnome.TextEditor", false},
      {"Code", false},          {"", false},            {"stterm-like", false},
      {"xterminal", false},     {"libreoffice-writer", false}, {"Navigator", false},
  };
  for (const auto& [name, terminal] : cases) EXPECT_EQ(isTerminalApplication(name), terminal) << name;
}

// The clipboard notices name the paste keys of the window the text was for.
TEST_F(ControllerTest, PasteHintFitsTheTargetWindow) {
  fakeDesktop.classes = {{"term", "XTerm"}, {"editor", "Gedit"}};
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "editor");
    children.started.clear();
    fakeDesktop.notifications.clear();
    make(modelConfig());
    emit(ChildRole::Serve, {{"type", "ready"}});
    fakeDesktop.focus = terminal ? "term" : "editor";
    doubleTap();
    emit(ChildRole::Serve, {{"type", "start"}});
    doubleTap();
    // The focus moves to a window without a class before the final text arrives. The hint must
    // still follow the window at the stop, because that is where the user will want to paste.
    fakeDesktop.focus = "other";
    emit(ChildRole::Serve, {{"type", "result"}, {"text", "ls"}, {"isFinal", true}});
    emit(ChildRole::Serve, {{"type", "end"}});
    ASSERT_EQ(fakeDesktop.notifications.size(), 1u);
    // The full stop is part of what is searched for, so the sentence has to end with the keys, and
    // neither variant can pass for the other.
    const std::string keys = terminal ? "Ctrl+Shift+V." : "Ctrl+V.";
    EXPECT_NE(fakeDesktop.notifications[0].find("Paste it with " + keys), std::string::npos)
        << fakeDesktop.notifications[0];
    EXPECT_NE(lastOverlay()["text"].get<std::string>().find(keys), std::string::npos);
  }
}

// Programs removed or replaced (an uninstall, an update) end the host once,
// seen when a dictation starts or a child cannot be started.
TEST_F(ControllerTest, RemovedOrReplacedProgramsEndTheHost) {
  using Programs = ChildControl::Programs;
  // `atChildStart` chooses how the change comes to light, and `restart` is what restartWanted must
  // answer, so that the program's caller can start the new version.
  struct Case {
    Programs programs;
    bool atChildStart;  // else at a dictation start
    const char* notification;
    bool restart;
  };
  const Case cases[] = {
      {Programs::Removed, false, "brintle-dictate was removed or updated: It stops now.", false},
      {Programs::Replaced, false, "brintle-dictate was updated: It restarts now.", true},
      {Programs::Removed, true, "brintle-dictate was removed or updated: It stops now.", false},
      {Programs::Replaced, true, "brintle-dictate was updated: It restarts now.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.notification) + (c.atChildStart ? " (child start)" : " (dictation)"));
    children.started.clear();
    // Put back before make, since begin starts children itself and would otherwise meet the
    // previous case's failure.
    children.failing.clear();
    children.programs = Programs::Unchanged;
    fakeDesktop.notifications.clear();
    log.clear();
    make(DictateConfig{});
    // Unchanged programs: dictation as usual.
    doubleTap();
    ASSERT_EQ(children.starts(ChildRole::Listen), 1u);
    exitChild(ChildRole::Listen);
    const int checks = children.programChecks;
    // Shows that the first dictation did ask about the programs, and that the answer Unchanged let
    // it go on.
    EXPECT_GT(checks, 0);
    children.programs = c.programs;
    if (c.atChildStart) {
      // Three steps lead to the check: the hotkey exits, its restart falls due within the 10 s,
      // and that start fails. Only then does the controller ask whether the programs are still in
      // place.
      children.failing.insert(ChildRole::Hotkey);
      exitChild(ChildRole::Hotkey, 1);
      advance(10s);  // the restart
    } else {
      doubleTap();
    }
    // Both counts are still those of the first dictation, so the tap that discovered the change
    // started neither a look-up nor a recogniser.
    EXPECT_EQ(children.starts(ChildRole::Listen), 1u);
    EXPECT_EQ(children.starts(ChildRole::Devices), 1u);
    EXPECT_EQ(controller->phase(), Phase::ShuttingDown);
    EXPECT_EQ(fakeDesktop.notifications, std::vector<std::string>{c.notification});
    EXPECT_TRUE(children.current(ChildRole::Overlay).inputClosed);
    EXPECT_EQ(controller->restartWanted(), c.restart);
    // The failed start has a known cause that has already been told; an error about the hotkey
    // would only confuse.
    EXPECT_FALSE(logged("start_failed"));  // no "cannot start" error on top
    // Said once.
    doubleTap();
    advance(DictationController::kShutdownLimit);
    EXPECT_EQ(fakeDesktop.notifications.size(), 1u);
    exitChild(ChildRole::Overlay);
    // When a failed start revealed the change, the hotkey is already gone and must not be reported
    // as ended twice. In the other cases it still runs, and its exit is needed to finish.
    if (controller->running(ChildRole::Hotkey)) exitChild(ChildRole::Hotkey);
    EXPECT_TRUE(controller->finished());
  }
}

}  // namespace
}  // namespace brintle::dictate
