/*
 * Runs the listen session against fake capture, recognizer, input and clock, and checks the JSON
 * lines it writes, along with the calls that reach the fakes. Tables of rows cover start failures,
 * recognition errors and the ways to end a session, while separate tests cover buffer contents,
 * levels, the wait for the final result and races between threads. A test scripts the harness
 * before start, waits for "start" or for the recognizer task before it acts on either, and brings
 * about an ending before it reads the status. Values inside a fake request are read under that
 * request's mutex, because the session's threads write them.
 */
#include "speech/speech_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "runtime/semaphore.h"

#include "speech_harness.h"

namespace brintle::speech {
namespace {

using platform::MicAuthorization;
using platform::SpeechAuthorization;
using runtime::Json;
using testsupport::HelperHarness;

// Whole objects are compared, so an error expected through this overload must carry no "message"
// key at all.
Json error(const char* code) { return Json{{"type", "error"}, {"code", code}}; }
Json error(const char* code, const char* message) {
  return Json{{"type", "error"}, {"code", code}, {"message", message}};
}
Json typed(const char* type) { return Json{{"type", type}}; }
Json result(const char* text, bool isFinal) { return Json{{"type", "result"}, {"text", text}, {"isFinal", isFinal}}; }

// Waits until the fake request has seen end of audio.
bool waitForEndAudio(HelperHarness& h) {
  // Makes up to 5000 looks with 2 ms between them, so it gives up after roughly ten seconds and
  // returns false.
  for (int i = 0; i < 5000; ++i) {
    if (auto r = h.speech->lastRequest()) {
      // The guard ends with this block, so the request is not locked during the sleep and the
      // session can get on with it.
      std::lock_guard g(r->m);
      if (r->endAudioCalls > 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A null script or act is skipped. The status also steers the run: act is called only in rows that
// expect 0, so a row with status 1 has to bring about its failure in script, even when "start" is
// written before the failure.
struct Row {
  const char* name;
  std::function<void(HelperHarness&)> script;  // before `listen` runs
  std::function<void(HelperHarness&)> act;     // after "start" (sessions that start)
  std::vector<Json> expected;                  // every line except "level"
  int status;
};

void runRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HelperHarness h;
    if (row.script) row.script(h);
    h.start({"listen", "--locale", "en_US"});
    if (row.status == 0) {
      ASSERT_TRUE(h.waitForStart());
      if (row.act) row.act(h);
    }
    // The status is read before the log, since the list of lines is complete only once the session
    // is over.
    EXPECT_EQ(h.status(), row.status);
    EXPECT_EQ(h.log.nonLevelEvents(), row.expected);
  }
}

// A failure before capture runs writes a single error, without "start" or "end", and exits with 1.
// Once "start" is out, the error is followed by "end". A capture or recognition error in a running
// session still exits with 0, but a recognizer that turns out to be unavailable exits with 1.
TEST(SpeechSession, StartFailuresAndRecognitionErrorsFollowTheFailureTable) {
  const std::vector<Row> rows{
      {"microphone denied: speech not asked",
       [](HelperHarness& h) {
         h.hardware->setMicStatus(MicAuthorization::Denied);
         // Speech is left undecided so that the expected "not-determined" shows that the session
         // stopped at the microphone and never put the second prompt.
         h.speech->setStatus(SpeechAuthorization::NotDetermined);
       },
       nullptr,
       {{{"type", "error"}, {"code", "permission_denied"}, {"target", "mic"}, {"mic", "denied"},
         {"speech", "not-determined"}}},
       1},
      {"microphone prompt never answered",
       [](HelperHarness& h) {
         h.hardware->setMicStatus(MicAuthorization::NotDetermined);
         // An empty outcome is a prompt without an answer. The session gives up waiting and
         // reports the microphone as still "not-determined".
         h.hardware->setMicRequestOutcome(std::nullopt);
       },
       nullptr,
       {{{"type", "error"}, {"code", "permission_denied"}, {"target", "mic"}, {"mic", "not-determined"},
         {"speech", "authorized"}}},
       1},
      {"speech restricted after asking",
       [](HelperHarness& h) {
         h.speech->setStatus(SpeechAuthorization::NotDetermined);
         h.speech->setRequestOutcome(SpeechAuthorization::Restricted);
       },
       nullptr,
       {{{"type", "error"}, {"code", "permission_denied"}, {"target", "speech"}, {"mic", "authorized"},
         {"speech", "restricted"}}},
       1},
      {"speech prompt never answered",
       [](HelperHarness& h) {
         h.speech->setStatus(SpeechAuthorization::NotDetermined);
         h.speech->setRequestOutcome(std::nullopt);
       },
       nullptr,
       {{{"type", "error"}, {"code", "permission_denied"}, {"target", "speech"}, {"mic", "authorized"},
         {"speech", "not-determined"}}},
       1},
      {"no recognizer",
       [](HelperHarness& h) {
         // With nothing supported and nothing to create, the failure is known before capture
         // starts, so no "start" line is expected.
         h.speech->setSupported({});
         h.speech->setCreatable({});
       },
       nullptr, {error("speech_unavailable")}, 1},
      // Capture starts while the recognizer gets ready: its failure comes
      // after "start" and ends the session.
      {"recognizer unavailable", [](HelperHarness& h) { h.speech->setCreatable({{"en-US", false}}); }, nullptr,
       {typed("start"), error("speech_unavailable"), typed("end")}, 1},
      {"no capture device", [](HelperHarness& h) { h.hardware->setDevices({}); }, nullptr, {error("no_audio_input")},
       1},
      {"device input cannot be created",
       [](HelperHarness& h) { h.capture->setScript({.openError = "Device or resource busy"}); }, nullptr,
       {error("audio_engine_failed", "Device or resource busy")}, 1},
      {"output cannot be added", [](HelperHarness& h) { h.capture->setScript({.attachSucceeds = false}); }, nullptr,
       {error("no_audio_input")}, 1},
      {"capture not running after start", [](HelperHarness& h) { h.capture->setScript({.runsAfterStart = false}); },
       nullptr, {error("audio_engine_failed", "Audio capture session failed to start")}, 1},
      {"capture runtime error while running", nullptr,
       [](HelperHarness& h) {
         ASSERT_TRUE(h.capture->failRuntime("Connection terminated"));
         // Read straight after failRuntime returns, so the task must already have been cancelled,
         // and only once, by then.
         EXPECT_EQ(h.speech->lastTask()->cancels(), 1);
       },
       {typed("start"), error("audio_engine_failed", "Connection terminated"), typed("end")}, 0},
      {"capture runtime error without a description", nullptr,
       [](HelperHarness& h) { ASSERT_TRUE(h.capture->failRuntime(std::nullopt)); },
       {typed("start"), error("audio_engine_failed", "AVCaptureSession runtime error"), typed("end")}, 0},
      {"recognition error while running", nullptr,
       [](HelperHarness& h) { h.speech->lastTask()->error("com.example.decoder", 7, "Decoder failed"); },
       {typed("start"), error("recognition_failed", "Decoder failed"), typed("end")}, 0},
      {"no speech: ends quietly", nullptr,
       [](HelperHarness& h) {
         // This domain and code together mean that nothing was said, which ends the session
         // without an error line. The row above uses another domain, and its message is reported
         // as "recognition_failed".
         h.speech->lastTask()->error(platform::SpeechErrors::domain, platform::SpeechErrors::noSpeech, "No speech");
       },
       {typed("start"), typed("end")}, 0},
      {"cancelled: ends quietly", nullptr,
       [](HelperHarness& h) {
         h.speech->lastTask()->error(platform::SpeechErrors::domain, platform::SpeechErrors::cancelled, "Cancelled");
       },
       {typed("start"), typed("end")}, 0},
      {"recognition error after a stop is not reported", nullptr,
       [](HelperHarness& h) {
         h.input->push("stop");
         // The error must arrive after the stop has taken effect. Without this wait it could
         // overtake the stop and be reported as an error of a running session.
         ASSERT_TRUE(waitForEndAudio(h));
         h.speech->lastTask()->error("com.example.decoder", 7, "Decoder failed");
       },
       {typed("start"), typed("end")}, 0},
  };
  runRows(rows);
}

TEST(SpeechSession, ControlLinesAndEndOfInput) {
  // Makes the fake deliver this text as its final result when the end of audio is marked, so rows
  // that stop get their final without any further step.
  auto finalOnEnd = [](HelperHarness& h) { h.speech->setFinalOnEndAudio("hello world"); };
  const std::vector<Row> rows{
      {"stop: partials, the final result, end", finalOnEnd,
       [](HelperHarness& h) {
         h.speech->lastTask()->result("hello", false);
         // Lets the partial result be handled before the stop is sent. Otherwise the two would
         // race and the order of the expected lines would not be fixed.
         h.speech->lastTask()->drain();
         h.input->push("stop");
       },
       {typed("start"), result("hello", false), result("hello world", true), typed("end")}, 0},
      {"garbage lines are ignored, then stop", finalOnEnd,
       [](HelperHarness& h) {
         // A control line must match as a whole: another case, extra spaces, a JSON form, invalid
         // UTF-8 or a longer word starting with "abort" has no effect. If one of them did stop or
         // abort the session, the row could end without the expected final text.
         for (const char* l : {"STOP", " stop", "stop ", "{\"type\":\"stop\"}", "", "\xff\xfe", "abortx"})
           h.input->push(l);
         h.input->push("stop");
       },
       {typed("start"), result("hello world", true), typed("end")}, 0},
      {"end of input behaves like stop", finalOnEnd, [](HelperHarness& h) { h.input->close(); },
       {typed("start"), result("hello world", true), typed("end")}, 0},
      // No scripted final here: the fake would deliver it the moment end of
      // audio is marked, before abort has cancelled the task, which a
      // recognizer (and this session, in that order) allows.
      {"abort: end at once, the cancellation is not reported", nullptr,
       [](HelperHarness& h) {
         h.input->push("abort");
         // The cancellation is counted only after "end" is written, because push does not wait for
         // the session to act on the line.
         ASSERT_TRUE(h.log.waitForType("end"));
         EXPECT_EQ(h.speech->lastTask()->cancels(), 1);
       },
       {typed("start"), typed("end")}, 0},
      {"a result still on its way after the end is dropped", nullptr,
       [](HelperHarness& h) {
         ASSERT_TRUE(h.capture->failRuntime("Connection terminated"));
         h.speech->lastTask()->result("late words", false);
         // Gives the late result time to be delivered, so its absence from the log shows that it
         // was dropped and not merely still pending.
         h.speech->lastTask()->drain();
       },
       {typed("start"), error("audio_engine_failed", "Connection terminated"), typed("end")}, 0},
      {"signal: abort", nullptr, [](HelperHarness& h) { ASSERT_TRUE(h.signal(15)); }, {typed("start"), typed("end")},
       0},
      {"second stop and a signal after stop are ignored", finalOnEnd,
       [](HelperHarness& h) {
         h.input->push("stop");
         h.input->push("stop");
         // The signal is sent only after the session has ended, so it tests a finished session and
         // cannot turn the stop into an abort.
         ASSERT_TRUE(h.log.waitForType("end"));
         ASSERT_TRUE(h.signal(2));
       },
       {typed("start"), result("hello world", true), typed("end")}, 0},
  };
  runRows(rows);
}

// Hands the session's wait for the final result to the test one look at a
// time: the session's pause returns only when the test lets it, so progress
// and clock change between two looks exactly as the test says, however busy
// the machine is.
class LookStepper {
 public:
  explicit LookStepper(HelperHarness& h) : h_(h), state_(std::make_shared<State>()) {
    // The state is captured as a shared pointer, so a session thread that is still inside the
    // pause keeps it alive after the stepper is gone. Tests create the stepper before start, so
    // that the session's first pause already comes here.
    h.pause = [state = state_](std::chrono::milliseconds) {
      // Announces the look before blocking. Permits are counted and not just notified, so one that
      // is granted before the wait begins is not lost.
      state->arrived.signal();
      std::unique_lock g(state->m);
      state->cv.wait(g, [&] { return state->permits > 0 || state->released; });
      // After the release a pause returns without a permit, so the count must not be lowered below
      // zero.
      if (state->permits > 0) --state->permits;
    };
  }
  // Lets the blocked pause and later ones through. The tests declare the stepper after the
  // harness, so it is destroyed first and the session is no longer held when the harness goes.
  ~LookStepper() {
    std::lock_guard g(state_->m);
    state_->released = true;
    state_->cv.notify_all();
  }
  // Waits until the session has looked and paused again; false when the
  // session ended instead.
  bool waitForLook() {
    // Up to 3000 waits of 10 ms, about 30 seconds. The log is checked between them, because a
    // session that has ended does not pause again.
    for (int i = 0; i < 3000; ++i) {
      if (state_->arrived.waitFor(std::chrono::milliseconds(10))) return true;
      for (const auto& t : h_.log.types())
        if (t == "end") return false;
    }
    ADD_FAILURE() << "the session neither looked again nor ended";
    return false;
  }
  // Shows `progress`, moves the clock on by `ms` and lets the session look once.
  bool look(std::optional<platform::SpeechTaskProgress> progress, int ms) {
    // Progress and clock are set while the session is held in its pause, and the permit comes
    // last. With the permit first, the session could look at the old values. There is no task
    // while the recognizer gets ready, and then only the clock moves.
    if (auto task = h_.speech->lastTask()) task->setProgress(progress);
    h_.advanceClock(std::chrono::milliseconds(ms));
    {
      std::lock_guard g(state_->m);
      ++state_->permits;
      state_->cv.notify_all();
    }
    return waitForLook();
  }

 private:
  struct State {
    runtime::Semaphore arrived;
    std::mutex m;
    std::condition_variable cv;
    int permits = 0;
    bool released = false;
  };
  HelperHarness& h_;
  std::shared_ptr<State> state_;
};

platform::SpeechTaskProgress decoded(uint64_t samples, bool allTakenIn = false) {
  return platform::SpeechTaskProgress{samples, allTakenIn};
}

bool isFinalGivenUp(const Json& e) {
  // rfind with position 0 can match only at the start, so this checks the beginning of the message
  // and leaves the rest open. The defaults make an event without these keys give false.
  return e.value("type", "") == "error" && e.value("code", "") == "recognition_failed" &&
         e.value("message", "").rfind("The final text did not arrive", 0) == 0;
}

// After a stop, the session waits as long as the recognizer makes progress. Each sign of progress
// restarts the 100 ms grace, and the ceiling bounds the whole wait. In the stalled row, progress
// is new at 50 ms and then unchanged for 60 + 60 = 120 ms, which is past the grace. With all audio
// taken in, a wait of 99 ms is still within it.
TEST(SpeechSession, FinalResultIsAwaitedWhileTheRecognizerMakesProgress) {
  using Looks = std::vector<std::pair<std::optional<platform::SpeechTaskProgress>, int>>;
  struct FinalRow {
    const char* name;
    Looks looks;  // what the recognizer shows at each look, and the time before it (grace 100 ms)
    bool finalComes;  // the recognizer delivers its final result after the looks
    int ceilingMs = 60000;
  };
  Looks decoding;
  // Each look comes 60 ms after the last and shows 1600 more samples, so the grace never runs out
  // between two looks.
  for (uint64_t i = 1; i <= 20; ++i) decoding.push_back({decoded(i * 1600), 60});  // 1.2 s: 12 times the grace
  Looks decodingPastCeiling = decoding;
  // Twelve looks make 720 ms, enough to pass the 500 ms ceiling of that row. The eighth look is at
  // 480 ms and the ninth at 540 ms, so the wait ends although every look shows new samples.
  decodingPastCeiling.resize(12);
  const std::vector<FinalRow> rows{
      {"a slow recognizer decoding for 12 times the grace: the final arrives",
       [&] {
         Looks l = decoding;
         // The sample count stays at 32000 and only the flag changes, which must count as progress
         // too. Otherwise the next look would come 60 + 90 = 150 ms after the last progress, and
         // the session would give up.
         l.push_back({decoded(32000, true), 60});  // all taken in
         l.push_back({decoded(32000, true), 90});  // 90 ms later: still within the grace
         return l;
       }(),
       true},
      {"all audio taken in, the final within the grace", {{decoded(3200, true), 10}, {decoded(3200, true), 99}}, true},
      {"stalls with audio still queued: given up", {{decoded(1600), 50}, {decoded(1600), 60}, {decoded(1600), 60}}, false},
      {"takes in all audio, never answers: given up", {{decoded(4800, true), 10}, {decoded(4800, true), 200}}, false},
      {"reports no progress at all: the grace counts from the stop", {{std::nullopt, 50}, {std::nullopt, 60}}, false},
      {"progress without end is bounded by the ceiling", decodingPastCeiling, false, 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HelperHarness h;
    h.stopCeiling = std::chrono::milliseconds(row.ceilingMs);
    LookStepper stepper(h);
    h.start({"listen"});
    ASSERT_TRUE(h.waitForStart());
    h.input->push("stop");
    // The clock has not been moved yet at this look, so the times in the row count from the stop.
    ASSERT_TRUE(stepper.waitForLook());  // the first look, at the stop
    bool ended = false;
    for (const auto& [progress, ms] : row.looks) {
      if (!stepper.look(progress, ms)) {
        ended = true;
        break;
      }
    }
    EXPECT_EQ(ended, !row.finalComes) << "the wait ended before the last look";
    // No permit follows this result, so the session is still held in its pause. The final result
    // itself has to bring about the "end".
    if (row.finalComes) h.speech->lastTask()->result("the final words", true);
    ASSERT_TRUE(h.log.waitForType("end"));
    EXPECT_EQ(h.status(), 0);
    const std::vector<Json> events = h.log.nonLevelEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], typed("start"));
    if (row.finalComes) {
      EXPECT_EQ(events[1], result("the final words", true));
    } else {
      EXPECT_TRUE(isFinalGivenUp(events[1])) << events[1].dump();
      EXPECT_EQ(h.speech->lastTask()->cancels(), 1);
    }
    EXPECT_EQ(events[2], typed("end"));
  }
}

TEST(SpeechSession, AudioIsKeptFromTheStartWhileTheRecognizerGetsReady) {
  HelperHarness h;
  // Holds back the recognition task. The request exists already and collects buffers, so nothing
  // said in the meantime is lost.
  h.speech->setReady(false);
  h.speech->setFinalOnEndAudio("every word");
  h.start({"listen"});
  // "start" comes with capture running, before the recognizer is ready.
  ASSERT_TRUE(h.log.waitForType("start"));
  EXPECT_TRUE(h.capture->running());
  EXPECT_EQ(h.speech->lastTask(), nullptr);
  for (float v : {0.1f, 0.2f, 0.3f}) ASSERT_TRUE(h.capture->deliverAndWait(testing::makeMono16k(std::vector<float>(160, v))));
  {
    auto request = h.speech->lastRequest();
    // Locked in a block of its own, so the mutex is free again before the recognizer becomes ready
    // and the request is used further.
    std::lock_guard g(request->m);
    EXPECT_EQ(request->buffers.size(), 3u);
  }
  h.speech->setReady(true);
  ASSERT_TRUE(h.waitForTask());
  h.input->push("stop");
  ASSERT_TRUE(h.log.waitForType("end"));
  EXPECT_EQ(h.status(), 0);
  EXPECT_EQ(h.log.nonLevelEvents(), (std::vector<Json>{typed("start"), result("every word", true), typed("end")}));
}

TEST(SpeechSession, StopWhileTheRecognizerGetsReadyStillWaitsForTheFinal) {
  HelperHarness h;
  LookStepper stepper(h);
  h.speech->setReady(false);
  h.start({"listen"});
  ASSERT_TRUE(h.log.waitForType("start"));
  // 1600 samples at 16 kHz are 100 ms of audio. This is the one buffer that must be in the request
  // when the end of audio is marked.
  ASSERT_TRUE(h.capture->deliverAndWait(testing::makeMono16k(std::vector<float>(1600, 0.2f))));
  h.input->push("stop");
  ASSERT_TRUE(stepper.waitForLook());
  // Far past the grace (100 ms) without a task: a recognizer getting ready
  // is not given up on.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stepper.look(std::nullopt, 500)) << i;
  h.speech->setReady(true);
  ASSERT_TRUE(h.waitForTask());
  ASSERT_TRUE(waitForEndAudio(h));  // marked on the capture queue, after the buffers
  {
    auto request = h.speech->lastRequest();
    std::lock_guard g(request->m);
    EXPECT_EQ(request->endAudioCalls, 1);
    EXPECT_EQ(request->buffersAtEndAudio, 1u);
  }
  // Sent only after the end of audio was seen, as the answer to the whole recording. The session
  // must still be waiting for it then.
  h.speech->lastTask()->result("late but whole", true);
  ASSERT_TRUE(h.log.waitForType("end"));
  EXPECT_EQ(h.status(), 0);
  EXPECT_EQ(h.log.nonLevelEvents(), (std::vector<Json>{typed("start"), result("late but whole", true), typed("end")}));
}

TEST(SpeechSession, BuffersCapturedBeforeStopReachTheRequestBeforeTheEndOfAudio) {
  HelperHarness h;
  // The first buffer holds the capture queue until the stop has torn the
  // capture down, so the others are still queued at the stop.
  auto gate = std::make_shared<runtime::Semaphore>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  h.speech->setOnAppend([gate, first] {
    // exchange returns true to the first caller only, so one append blocks and the later ones
    // pass. Both pointers are captured by value, since these locals are destroyed before the
    // harness that holds the callback.
    if (first->exchange(false)) gate->wait();
  });
  h.speech->setFinalOnEndAudio("all of it");
  h.start({"listen"});
  ASSERT_TRUE(h.waitForStart());
  // Uses deliver and not deliverAndWait: the first buffer is blocked in its append, so waiting for
  // it to be handled would never return.
  for (float v : {0.1f, 0.2f, 0.3f, 0.4f}) ASSERT_TRUE(h.capture->deliver(testing::makeMono16k(std::vector<float>(160, v))));
  h.input->push("stop");
  // Polls for roughly ten seconds at least. The capture queue is still blocked here, so the
  // teardown has to happen without waiting for that queue.
  for (int i = 0; i < 10000 && h.capture->teardowns() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(h.capture->teardowns(), 1);
  // Only now can the queue go on. The three waiting buffers must be appended before the end of
  // audio is marked, hence 4 buffers at that moment.
  gate->signal();
  ASSERT_TRUE(h.log.waitForType("end"));
  EXPECT_EQ(h.status(), 0);
  auto request = h.speech->lastRequest();
  std::lock_guard g(request->m);
  EXPECT_EQ(request->buffers.size(), 4u);
  EXPECT_EQ(request->endAudioCalls, 1);
  EXPECT_EQ(request->buffersAtEndAudio, 4u);
}

TEST(SpeechSession, SignalDuringStartUpEndsOnceAndClosesCapture) {
  struct StartupRow {
    const char* name;
    std::function<void(HelperHarness&)> script;
  };
  const std::vector<StartupRow> rows{
      {"while the recognizer gets ready", [](HelperHarness& h) { h.speech->setReady(false); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HelperHarness h;
    row.script(h);
    h.start({"listen"});
    ASSERT_TRUE(h.log.waitForType("start"));
    ASSERT_TRUE(h.signal(15));
    // The recognizer is still not ready here, so the session must be able to end without it and
    // must have torn capture down exactly once.
    ASSERT_TRUE(h.log.waitForType("end"));
    EXPECT_EQ(h.status(), 0);
    EXPECT_FALSE(h.capture->running());
    EXPECT_EQ(h.capture->teardowns(), 1);
    h.speech->setReady(true);
    // The recognizer that becomes ready afterwards starts nothing that writes.
    if (auto task = h.speech->lastTask()) {
      task->result("after the end", true);
      task->drain();
    }
    EXPECT_EQ(h.log.nonLevelEvents(), (std::vector<Json>{typed("start"), typed("end")}));
  }
}

TEST(SpeechSession, RequestSettingsAndBuffersReachTheRequestUnchanged) {
  HelperHarness h;
  h.start({"listen"});
  ASSERT_TRUE(h.waitForStart());
  EXPECT_EQ(h.capture->queueLabel(), SpeechSession::captureQueueLabel);
  // The session asks capture for 16 kHz mono in 32-bit floats. The buffers below show that it also
  // takes what arrives in another format.
  const platform::StreamDescription f = *h.capture->requestedFormat();
  EXPECT_TRUE(f.isFloat && !f.isBigEndian && f.isNonInterleaved);
  EXPECT_EQ(f.sampleRate, 16000.0);
  EXPECT_EQ(f.channelsPerFrame, 1u);
  EXPECT_EQ(f.bitsPerChannel, 32u);

  // Differs from the requested format in rate and channels. It has to reach the request with its
  // own 44100 Hz description and the same bytes, without conversion.
  platform::SampleBuffer stereo = testing::makeFloatBuffer({0.1f, 0.2f, 0.3f, 0.4f}, 44100, 2);
  platform::SampleBuffer longer = testing::makeMono16k({0.5f, -0.5f});
  // Two frames of 4 bytes are 8 bytes, and the 12 added make 20. The frame count decides, so only
  // the first 8 may reach the request.
  longer.buffers[0].resize(longer.buffers[0].size() + 12, 0xAB);  // more bytes than frames: cut at the capacity
  platform::SampleBuffer notReady = testing::makeMono16k({0.5f});
  notReady.dataReady = false;
  platform::SampleBuffer noFrames = testing::makeMono16k({});
  for (auto* b : {&stereo, &longer, &notReady, &noFrames}) ASSERT_TRUE(h.capture->deliverAndWait(*b));

  auto request = h.speech->lastRequest();
  {
    std::lock_guard g(request->m);
    EXPECT_TRUE(request->partial);
    EXPECT_TRUE(request->punctuation);
    // Four buffers were delivered, but the one that is not ready and the one without frames are
    // left out.
    ASSERT_EQ(request->buffers.size(), 2u);
    EXPECT_EQ(request->buffers[0].format->sampleRate, 44100.0);
    EXPECT_EQ(request->buffers[0].buffers, stereo.buffers);
    EXPECT_EQ(request->buffers[1].buffers[0].size(), 8u);
    EXPECT_EQ(0, std::memcmp(request->buffers[1].buffers[0].data(), longer.buffers[0].data(), 8));
  }
  h.input->push("abort");
  EXPECT_EQ(h.status(), 0);
  EXPECT_EQ(h.capture->teardowns(), 1);
}

// Builds mono PCM at 16 kHz with values in the machine's byte order. Pass 16 or 32 for bits: the
// byte vector is sized from it, and any width but 16 is copied as 4-byte values. For example, 160
// values at 16 bits give 320 bytes.
platform::SampleBuffer integerBuffer(const std::vector<int64_t>& values, uint32_t bits) {
  platform::SampleBuffer b;
  platform::StreamDescription f;
  f.sampleRate = 16000;
  f.isSignedInteger = true;
  f.bitsPerChannel = bits;
  f.channelsPerFrame = 1;
  f.isNonInterleaved = true;
  b.format = f;
  b.frameCount = static_cast<int64_t>(values.size());
  std::vector<uint8_t> bytes(values.size() * bits / 8);
  for (size_t i = 0; i < values.size(); ++i) {
    if (bits == 16) {
      const int16_t v = static_cast<int16_t>(values[i]);
      std::memcpy(bytes.data() + 2 * i, &v, 2);
    } else {
      const int32_t v = static_cast<int32_t>(values[i]);
      std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
  }
  b.buffers.push_back(std::move(bytes));
  return b;
}

TEST(SpeechSession, LevelsAreSpacedAndScaledPerSampleLayout) {
  HelperHarness h;
  h.start({"listen"});
  ASSERT_TRUE(h.waitForStart());

  struct Step {
    double at;  // seconds on the session's clock
    platform::SampleBuffer buffer;
    std::optional<double> level;  // the "level" written, if any
  };
  // The level is four times the amplitude, capped at 1: 0.1 gives 0.4, and full scale gives 1.0.
  // Integers are first divided by their largest value, so 3277 / 32767 also gives about 0.4, and
  // the sign does not matter. A gap of 0.08 s since the last level is too short, while 0.09 s is
  // enough. The empty buffer at 0.60 must not restart this spacing, or the one at 0.61 would be
  // dropped.
  const std::vector<Step> steps{
      {0.00, testing::makeMono16k(std::vector<float>(160, 0.0f)), 0.0},       // silence
      {0.05, testing::makeMono16k(std::vector<float>(160, 1.0f)), std::nullopt},  // too soon
      {0.09, testing::makeMono16k(std::vector<float>(160, 1.0f)), 1.0},       // full scale
      {0.17, testing::makeMono16k(std::vector<float>(160, 0.1f)), std::nullopt},
      {0.18, testing::makeMono16k(std::vector<float>(160, 0.1f)), 0.4},
      {0.30, integerBuffer(std::vector<int64_t>(160, 3277), 16), 4.0 * 3277 / 32767},
      {0.40, integerBuffer(std::vector<int64_t>(160, 214748365), 32), 4.0 * 214748365 / 2147483647},
      {0.50, integerBuffer(std::vector<int64_t>(160, -2147483647), 32), 1.0},
      {0.60, testing::makeMono16k({}), std::nullopt},  // no frames: nothing, the clock is kept
      {0.61, testing::makeMono16k(std::vector<float>(160, 0.0f)), 0.0},
  };
  std::vector<double> expected;
  for (const auto& s : steps) {
    h.setClockSeconds(1000.0 + s.at);
    // Waits until the buffer is handled, so its level is timed by this step's clock and not by the
    // next one's.
    ASSERT_TRUE(h.capture->deliverAndWait(s.buffer));
    if (s.level) expected.push_back(*s.level);
  }
  std::vector<double> levels;
  for (const auto& e : h.log.events())
    if (e["type"] == "level") levels.push_back(e["value"].get<double>());
  // Must stop the test on a mismatch, because the loop below indexes both vectors with the same
  // counter.
  ASSERT_EQ(levels.size(), expected.size());
  for (size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], expected[i], 1e-6) << i;
  h.input->push("abort");
  EXPECT_EQ(h.status(), 0);
}

// Five threads try to end or feed the session at once, and whichever wins, there must be one "end"
// and status 0. Only the "end" lines are counted, because the other lines depend on which thread
// comes first.
TEST(SpeechSession, ConcurrentEndingsWriteExactlyOneEnd) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    HelperHarness h;
    h.speech->setFinalOnEndAudio("final words");
    h.start({"listen"});
    ASSERT_TRUE(h.waitForStart());
    // Fetched once before the threads start, so the result, the error and the later drain all go
    // to the same task.
    auto task = h.speech->lastTask();
    std::vector<std::thread> threads;
    threads.emplace_back([&] { h.input->push(round % 2 ? "stop" : "abort"); });
    threads.emplace_back([&] { h.signal(15); });
    threads.emplace_back([&] { h.capture->failRuntime("Connection terminated"); });
    // The result is final in every third round, and the control line alternates between stop and
    // abort, so the combinations repeat every six rounds.
    threads.emplace_back([&] { task->result("partial", round % 3 == 0); });
    threads.emplace_back([&] { task->error("com.example.decoder", 9, "boom"); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(h.status(), 0);
    // Lets callbacks that are still queued run before counting, so a second "end" written late
    // would be seen.
    task->drain();
    int ends = 0;
    for (const auto& t : h.log.types()) ends += t == "end";
    EXPECT_EQ(ends, 1);
  }
}

}  // namespace
}  // namespace brintle::speech
