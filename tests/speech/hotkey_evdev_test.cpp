// The hotkey's keyboard reader for Wayland sessions, fed with recorded
// `struct input_event` streams through pipes, as a keyboard device delivers
// them (scan code, key, report), alone and through the double-tap detector.
// The device folder: the one-line diagnostic when no keyboard can be opened.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "speech/shift_double_tap_detector.h"
#include "platform/evdev/evdev_keyboard.h"
#include "support/fake_scheduler.h"

namespace brintle::platform::evdev {
namespace {

using Events = std::vector<input_event>;

// Value-initialising leaves the timestamp at zero. The streams carry no time of their own; the
// gesture test below takes its times from a fake scheduler.
input_event ev(uint16_t type, uint16_t code, int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}
// A key event as a keyboard reports it: the scan code, the key, the report.
Events key(uint16_t code, int32_t value) {
  return {ev(EV_MSC, MSC_SCAN, 0x70000 + code), ev(EV_KEY, code, value), ev(EV_SYN, SYN_REPORT, 0)};
}
// In EV_KEY events the value 1 is a press, 0 a release and 2 an autorepeat.
Events down(uint16_t code) { return key(code, 1); }
Events up(uint16_t code) { return key(code, 0); }
Events repeat(uint16_t code) { return {ev(EV_KEY, code, 2), ev(EV_SYN, SYN_REPORT, 0)}; }
// SYN_DROPPED tells the reader that the kernel discarded events, and what follows up to the next
// SYN_REPORT has to be ignored. No report is included here, so each case chooses where the loss
// ends: in dropped() + up(KEY_LEFTSHIFT) it ends at the report inside up(), and the release itself
// is not seen.
Events dropped() { return {ev(EV_SYN, SYN_DROPPED, 0)}; }
Events report() { return {ev(EV_SYN, SYN_REPORT, 0)}; }
Events operator+(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Owns the write end only. The read end goes to the reader through addDevice, and closing it here
// too could hit a descriptor number already closed or reused. Tests declare the pipe before the
// reader, so the reader is destroyed first.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() { closeWrite(); }
  // Sends the stream in one write and treats a short write as a failure. The ASSERT returns from
  // this helper alone, so the calling test carries on after a failure here.
  void write(const Events& events) const {
    const auto* p = reinterpret_cast<const char*>(events.data());
    ASSERT_EQ(::write(w, p, events.size() * sizeof(input_event)), ssize_t(events.size() * sizeof(input_event)));
  }
  // Gives the reader an end of stream. Resetting w to -1 keeps the destructor from closing the
  // same number a second time.
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// What the reader told the monitor's user, in order.
struct Recorder {
  std::vector<std::string> log;
  // The lambdas capture this, so the Recorder must outlive the handlers it gives out. Flag changes
  // and key presses go into one log, which lets a test check their order relative to each other.
  // The key code is dropped, and the third handler stays empty.
  KeyboardMonitor::Handlers handlers() {
    return {[this](uint64_t flags, uint16_t) {
              // The longest text is "flags 0x" with 16 hex digits, 24 characters and the
              // terminator, so 32 bytes are enough.
              char s[32];
              std::snprintf(s, sizeof s, "flags %#llx", static_cast<unsigned long long>(flags));
              log.push_back(flags ? s : "flags 0");
            },
            [this] { log.push_back("key"); },
            {}};
  }
};

struct StreamCase {
  const char* name;
  Events stream;
  // An empty set is a successful read with nothing held, while nullopt means the keys could not be
  // read. A bare {} in the table also gives nullopt, but those streams contain no loss.
  std::optional<std::set<unsigned>> heldAfterLoss;  // what the device says after lost events
  std::vector<std::string> expected;
};

// In the first lost-events case, Shift down logs 0x20000 and the loss logs "key", which spoils a
// gesture in progress. The Shift release is skipped, the empty held set read afterwards gives
// "flags 0", and A logs the last "key". If the device says Shift is still held, no flags line
// follows the loss until the real release.
TEST(EvdevKeyReader, RecordedStreams) {
  // The flags are a bit mask, logged only when it changes, so a second Shift key adds no line. In
  // the Control, Alt, Super and AltGr case, 0x40000 gains 0x80000 to give 0xc0000, then 0x100000
  // for 0x1c0000, then 0x800000 for 0x9c0000; the releases take the bits off in reverse order.
  const std::vector<StreamCase> cases = {
      {"left Shift tap", down(KEY_LEFTSHIFT) + up(KEY_LEFTSHIFT), {}, {"flags 0x20000", "flags 0"}},
      {"right Shift tap", down(KEY_RIGHTSHIFT) + up(KEY_RIGHTSHIFT), {}, {"flags 0x20000", "flags 0"}},
      {"both Shift keys: released when neither is held",
       down(KEY_LEFTSHIFT) + down(KEY_RIGHTSHIFT) + up(KEY_LEFTSHIFT) + up(KEY_RIGHTSHIFT),
       {},
       {"flags 0x20000", "flags 0"}},
      {"autorepeat of a held Shift changes nothing",
       down(KEY_LEFTSHIFT) + repeat(KEY_LEFTSHIFT) + repeat(KEY_LEFTSHIFT) + up(KEY_LEFTSHIFT),
       {},
       {"flags 0x20000", "flags 0"}},
      {"other keys: presses and their autorepeat are key presses, releases are nothing",
       down(KEY_A) + repeat(KEY_A) + up(KEY_A) + down(KEY_ENTER) + up(KEY_ENTER),
       {},
       {"key", "key", "key"}},
      {"Shift with a letter",
       down(KEY_LEFTSHIFT) + down(KEY_H) + up(KEY_H) + up(KEY_LEFTSHIFT),
       {},
       {"flags 0x20000", "key", "flags 0"}},
      {"Control, Alt, Super and AltGr are the other modifiers",
       down(KEY_LEFTCTRL) + down(KEY_LEFTALT) + down(KEY_LEFTMETA) + down(KEY_RIGHTALT) + up(KEY_RIGHTALT) +
           up(KEY_LEFTMETA) + up(KEY_LEFTALT) + up(KEY_LEFTCTRL),
       {},
       {"flags 0x40000", "flags 0xc0000", "flags 0x1c0000", "flags 0x9c0000", "flags 0x1c0000", "flags 0xc0000",
        "flags 0x40000", "flags 0"}},
      {"lock keys, mouse buttons, LEDs and relative motion are ignored",
       down(KEY_CAPSLOCK) + up(KEY_CAPSLOCK) + down(KEY_NUMLOCK) + up(KEY_NUMLOCK) + down(BTN_LEFT) + up(BTN_LEFT) +
           Events{ev(EV_LED, LED_CAPSL, 1), ev(EV_REL, REL_X, 5), ev(EV_SYN, SYN_REPORT, 0)},
       {},
       {}},
      {"lost events: the gesture is given up, the held keys are read again",
       down(KEY_LEFTSHIFT) + dropped() + up(KEY_LEFTSHIFT) + down(KEY_A),
       std::set<unsigned>{},
       {"flags 0x20000", "key", "flags 0", "key"}},
      {"lost events while Shift stays held",
       down(KEY_LEFTSHIFT) + dropped() + Events{ev(EV_KEY, KEY_A, 1)} + report() + up(KEY_LEFTSHIFT),
       std::set<unsigned>{KEY_LEFTSHIFT},
       {"flags 0x20000", "key", "flags 0"}},
      {"lost events and the keys cannot be read: all count as released",
       down(KEY_RIGHTCTRL) + dropped() + report(),
       std::nullopt,
       {"flags 0x40000", "key", "flags 0"}},
      {"lost events end only at the next report", dropped() + Events{ev(EV_KEY, KEY_LEFTSHIFT, 1)} + report() +
                                                      down(KEY_LEFTSHIFT),
       std::set<unsigned>{},
       {"key", "flags 0x20000"}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    EvdevKeyReader reader;
    const auto held = c.heldAfterLoss;
    // The third argument lists the keys already held when the device is added. The fourth is the
    // query for the held keys after lost events; it carries its own copy of the answer.
    reader.addDevice(p.r, "event3", {}, [held] { return held; });
    Recorder rec;
    p.write(c.stream);
    // The write end is still open, so dispatch must return once the pipe is drained instead of
    // waiting for more input.
    reader.dispatch(rec.handlers());
    EXPECT_EQ(rec.log, c.expected);
    // Neither lost events nor a failed read of the held keys may remove the device.
    EXPECT_EQ(reader.deviceCount(), 1u);
  }
}

// On 64-bit Linux an input_event has 24 bytes, so the six events make 144 bytes, sent as 28 pieces
// of 5 and one of 4. The first event is complete only after the fifth piece, which also brings one
// byte of the second. The reader must therefore keep the unfinished bytes between dispatch calls.
TEST(EvdevKeyReader, EventsSplitAcrossReadsAreJoined) {
  Pipe p;
  EvdevKeyReader reader;
  reader.addDevice(p.r, "event0");
  Recorder rec;
  const Events stream = down(KEY_RIGHTSHIFT) + up(KEY_RIGHTSHIFT);
  const auto* bytes = reinterpret_cast<const char*>(stream.data());
  const size_t size = stream.size() * sizeof(input_event);
  for (size_t at = 0; at < size; at += 5) {
    ASSERT_EQ(::write(p.w, bytes + at, std::min<size_t>(5, size - at)), ssize_t(std::min<size_t>(5, size - at)));
    reader.dispatch(rec.handlers());
  }
  EXPECT_EQ(rec.log, (std::vector<std::string>{"flags 0x20000", "flags 0"}));
}

// Control held on event1 (0x40000) and Shift pressed on event2 (0x20000) give 0x60000. Releasing
// Control leaves 0x20000, and the right Shift then pressed on event1 changes nothing. Releasing
// Shift on event2 is silent too, because event1 still holds one; the mask reaches 0 only with the
// last release.
TEST(EvdevKeyReader, ModifiersOfAllKeyboardsCombine) {
  Pipe a, b;
  EvdevKeyReader reader;
  reader.addDevice(a.r, "event1", {KEY_LEFTCTRL});  // held when the reader started
  reader.addDevice(b.r, "event2");
  Recorder rec;
  b.write(down(KEY_LEFTSHIFT));
  reader.dispatch(rec.handlers());
  a.write(up(KEY_LEFTCTRL) + down(KEY_RIGHTSHIFT));
  reader.dispatch(rec.handlers());
  b.write(up(KEY_LEFTSHIFT));  // the other keyboard still holds Shift
  reader.dispatch(rec.handlers());
  a.write(up(KEY_RIGHTSHIFT));
  reader.dispatch(rec.handlers());
  EXPECT_EQ(rec.log, (std::vector<std::string>{"flags 0x60000", "flags 0x20000", "flags 0"}));
}

// A keyboard that goes away: its pipe ends (EOF), or reading it fails as an
// unplugged device's read does (ENODEV; here a read error of another kind).
TEST(EvdevKeyReader, AKeyboardThatVanishesReleasesItsKeysAndIsClosed) {
  // In both variants the loss of a device that holds Shift logs "key" before "flags 0", so the
  // vanished Shift cannot pass for a finished tap.
  for (const bool byError : {false, true}) {
    SCOPED_TRACE(byError ? "read error" : "end of stream");
    Pipe gone, stays;
    EvdevKeyReader reader;
    reader.addDevice(gone.r, "event4");
    reader.addDevice(stays.r, "event5");
    Recorder rec;
    gone.write(down(KEY_LEFTSHIFT));
    reader.dispatch(rec.handlers());
    if (byError) {
      // Removing the device logs "key" and "flags 0" by itself, and it frees the name "event4" for
      // the descriptor added next.
      reader.removeDevice("event4", rec.handlers());  // closes the pipe's read end
      const int dirFd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // read() fails with EISDIR
      // Shift counts as held from the start, so the failing read has a key to release. Adding the
      // device logs nothing, which is why "--" directly follows the first "flags 0" in the
      // expected list.
      reader.addDevice(dirFd, "event4", {KEY_LEFTSHIFT});
      rec.log.push_back("--");
    } else {
      gone.closeWrite();
    }
    reader.dispatch(rec.handlers());
    EXPECT_FALSE(reader.hasDevice("event4"));
    EXPECT_TRUE(reader.hasDevice("event5"));
    const std::vector<std::string> expected =
        byError ? std::vector<std::string>{"flags 0x20000", "key", "flags 0", "--", "key", "flags 0"}
                : std::vector<std::string>{"flags 0x20000", "key", "flags 0"};
    EXPECT_EQ(rec.log, expected);
    // The remaining keyboard goes on.
    stays.write(down(KEY_RIGHTSHIFT));
    // A flags line appears only on a change, so this one also shows that the lost keyboard's Shift
    // no longer counts.
    reader.dispatch(rec.handlers());
    EXPECT_EQ(rec.log.back(), "flags 0x20000");
  }
}

// The reader feeding the double-tap detector, as the hotkey command joins
// them: the lines of a gesture typed on a keyboard device.
struct GestureStep {
  // Measured from the fake clock's zero, not from the previous step.
  double atMs;
  Events events;
};
struct GestureCase {
  const char* name;
  std::vector<GestureStep> steps;
  std::vector<std::string> expected;  // "kind@ms"
  bool sessionTakesKeys = true;        // false: locked, or another session in front
};

// A double tap is reported at the second release, but a single tap has to wait until no second one
// can follow: released at 300, it is reported at 580, 280 ms later. A letter, Control or lost
// events in between cancel the gesture, so those cases expect nothing at all, not even a single
// tap.
TEST(EvdevKeyReader, GesturesThroughTheDetector) {
  const std::vector<GestureCase> cases = {
      {"double tap", {{0, down(KEY_LEFTSHIFT)}, {80, up(KEY_LEFTSHIFT)}, {200, down(KEY_LEFTSHIFT)},
                      {280, up(KEY_LEFTSHIFT)}}, {"double_tap@280"}},
      {"single tap with autorepeat while held",
       {{0, down(KEY_RIGHTSHIFT)}, {250, repeat(KEY_RIGHTSHIFT)}, {283, repeat(KEY_RIGHTSHIFT)}, {300, up(KEY_RIGHTSHIFT)}},
       {"single_tap@580"}},
      {"left then right Shift", {{0, down(KEY_LEFTSHIFT)}, {60, up(KEY_LEFTSHIFT)}, {150, down(KEY_RIGHTSHIFT)},
                                 {210, up(KEY_RIGHTSHIFT)}}, {"double_tap@210"}},
      {"Shift with a letter", {{0, down(KEY_LEFTSHIFT)}, {40, down(KEY_T) + up(KEY_T)}, {90, up(KEY_LEFTSHIFT)}}, {}},
      {"a tap followed by typing", {{0, down(KEY_LEFTSHIFT)}, {60, up(KEY_LEFTSHIFT)}, {150, down(KEY_I)},
                                    {190, up(KEY_I)}}, {}},
      {"a tap with Control held", {{0, down(KEY_LEFTCTRL)}, {20, down(KEY_LEFTSHIFT)}, {70, up(KEY_LEFTSHIFT)},
                                   {100, up(KEY_LEFTCTRL)}}, {}},
      {"lost events inside a double tap",
       {{0, down(KEY_LEFTSHIFT)}, {60, up(KEY_LEFTSHIFT)}, {150, down(KEY_LEFTSHIFT)},
        {200, dropped() + up(KEY_LEFTSHIFT)}},
       {}},
      {"caps lock and mouse clicks between the taps do not spoil them",
       {{0, down(KEY_LEFTSHIFT)}, {60, up(KEY_LEFTSHIFT)}, {100, down(BTN_LEFT) + up(BTN_LEFT)},
        {120, down(KEY_CAPSLOCK) + up(KEY_CAPSLOCK)}, {150, down(KEY_LEFTSHIFT)}, {200, up(KEY_LEFTSHIFT)}},
       {"double_tap@200"}},
      {"a double tap while the session is locked or in the background",
       {{0, down(KEY_LEFTSHIFT)}, {80, up(KEY_LEFTSHIFT)}, {200, down(KEY_LEFTSHIFT)}, {280, up(KEY_LEFTSHIFT)}},
       {},
       false},
  };
  for (const GestureCase& c : cases) {
    SCOPED_TRACE(c.name);
    brintle::testing::FakeScheduler sched;
    // The deleter does nothing because sched lives on the stack. The detector and handlers are
    // declared later and so are destroyed before it.
    auto scheduler = std::shared_ptr<brintle::testing::FakeScheduler>(&sched, [](auto*) {});
    std::vector<std::string> out;
    auto detector = speech::ShiftDoubleTapDetector::create(
        [&](const std::string& kind) {
          char at[32];
          std::snprintf(at, sizeof at, "@%g", sched.nowMs());
          out.push_back(kind + at);
        },
        scheduler, sched.clock());
    const KeyboardMonitor::Handlers handlers{
        [detector](uint64_t flags, uint16_t code) { detector->handleFlagsChanged(flags, code); },
        [detector] { detector->handleKeyDown(); },
        {}};
    Pipe p;
    EvdevKeyReader reader;
    reader.addDevice(p.r, "event0", {}, [] { return std::set<unsigned>{}; });
    reader.setSessionGate([&c] { return c.sessionTakesKeys; });
    for (const GestureStep& s : c.steps) {
      // The steady clock counts in whole ticks, so the fractional milliseconds must be rounded to
      // nanoseconds before they can be added to its time point.
      sched.advanceTo(std::chrono::steady_clock::time_point{} +
                          std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(s.atMs)),
                      /*inclusive=*/false);
      p.write(s.events);
      reader.dispatch(handlers);
    }
    // Lets a pending single-tap wait run out, so that cases expecting no output would also catch a
    // late report.
    sched.advanceMs(5000);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(EvdevKeyboard, KeyboardsAreTheDevicesWithShiftAndLetters) {
  const std::set<unsigned> letters = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                      KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                      KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  // The returned predicate owns a copy of the set, so it stays valid when called with a temporary
  // list.
  auto with = [](std::set<unsigned> s) { return [s](unsigned c) { return s.count(c) != 0; }; };
  std::set<unsigned> full = letters;
  full.insert(KEY_LEFTSHIFT);
  std::set<unsigned> rightOnly = letters;
  rightOnly.insert(KEY_RIGHTSHIFT);
  std::set<unsigned> noQ = full;
  noQ.erase(KEY_Q);
  EXPECT_TRUE(looksLikeKeyboard(with(full)));
  EXPECT_TRUE(looksLikeKeyboard(with(rightOnly)));
  EXPECT_FALSE(looksLikeKeyboard(with(letters)));                                        // no Shift
  EXPECT_FALSE(looksLikeKeyboard(with(noQ)));                                            // a keypad with Shift
  EXPECT_FALSE(looksLikeKeyboard(with({KEY_POWER, KEY_LEFTSHIFT, KEY_VOLUMEUP, BTN_LEFT})));  // buttons
}

// A folder of device nodes for one test.
struct DeviceFolder {
  std::filesystem::path dir;
  DeviceFolder() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/brintle-input-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    // mkdtemp creates the folder with mode 0700. The wider mode lets the child process that
    // becomes "nobody" enter and list it, so that the refusal comes from the device node and not
    // from the folder.
    chmod(tmpl, 0755);
  }
  ~DeviceFolder() { std::filesystem::remove_all(dir); }
};

void expectDiagnostic(const std::string& error, const std::string& kind) {
  EXPECT_NE(error.find(kind), std::string::npos) << error;
  EXPECT_NE(error.find("`input` group"), std::string::npos) << error;
  EXPECT_NE(error.find("`brintle-dictate toggle`"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

TEST(EvdevKeyboardMonitor, NoKeyboardInTheFolder) {
  DeviceFolder f;
  std::ofstream(f.dir / "event0") << "not a device";
  // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is set. Nothing writes to this
  // one, so a blocking open would hang the test.
  ASSERT_EQ(mkfifo((f.dir / "event1").c_str(), 0644), 0);  // opened without blocking, then refused
  std::ofstream(f.dir / "mouse0") << "not looked at";
  for (const std::filesystem::path& folder : {f.dir, f.dir / "missing"}) {
    SCOPED_TRACE(folder.string());
    std::string error;
    EXPECT_EQ(EvdevKeyboardMonitor::open(error, folder), nullptr);
    expectDiagnostic(error, "no keyboard in " + folder.string());
  }
}

// Device nodes the user may not read: the diagnostic says so. Run as an
// unprivileged user (root reads everything).
TEST(EvdevKeyboardMonitor, KeyboardsThatMayNotBeReadAreReportedAsDenied) {
  DeviceFolder f;
  std::ofstream(f.dir / "event7") << "";
  chmod((f.dir / "event7").c_str(), 0600);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Giving up root cannot be undone, so the attempt runs in a child and leaves the other tests'
  // privileges alone.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // Root could read the node whatever its mode, so it becomes "nobody", whom 0600 shuts out.
    // Groups must go before the user id, since after setuid the process may no longer change them.
    // An ordinary user owns the file and takes away its own access with mode 0 instead.
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (!nobody || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
        _exit(3);
    } else if (chmod((f.dir / "event7").c_str(), 0) != 0) {
      _exit(3);
    }
    std::string error;
    const bool opened = EvdevKeyboardMonitor::open(error, f.dir) != nullptr;
    (void)!::write(out[1], error.data(), error.size());
    // Status 0 means the open was refused, 2 that it succeeded and 3 that the setup failed. _exit
    // skips destructors, so the child does not delete the folder the parent still uses.
    _exit(opened ? 2 : 0);
  }
  ::close(out[1]);
  std::string error;
  char buf[512];
  // Reads until the child's end closes, which works only because the parent has closed its own
  // copy of the write end. Draining before waitpid means a child with a long message cannot block
  // on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) error.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expectDiagnostic(error, "permission denied");
}

// The paste's wait for released modifiers on Wayland: the held keys of
// every keyboard, asked again at each call.
TEST(EvdevKeyboardState, ShiftOrControlOnAnyKeyboardCountsAsHeld) {
  using Held = std::optional<std::set<unsigned>>;
  struct Case {
    const char* what;
    std::vector<Held> keyboards;
    bool held;
  };
  const Case cases[] = {
      {"nothing held", {std::set<unsigned>{}, std::set<unsigned>{}}, false},
      {"left Shift", {std::set<unsigned>{KEY_LEFTSHIFT}}, true},
      {"right Control on the second keyboard", {std::set<unsigned>{}, std::set<unsigned>{KEY_RIGHTCTRL}}, true},
      {"Alt, Super and the lock keys", {std::set<unsigned>{KEY_LEFTALT, KEY_LEFTMETA, KEY_CAPSLOCK}}, false},
      {"an unplugged keyboard beside one with Shift", {std::nullopt, std::set<unsigned>{KEY_RIGHTSHIFT}}, true},
      {"only an unplugged keyboard", {std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HeldModifierQuery> queries;
    for (const Held& h : c.keyboards) queries.push_back([h] { return h; });
    EvdevKeyboardState state(std::move(queries));
    EXPECT_EQ(state.shiftOrControlHeld(), c.held);
  }
  // Released between two calls: the second call sees it.
  int calls = 0;
  // Answers left Shift on the first call and nothing on later ones, so a state that remembered its
  // first answer would fail the second check.
  EvdevKeyboardState state({[&calls]() -> Held {
    return ++calls == 1 ? std::set<unsigned>{KEY_LEFTSHIFT} : std::set<unsigned>{};
  }});
  EXPECT_TRUE(state.shiftOrControlHeld());
  EXPECT_FALSE(state.shiftOrControlHeld());
}

// A folder without a keyboard and a missing folder both give a null pointer; unlike the monitor's
// open, this one has no error text to fill.
TEST(EvdevKeyboardState, NoStateWithoutAKeyboard) {
  DeviceFolder f;
  std::ofstream(f.dir / "event0") << "not a device";
  ASSERT_EQ(mkfifo((f.dir / "event1").c_str(), 0644), 0);
  EXPECT_EQ(EvdevKeyboardState::open(f.dir), nullptr);
  EXPECT_EQ(EvdevKeyboardState::open(f.dir / "missing"), nullptr);
}

}  // namespace
}  // namespace brintle::platform::evdev
