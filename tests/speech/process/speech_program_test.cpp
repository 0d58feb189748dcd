// `brintle-speech` run as the host runs it, against a private PulseAudio
// server (a pipe source fed at real-time pace with a LibriVox recording) and
// the real PocketSphinx with Debian's en-US model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/audio_file.h"
#include "support/program_child.h"
#include "pulse/pulse_server.h"
#include "support/librivox.h"

namespace brintle {
namespace {

using nlohmann::json;
using testing::PaceWriter;
using testing::ProgramChild;
using testing::PulseServer;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Names both the WAV file and the transcript that the final text is compared with, so the two stay
// a pair when the clip is changed.
const std::string kClip = "sense_and_sensibility_01_austen_64kb-0870";
// Seconds until the first result: the recogniser is tried and loaded while
// the audio plays (about 1 s idle; over 20 s was measured with every core
// busy), then catches up.
constexpr int kFirstResultLimit = 180;

// Empty when the variable is unset or names a path that does not exist; the tests then skip
// instead of failing. Code that dereferences the result must run after that check.
std::optional<std::string> program() {
  const char* bin = std::getenv("BRINTLE_HELPER_BIN");
  if (!bin || !fs::exists(bin)) return std::nullopt;
  return std::string(bin);
}

// One file stands for each package: the acoustic model's `mdef` and the clip itself. If either is
// absent, the tests that need real recognition skip.
bool haveModelAndRecordings() {
  return fs::exists("/usr/share/pocketsphinx/model/en-us/en-us/mdef") && fs::exists(testing::librivoxWav(kClip));
}

// The format given here has to match what PaceWriter is told, 16000 Hz and one channel of 16-bit
// samples. The source name and the two properties come back in the assertions: "mic" as the uid,
// "USB Mic" as the device name and "usb" as the transport.
std::vector<std::string> micServer(const std::string& dir) {
  return {"load-module module-pipe-source source_name=mic file=" + dir +
              "/mic.fifo format=s16le rate=16000 channels=1 "
              "source_properties=\"device.bus=usb device.description='USB Mic'\"",
          "set-default-source mic"};
}

// The recording as 16-bit samples, with `silence` seconds of silence after it.
std::vector<int16_t> recording(double silence) {
  const platform::AudioFileSamples a = platform::readAudioFileMono(testing::librivoxWav(kClip).string());
  // The vector starts as zeros, so whatever the loop leaves unwritten is the silent tail. The
  // length is counted at 16000 samples a second: `silence` of 1.0 adds 16000 zeros.
  std::vector<int16_t> s(a.samples.size() + static_cast<size_t>(silence * 16000), 0);
  // Clamping comes before scaling because a decoded sample may lie slightly outside the range:
  // 1.01 would become 33095, which does not fit in 16 bits and would turn into a loud negative
  // value.
  for (size_t i = 0; i < a.samples.size(); ++i)
    s[i] = static_cast<int16_t>(std::lrint(std::clamp(a.samples[i], -1.0f, 1.0f) * 32767.0f));
  return s;
}

// An entry that is not an object is kept as its JSON text, so stray output shows up in a failed
// comparison instead of being dropped. An object without a type gives an empty string.
std::vector<std::string> types(const std::vector<json>& events) {
  std::vector<std::string> t;
  for (const auto& e : events) t.push_back(e.is_object() ? e.value("type", "") : e.dump());
  return t;
}

// The object check has to come first, since `value` throws on any other kind of JSON.
int count(const std::vector<json>& events, const std::string& type) {
  int n = 0;
  for (const auto& e : events) n += e.is_object() && e.value("type", "") == type;
  return n;
}

// Dictation of the whole recording ended by `end` (writes "stop", or closes
// standard input); garbage lines on the way are ignored.
void dictate(const std::function<void(ProgramChild&)>& end) {
  // The skips and ASSERTs below return from this helper, not from the calling test, so a test
  // should do nothing after calling it. They also need the function to return void.
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech not built";
  if (!haveModelAndRecordings()) GTEST_SKIP() << "pocketsphinx-en-us / pocketsphinx-testdata not installed";
  // The child starts after this, so a model root left in the environment by the caller cannot
  // replace the default model.
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  PulseServer server(micServer);
  ProgramChild child(*bin, {"listen", "--locale", "en_US"});
  ASSERT_TRUE(child.waitForType("start", seconds(60))) << child.rawOut() << child.err();
  {
    // The second of silence after the speech gives the session a quiet tail before it is ended.
    // The block ends the writer before `end` is called.
    PaceWriter writer(server.path("mic.fifo"), recording(1.0), 16000, 1);
    // Near misses of the command: JSON, capitals, a trailing space, invalid UTF-8 and a line of
    // 100000 characters. A reader that trimmed, ignored case or split long lines carelessly could
    // take one of them for "stop".
    ASSERT_TRUE(child.write("hello\n\xff\xfe garbage\n{\"type\":\"stop\"}\nSTOP\nstop \n" + std::string(100000, 'x') +
                            "\n"));
    // The predicate ignores the events and looks at the writer alone. Playing about 9 s at
    // real-time pace fits well within the 30 s.
    ASSERT_TRUE(child.waitFor([&](const auto&) { return writer.finished(); }, seconds(30)));
  }
  // Checked before `end` runs, because afterwards an "end" line is expected and would prove
  // nothing about the garbage.
  EXPECT_EQ(count(child.events(), "end"), 0) << "garbage ended the session";
  // Ended right after the recording, as a user does: on a crowded machine the
  // recognizer is still behind then, and the final text must still come.
  end(child);
  // The long limit lets a recognizer that has fallen behind work through the remaining audio. Exit
  // status 0 is part of the contract for a normal stop.
  ASSERT_EQ(child.wait(seconds(90)), 0) << child.err();

  const auto events = child.events();
  const auto t = types(events);
  // An ASSERT, because the code below indexes the second entry from the end. Three is the shortest
  // valid session: start, result, end.
  ASSERT_GE(t.size(), 3u) << child.rawOut();
  EXPECT_EQ(t.front(), "start");
  EXPECT_EQ(t.back(), "end");
  EXPECT_EQ(t[t.size() - 2], "result");
  EXPECT_EQ(count(events, "error"), 0) << child.rawOut();
  EXPECT_EQ(count(events, "end"), 1);
  // About 8 s of audio metered at most every 0.09 s: loud words, silent tail.
  const int levels = count(events, "level");
  // The lower limit is under half of the roughly 90 lines possible, which leaves room for a busy
  // machine.
  EXPECT_GT(levels, 40);
  // The ceiling follows from the metering interval: 8.1 / 0.09 is about 90, and 2 more allow for
  // the edges, so about 92 lines at most.
  EXPECT_LE(levels, 8.1 / 0.09 + 2);
  double loudest = 0;
  // The maximum shows that real sound reached the meter; a capture delivering zeros could still
  // produce enough level lines to pass the count.
  for (const auto& e : events)
    if (e["type"] == "level") loudest = std::max(loudest, e["value"].get<double>());
  EXPECT_GT(loudest, 0.1);

  int partials = 0;
  // Indexing a const JSON object requires the key to exist, so this relies on each event having a
  // type and each result having `isFinal`.
  for (const auto& e : events)
    if (e["type"] == "result" && e["isFinal"] == false) ++partials;
  EXPECT_GE(partials, 3) << "partial results while speaking";
  // The order checks above place the final result directly before "end", which is why it is taken
  // by position and not searched for.
  const json& final = events[events.size() - 2];
  ASSERT_EQ(final["isFinal"], true);
  // Recognition is not exact, so the text is compared by shared words instead of by equality. The
  // printed figure helps to judge how close a run came to the limit of 0.6.
  const double overlap = testing::wordOverlap(final["text"].get<std::string>(), *testing::librivoxTranscript(kClip));
  std::printf("final: %s\nword overlap with the transcript: %.0f %%\n", final["text"].dump().c_str(), overlap * 100);
  EXPECT_GE(overlap, 0.6);
  // The underscore form was requested and the hyphen form is reported as chosen, so this also
  // covers the mapping from en_US to en-US.
  EXPECT_NE(child.err().find("[brintle-speech] recognizer locale=en-US requested=en_US available=true"),
            std::string::npos)
      << child.err();
  // No device was given on the command line, hence requested "auto"; the name and uid come from
  // the source set up in micServer.
  EXPECT_NE(child.err().find("[brintle-speech] capture device name=\"USB Mic\" uid=\"mic\" requested=\"auto\""),
            std::string::npos)
      << child.err();
}

TEST(SpeechListen, DictatesARecordingAndEndsWithTheFinalResultOnStop) {
  // The newline is what completes the command line. An ASSERT in this lambda leaves the lambda
  // alone; `dictate` then carries on to its own wait.
  dictate([](ProgramChild& c) { ASSERT_TRUE(c.write("stop\n")); });
}

TEST(SpeechListen, ClosingStandardInputBehavesLikeStop) {
  // Nothing is written here: end of input alone has to produce the same final result and the same
  // exit status as "stop".
  dictate([](ProgramChild& c) { c.closeInput(); });
}

TEST(SpeechListen, AbortEndsAtOnceWithoutAFinalResultOrError) {
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech not built";
  if (!haveModelAndRecordings()) GTEST_SKIP() << "pocketsphinx-en-us / pocketsphinx-testdata not installed";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  PulseServer server(micServer);
  ProgramChild child(*bin, {"listen", "--locale"});  // option without a value: the current locale
  ASSERT_TRUE(child.waitForType("start", seconds(60))) << child.rawOut() << child.err();
  // No silent tail is added, because the session is aborted as soon as a first result shows up.
  PaceWriter writer(server.path("mic.fifo"), recording(0), 16000, 1);
  // Waiting for a result makes sure the recognizer has text in hand, so that the abort really has
  // something to discard.
  ASSERT_TRUE(child.waitForType("result", seconds(kFirstResultLimit))) << child.rawOut();
  ASSERT_TRUE(child.write("abort\n"));
  // Five seconds, against 90 s after "stop": an abort must not wait for the recognizer to catch up
  // with the audio.
  ASSERT_EQ(child.wait(seconds(5)), 0) << child.err();
  const auto events = child.events();
  EXPECT_EQ(types(events).back(), "end");
  EXPECT_EQ(count(events, "end"), 1);
  EXPECT_EQ(count(events, "error"), 0) << child.rawOut();
  // Partial results from before the abort are allowed; a final one is not.
  for (const auto& e : events) EXPECT_FALSE(e["type"] == "result" && e["isFinal"] == true) << e.dump();
}

TEST(SpeechListen, SigtermAborts) {
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech not built";
  if (!haveModelAndRecordings()) GTEST_SKIP() << "pocketsphinx-en-us / pocketsphinx-testdata not installed";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  PulseServer server(micServer);
  ProgramChild child(*bin, {"listen"});
  ASSERT_TRUE(child.waitForType("start", seconds(60))) << child.rawOut() << child.err();
  child.signal(SIGTERM);
  ASSERT_EQ(child.wait(seconds(5)), 0) << child.err();
  // Nothing is written to the pipe in this test, so the whole list can be compared: no level or
  // result lines are expected between the two.
  EXPECT_EQ(types(child.events()), (std::vector<std::string>{"start", "end"})) << child.rawOut();
}

// A host that has stopped reading: standard output is a full pipe, so the
// "end" line (or a "level" line before it) can never be written. SIGTERM
// still ends the process, with the status of a session ended by a signal.
// The limit is for a hang, not a speed check.
TEST(SpeechListen, SigtermEndsItWhileItsOutputIsNotRead) {
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech not built";
  if (!haveModelAndRecordings()) GTEST_SKIP() << "pocketsphinx-en-us / pocketsphinx-testdata not installed";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  struct Case {
    const char* name;
    bool speech;  // the recording plays: "level" lines keep coming
  };
  const Case cases[] = {
      {"no audio: the \"end\" line blocks", false},
      {"a recording playing: a \"level\" line blocks first", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ended after the server: once nothing records from it, the server stops
    // reading the recording, and only its end releases a blocked writer.
    std::optional<PaceWriter> writer;
    // Declared after the writer, so it is destroyed before it; changing the order of these two
    // could leave the writer's destructor waiting on a full pipe.
    PulseServer server(micServer);
    testing::ProgramChildOptions options;
    // Has to be set before the child is created, since the options are passed to its constructor.
    options.canBlockStdout = true;
    ProgramChild child(*bin, {"listen", "--locale", "en_US"}, options);
    ASSERT_TRUE(child.waitForType("start", seconds(60))) << child.rawOut() << child.err();
    if (c.speech) {
      writer.emplace(server.path("mic.fifo"), recording(0), 16000, 1);
      // A first level line shows that the output is flowing, so the next ones run into the blocked
      // pipe.
      ASSERT_TRUE(child.waitForType("level", seconds(60))) << child.err();
    }
    // Blocking comes before the signal; the other way round, "end" could be written in time and
    // the case would test nothing.
    child.blockStdout();
    child.signal(SIGTERM);
    // EXPECT and not ASSERT, so the second case still runs when the first one fails.
    EXPECT_EQ(child.wait(seconds(20)), 0) << child.err();
  }
}

TEST(SpeechListen, LosingTheAudioServerEndsTheSessionWithAnEngineError) {
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech not built";
  if (!haveModelAndRecordings()) GTEST_SKIP() << "pocketsphinx-en-us / pocketsphinx-testdata not installed";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  PulseServer server(micServer);
  ProgramChild child(*bin, {"listen", "--locale", "en-US"});
  ASSERT_TRUE(child.waitForType("start", seconds(60))) << child.rawOut() << child.err();
  {
    PaceWriter writer(server.path("mic.fifo"), recording(0), 16000, 1);
    // The recognizer must be at work when the server goes away, otherwise the check below for a
    // single error would not cover a recognition cancelled in mid-session.
    ASSERT_TRUE(child.waitForType("result", seconds(kFirstResultLimit))) << child.rawOut();
    // Killed while the writer is still in scope, so the loss comes during a live session and not
    // after an orderly end of the audio.
    server.kill();
  }
  // A session that started and then failed still exits with 0; the failure is told through the
  // error event. Status 1 is what the tests below expect when speech is unavailable.
  ASSERT_EQ(child.wait(seconds(10)), 0) << child.err();
  const auto events = child.events();
  ASSERT_GE(events.size(), 3u);
  const json& error = events[events.size() - 2];
  EXPECT_EQ(error["type"], "error");
  EXPECT_EQ(error["code"], "audio_engine_failed");
  // This is PulseAudio's own text for the lost connection, passed on unchanged; the log line
  // checked below carries it too.
  EXPECT_EQ(error["message"], "Connection terminated");
  EXPECT_EQ(events.back()["type"], "end");
  EXPECT_EQ(count(events, "end"), 1);
  EXPECT_EQ(count(events, "error"), 1) << "the cancelled recognition is not reported";
  EXPECT_NE(child.err().find("PulseAudio capture runtime error: Connection terminated"), std::string::npos)
      << child.err();
}

// The signal mask line of /proc/<pid>/status ("SigCgt:") as a bit set.
uint64_t caughtSignals(pid_t pid) {
  // The value is hexadecimal, with signal n at bit n - 1: SIGTERM (15) is 0x4000 and SIGINT (2) is
  // 0x2. `substr(7)` drops the label and `stoull` skips the tab after it. A process that is
  // already gone has no file to read, which gives 0.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

TEST(SpeechListen, SignalsDuringStartUpEndTheSessionOnceAndNeverKillIt) {
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech not built";
  if (!haveModelAndRecordings()) GTEST_SKIP() << "pocketsphinx-en-us / pocketsphinx-testdata not installed";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  // The phases follow the start-up order. Before the first one the default action of the signal
  // would kill the process, so that is the earliest moment at which a clean end can be demanded.
  enum class Phase { handlerInPlace, afterStart, recognizing };
  struct Case {
    const char* name;
    Phase phase;
    int signo;
  };
  const Case cases[] = {
      {"SIGTERM as soon as the process takes it over", Phase::handlerInPlace, SIGTERM},
      {"SIGINT as soon as the process takes it over", Phase::handlerInPlace, SIGINT},
      {"SIGTERM right after start, the recognizer getting ready", Phase::afterStart, SIGTERM},
      {"SIGINT once the recognizer runs", Phase::recognizing, SIGINT},
  };
  // One server serves all the cases; each case starts a child of its own.
  PulseServer server(micServer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramChild child(*bin, {"listen", "--locale", "en_US"});
    switch (c.phase) {
      case Phase::handlerInPlace: {
        const uint64_t bit = uint64_t{1} << (c.signo - 1);
        const auto deadline = std::chrono::steady_clock::now() + seconds(60);
        // Polls without sleeping, to send the signal as close as possible to the moment the
        // handler appears. The deadline keeps the loop from hanging if that never happens; the
        // signal is then sent anyway and the checks below judge the outcome.
        while ((caughtSignals(child.pid()) & bit) == 0 && std::chrono::steady_clock::now() < deadline) {
        }
        break;
      }
      case Phase::afterStart:
        ASSERT_TRUE(child.waitForType("start", seconds(60))) << child.err();
        break;
      case Phase::recognizing:
        ASSERT_TRUE(child.waitForType("start", seconds(60))) << child.err();
        // 180 * 100 rounds of 10 ms make the same 180 s limit as elsewhere, on a slow machine
        // somewhat more. No audio is played, so the log line is the sign to wait for, not a
        // result.
        for (int i = 0; i < kFirstResultLimit * 100 && child.err().find("recognizer locale=") == std::string::npos; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(child.err().find("recognizer locale="), std::string::npos) << child.err();
        break;
    }
    child.signal(c.signo);
    ASSERT_EQ(child.wait(seconds(60)), 0) << child.err();
    std::vector<std::string> t;
    // Level lines are left out so that the exact comparison below does not depend on whether the
    // meter reported anything.
    for (const auto& e : child.events())
      if (e.value("type", "") != "level") t.push_back(e.value("type", ""));
    // "end" exactly once and last; "start" only before it.
    ASSERT_FALSE(t.empty()) << child.rawOut();
    EXPECT_EQ(t.back(), "end") << child.rawOut();
    EXPECT_EQ(count(child.events(), "end"), 1) << child.rawOut();
    EXPECT_EQ(count(child.events(), "error"), 0) << child.rawOut();
    EXPECT_EQ(count(child.events(), "result"), 0) << child.rawOut();
    // In the earliest phase the signal may arrive before or after "start" is written, so both
    // lists are valid there; the later phases have already seen "start".
    if (c.phase != Phase::handlerInPlace) {
      EXPECT_EQ(t, (std::vector<std::string>{"start", "end"})) << child.rawOut();
    }
  }
}

// A copy of Debian's en-US model (large files linked) with one part damaged.
class DamagedModel {
 public:
  // The order matters for reading failures: the test prints the value as a number, from 0 for
  // randomBytes to 4 for empty.
  enum class Damage { randomBytes, fifo, missing, device, empty };

  DamagedModel(const fs::path& part, Damage damage) {
    char tmpl[] = "/tmp/brintle-damaged-XXXXXX";
    // `mkdtemp` writes the chosen name into its argument, so the template has to be a writable
    // array and not a string literal.
    root_ = mkdtemp(tmpl);
    const fs::path source = "/usr/share/pocketsphinx/model/en-us";
    for (const auto& e : fs::recursive_directory_iterator(source)) {
      const fs::path rel = fs::relative(e.path(), source);
      if (e.is_directory()) fs::create_directories(root_ / "en-us" / rel);
      else fs::create_symlink(e.path(), root_ / "en-us" / rel);
    }
    const fs::path target = root_ / "en-us" / part;
    // Removes the link, not the file it points to. Without this step, opening the target for
    // writing would follow the link into the installed model.
    fs::remove(target);
    switch (damage) {
      case Damage::randomBytes: {
        // Seeded from the part's name, so a part gets the same bytes on each run with the same
        // library, and a failure can be repeated.
        std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(part.string())));
        std::ofstream out(target, std::ios::binary);
        for (int i = 0; i < 200000; ++i) out.put(static_cast<char>(random() & 0xff));
        break;
      }
      // Opening a pipe for reading blocks until a writer appears, and none does here; a program
      // that simply opens the file would hang.
      case Damage::fifo: mkfifo(target.c_str(), 0600); break;
      case Damage::missing: break;
      // Reading from this device never reaches an end, so a loader that reads up to end of file
      // would not finish.
      case Damage::device: fs::create_symlink("/dev/zero", target); break;
      case Damage::empty: std::ofstream(target).flush(); break;
    }
  }
  ~DamagedModel() {
    // `remove_all` deletes links without following them, so the installed model stays intact. The
    // error code form keeps the destructor from throwing.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(SpeechCommands, ADamagedModelIsReportedAsUnavailable) {
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech not built";
  if (!haveModelAndRecordings()) GTEST_SKIP() << "pocketsphinx-en-us not installed";
  PulseServer server(micServer);
  using Damage = DamagedModel::Damage;
  struct Case {
    const char* part;
    Damage damage;
    bool listen;  // also try `listen`
  };
  // Loading is tried with each part as `status`; the slower `listen` is run for a selection
  // covering the main kinds of file.
  const Case cases[] = {
      {"en-us/means", Damage::randomBytes, true},
      {"en-us/means", Damage::fifo, false},
      {"en-us/mdef", Damage::randomBytes, true},
      {"en-us/mdef", Damage::fifo, false},  // no model at all then: see below
      {"en-us/noisedict", Damage::fifo, true},
      {"en-us/variances", Damage::randomBytes, false},
      {"en-us/transition_matrices", Damage::randomBytes, false},
      {"en-us/sendump", Damage::randomBytes, false},
      {"en-us/feat.params", Damage::fifo, false},
      {"en-us/means", Damage::device, false},
      {"en-us/means", Damage::empty, false},
      {"en-us/means", Damage::missing, false},
      {"en-us.lm.bin", Damage::randomBytes, true},
      {"en-us.lm.bin", Damage::fifo, false},
      {"cmudict-en-us.dict", Damage::fifo, false},
  };
  const json unavailable{{"mic", "authorized"}, {"speech", "authorized"}, {"speechAvailable", false}};
  // A model folder is recognised by its regular `mdef`: without one there is
  // no model, hence no speech recognition at all ("restricted").
  const json noModel{{"mic", "authorized"}, {"speech", "restricted"}, {"speechAvailable", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " damage " + std::to_string(static_cast<int>(c.damage)));
    DamagedModel model(c.part, c.damage);
    // Stays set for both children of this case, so `status` and `listen` see the same damaged
    // copy.
    setenv("BRINTLE_POCKETSPHINX_MODEL_ROOT", model.root().c_str(), 1);
    {
      ProgramChild child(*bin, {"status"});
      child.closeInput();
      ASSERT_EQ(child.wait(seconds(90)), 0) << child.err();
      // Random bytes still leave `mdef` a regular file, so that model is found and then fails to
      // load; a pipe in its place means no model is found.
      const bool modelSeen = !(std::string(c.part) == "en-us/mdef" && c.damage == Damage::fifo);
      EXPECT_EQ(child.events(), std::vector<json>{modelSeen ? unavailable : noModel}) << child.rawOut();
      if (modelSeen) {
        EXPECT_NE(child.err().find("speech model en-US unusable: "), std::string::npos) << child.err();
      }
    }
    if (!c.listen) continue;
    ProgramChild child(*bin, {"listen", "--locale", "en_US"});
    // Input is left open on purpose: the command has to end by itself, without "stop" or end of
    // input.
    ASSERT_EQ(child.wait(seconds(90)), 1) << child.err();
    const auto events = child.events();
    ASSERT_GE(events.size(), 2u) << child.rawOut();
    // "start" comes first even here, so a host sees the session open before it is told that speech
    // is unavailable.
    EXPECT_EQ(events.front()["type"], "start");
    EXPECT_EQ(events[events.size() - 2], (json{{"type", "error"}, {"code", "speech_unavailable"}})) << child.rawOut();
    EXPECT_EQ(events.back()["type"], "end");
    EXPECT_EQ(count(events, "end"), 1);
    EXPECT_NE(child.err().find("[brintle-speech] recognizer unavailable locale=en_US"), std::string::npos)
        << child.err();
  }
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
}

// The one JSON line of a short command, and its exit status.
std::pair<std::vector<json>, int> runCommand(const std::vector<std::string>& args) {
  // Dereferences the path unchecked, so callers test `program()` first. Input is closed at once,
  // so a command that reads it meets its end instead of waiting.
  ProgramChild child(*program(), args);
  child.closeInput();
  const int status = child.wait(seconds(60));
  return {child.events(), status};
}

TEST(SpeechCommands, StatusRequestAndListenFollowTheModelRoot) {
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech not built";
  PulseServer server(micServer);
  char tmpl[] = "/tmp/brintle-speech-root-XXXXXX";
  const fs::path scratch = mkdtemp(tmpl);
  fs::create_directories(scratch / "empty");
  std::ofstream(scratch / "file") << "not a directory";
  const json restricted{{"mic", "authorized"}, {"speech", "restricted"}, {"speechAvailable", false}};
  const json authorized{{"mic", "authorized"}, {"speech", "authorized"}, {"speechAvailable", true}};
  const json speechDenied{{"type", "error"}, {"code", "permission_denied"}, {"target", "speech"},
                          {"mic", "authorized"}, {"speech", "restricted"}};
  struct Case {
    std::optional<fs::path> root;  // absent: the default (Debian's models)
    std::vector<std::string> args;
    json line;
    int status;
  };
  // An empty argument list is expected to act like `status`. `listen` without any model is refused
  // with one line and status 1, with no "start" before it, unlike a model that is found but
  // damaged.
  std::vector<Case> cases{
      {scratch / "empty", {}, restricted, 0},
      {scratch / "empty", {"request"}, restricted, 0},
      {scratch / "file", {"status"}, restricted, 0},
      {scratch / "missing", {"status"}, restricted, 0},
      {scratch / "file", {"listen", "--locale", "en_US"}, speechDenied, 1},
  };
  if (haveModelAndRecordings()) {
    cases.push_back({std::nullopt, {"status"}, authorized, 0});
    cases.push_back({std::nullopt, {"request"}, authorized, 0});
    cases.push_back({"/usr/share/pocketsphinx/model", {}, authorized, 0});
  }
  // With all permissions removed, an ordinary user cannot look inside the folder, and the result
  // must be the same as for a root without models.
  if (geteuid() != 0) {  // root reads every directory
    fs::create_directories(scratch / "locked" / "en-us" / "en-us");
    fs::permissions(scratch / "locked", fs::perms::none);
    cases.push_back({scratch / "locked", {"status"}, restricted, 0});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE((c.root ? c.root->string() : std::string("default")) + " " + (c.args.empty() ? "" : c.args[0]));
    if (c.root) setenv("BRINTLE_POCKETSPHINX_MODEL_ROOT", c.root->c_str(), 1);
    else unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
    auto [events, status] = runCommand(c.args);
    EXPECT_EQ(status, c.status);
    // Comparing the whole list also checks that the command wrote one line and no more.
    EXPECT_EQ(events, std::vector<json>{c.line});
  }
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  std::error_code ec;
  // The permissions have to come back first, or `remove_all` could not enter the folder. The error
  // code covers a run as root, where "locked" was not created.
  fs::permissions(scratch / "locked", fs::perms::owner_all, ec);
  fs::remove_all(scratch, ec);
}

TEST(SpeechCommands, PocketSphinxLogsOnlyToStandardErrorAndOnlyWhenAsked) {
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech not built";
  if (!haveModelAndRecordings()) GTEST_SKIP() << "pocketsphinx-en-us not installed";
  unsetenv("BRINTLE_POCKETSPHINX_MODEL_ROOT");
  // "0" is tried as well as "1", so that merely having the variable set does not turn the log on.
  for (const char* debug : {"1", "0"}) {
    SCOPED_TRACE(debug);
    setenv("BRINTLE_POCKETSPHINX_DEBUG", debug, 1);
    ProgramChild child(*bin, {"status"});
    ASSERT_EQ(child.wait(seconds(60)), 0);
    // Rebuilding the output from the parsed event catches any extra text, and also requires
    // compact JSON with the keys in the library's sorted order.
    EXPECT_EQ(child.rawOut(), child.events().at(0).dump() + "\n") << "standard output: the JSON line only";
    EXPECT_EQ(child.err().find("INFO:") != std::string::npos, std::string(debug) == "1") << child.err();
  }
  unsetenv("BRINTLE_POCKETSPHINX_DEBUG");
}

TEST(SpeechCommands, DevicesAndUnknownCommandWords) {
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech not built";
  PulseServer server(micServer);
  {
    ProgramChild child(*bin, {"devices"});
    ASSERT_EQ(child.wait(seconds(30)), 0);
    // This command prints one array and no event objects, so the raw output is parsed as a whole.
    const json devices = json::parse(child.rawOut());
    ASSERT_EQ(devices.size(), 1u) << child.rawOut();
    EXPECT_EQ(devices[0], (json{{"uid", "mic"}, {"name", "USB Mic"}, {"transport", "usb"}, {"isDefault", true},
                                {"isPhysical", true}}));
  }
  // Command words are case-sensitive. An option or an empty string in first place counts as an
  // unknown word and does not fall back to the default that an empty argument list gets.
  for (const std::string word : {"Status", "LISTEN", "hotkeys", "--locale", ""}) {
    auto [events, status] = runCommand({word, "--locale", "en_US"});
    EXPECT_EQ(status, 2) << word;
    // The word comes back exactly as given, even when empty, and status 2 sets this apart from the
    // 1 used when speech is refused.
    EXPECT_EQ(events, std::vector<json>{(json{{"type", "error"}, {"code", "unknown_command"}, {"command", word}})});
  }
}

}  // namespace
}  // namespace brintle
