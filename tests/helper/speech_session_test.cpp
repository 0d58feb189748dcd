/*
 * Runs the listen command over fakes for the microphone, capture, speech recognition, input lines,
 * signals and clock, which HelperHarness holds. A test scripts the fakes, calls h.start, waits for
 * the "start" event, and then drives the session through the same fakes until a control line,
 * closed input, a signal or an error ends it. The exit status and the logged JSON events are the
 * outcome checked. Cases that differ only in script and expected events are Row tables run by
 * runRows; request contents, level timing and racing endings have tests of their own.
 */
#include "helper/speech_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "helper_harness.h"

namespace brintle::helper {
namespace {

using platform::MicAuthorization;
using platform::SpeechAuthorization;
using runtime::Json;
using testsupport::HelperHarness;

// Events are compared whole, so this form also requires that the event has no "message" key.
Json error(const char* code) { return Json{{"type", "error"}, {"code", code}}; }
Json error(const char* code, const char* message) {
  return Json{{"type", "error"}, {"code", code}, {"message", message}};
}
Json typed(const char* type) { return Json{{"type", type}}; }
Json result(const char* text, bool isFinal) { return Json{{"type", "result"}, {"text", text}, {"isFinal", isFinal}}; }

// Waits until the fake request has seen end of audio.
bool waitForEndAudio(HelperHarness& h) {
  // Tries 500 times, 2 ms apart, so it gives up with false after about a second.
  for (int i = 0; i < 500; ++i) {
    if (auto r = h.speech->lastRequest()) {
      // The mutex guards the request's counters against the session's threads, and is released
      // again before each sleep.
      std::lock_guard g(r->m);
      if (r->endAudioCalls > 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// One session with its complete outcome. Status 0 marks a session that reaches "start", and only
// then is act called; the rows with status 1 leave act null.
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
    // A session that fails to start never writes "start", so waiting for it could not succeed.
    if (row.status == 0) {
      ASSERT_TRUE(h.log.waitForType("start"));
      if (row.act) row.act(h);
    }
    // The status comes before the log on purpose: a row may push "stop" and return at once, and
    // its events are complete only when the program has ended.
    EXPECT_EQ(h.status(), row.status);
    // Comparing the whole list also catches extra, missing and reordered events.
    EXPECT_EQ(h.log.nonLevelEvents(), row.expected);
  }
}

TEST(SpeechSession, StartFailuresAndRecognitionErrorsFollowTheFailureTable) {
  const std::vector<Row> rows{
      {"microphone denied: speech not asked",
       [](HelperHarness& h) {
         h.hardware->setMicStatus(MicAuthorization::Denied);
         h.speech->setStatus(SpeechAuthorization::NotDetermined);
       },
       nullptr,
       {{{"type", "error"}, {"code", "permission_denied"}, {"target", "mic"}, {"mic", "denied"},
         {"speech", "not-determined"}}},
       1},
      {"microphone prompt never answered",
       [](HelperHarness& h) {
         h.hardware->setMicStatus(MicAuthorization::NotDetermined);
         // An empty outcome stands for a prompt nobody answers. The session must then give up and
         // report the status as still "not-determined".
         h.hardware->setMicRequestOutcome(std::nullopt);
       },
       nullptr,
       {{{"type", "error"}, {"code", "permission_denied"}, {"target", "mic"}, {"mic", "not-determined"},
         {"speech", "authorized"}}},
       1},
      {"speech restricted after asking",
       [](HelperHarness& h) {
         h.speech->setStatus(SpeechAuthorization::NotDetermined);
         // The status is undecided at first and becomes restricted only through the request, so
         // the event has to carry the status read after asking.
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
         // Nothing is supported and nothing can be created here, while the next row has an en-US
         // entry marked false. Both end in the same code.
         h.speech->setSupported({});
         h.speech->setCreatable({});
       },
       nullptr, {error("speech_unavailable")}, 1},
      {"recognizer unavailable", [](HelperHarness& h) { h.speech->setCreatable({{"en-US", false}}); }, nullptr,
       {error("speech_unavailable")}, 1},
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
         // Once "start" is out, a failure is an event followed by "end", and the status stays 0.
         // The cancel count is read as soon as failRuntime returns, so the task must be cancelled,
         // once, by then.
         ASSERT_TRUE(h.capture->failRuntime("Connection terminated"));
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
         // Domain and code together silence an error: noSpeech here and cancelled in the next row
         // write nothing, while the foreign domain with code 7 above is reported with its
         // description.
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
         // Without this wait the error could overtake the stop and be reported, as in the row for
         // an error while running.
         ASSERT_TRUE(waitForEndAudio(h));
         h.speech->lastTask()->error("com.example.decoder", 7, "Decoder failed");
       },
       {typed("start"), typed("end")}, 0},
      {"final result never delivered after stop: end after the grace time", nullptr,
       [](HelperHarness& h) { h.input->push("stop"); }, {typed("start"), typed("end")}, 0},
  };
  runRows(rows);
}

TEST(SpeechSession, ControlLinesAndEndOfInput) {
  // Makes the fake answer end of audio with a final result, so a stopped session can end on that
  // result instead of waiting out the grace time.
  auto finalOnEnd = [](HelperHarness& h) { h.speech->setFinalOnEndAudio("hello world"); };
  const std::vector<Row> rows{
      {"stop: partials, the final result, end", finalOnEnd,
       [](HelperHarness& h) {
         h.speech->lastTask()->result("hello", false);
         // Draining before the stop gets the partial result handled first, which fixes the
         // expected order.
         h.speech->lastTask()->drain();
         h.input->push("stop");
       },
       {typed("start"), result("hello", false), result("hello world", true), typed("end")}, 0},
      {"garbage lines are ignored, then stop", finalOnEnd,
       [](HelperHarness& h) {
         // These differ from the control words by case, a blank, JSON wrapping or an extra letter,
         // or are empty or invalid UTF-8. The session must read past them all to reach the real
         // stop.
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
         // The line is handled on another thread, so the cancel count is read only after "end" has
         // been logged.
         ASSERT_TRUE(h.log.waitForType("end"));
         EXPECT_EQ(h.speech->lastTask()->cancels(), 1);
       },
       {typed("start"), typed("end")}, 0},
      {"a result still on its way after the end is dropped", nullptr,
       [](HelperHarness& h) {
         ASSERT_TRUE(h.capture->failRuntime("Connection terminated"));
         h.speech->lastTask()->result("late words", false);
         // The late result is drained so that it has had its chance to reach the log before the
         // comparison; nothing may follow "end".
         h.speech->lastTask()->drain();
       },
       {typed("start"), error("audio_engine_failed", "Connection terminated"), typed("end")}, 0},
      {"signal: abort", nullptr, [](HelperHarness& h) { ASSERT_TRUE(h.signal(15)); }, {typed("start"), typed("end")},
       0},
      {"second stop and a signal after stop are ignored", finalOnEnd,
       [](HelperHarness& h) {
         h.input->push("stop");
         h.input->push("stop");
         // The second stop may arrive while the session is still stopping, but the signal, SIGINT,
         // is sent only after "end".
         ASSERT_TRUE(h.log.waitForType("end"));
         ASSERT_TRUE(h.signal(2));
       },
       {typed("start"), result("hello world", true), typed("end")}, 0},
  };
  runRows(rows);
}

TEST(SpeechSession, RequestSettingsAndBuffersReachTheRequestUnchanged) {
  HelperHarness h;
  h.start({"listen"});
  ASSERT_TRUE(h.log.waitForType("start"));
  EXPECT_EQ(h.capture->queueLabel(), SpeechSession::captureQueueLabel);
  // This is the format asked of the capture side: mono 32-bit float at 16 kHz in native
  // little-endian order. Delivered buffers may still differ from it, as the stereo one below does.
  const platform::StreamDescription f = *h.capture->requestedFormat();
  EXPECT_TRUE(f.isFloat && !f.isBigEndian && f.isNonInterleaved);
  EXPECT_EQ(f.sampleRate, 16000.0);
  EXPECT_EQ(f.channelsPerFrame, 1u);
  EXPECT_EQ(f.bitsPerChannel, 32u);

  // At 44.1 kHz with two channels this differs from the requested format, yet it must arrive with
  // its own rate and bytes, neither resampled nor mixed down.
  platform::SampleBuffer stereo = testing::makeFloatBuffer({0.1f, 0.2f, 0.3f, 0.4f}, 44100, 2);
  platform::SampleBuffer longer = testing::makeMono16k({0.5f, -0.5f});
  longer.buffers[0].resize(longer.buffers[0].size() + 12, 0xAB);  // more bytes than frames: cut at the capacity
  platform::SampleBuffer notReady = testing::makeMono16k({0.5f});
  notReady.dataReady = false;
  platform::SampleBuffer noFrames = testing::makeMono16k({});
  for (auto* b : {&stereo, &longer, &notReady, &noFrames}) ASSERT_TRUE(h.capture->deliverAndWait(*b));

  auto request = h.speech->lastRequest();
  {
    // The lock covers only this block, because the abort below makes the session use the request
    // again.
    std::lock_guard g(request->m);
    EXPECT_TRUE(request->partial);
    EXPECT_TRUE(request->punctuation);
    // Four buffers were delivered, but the one that is not ready and the one without frames must
    // not reach the request.
    ASSERT_EQ(request->buffers.size(), 2u);
    EXPECT_EQ(request->buffers[0].format->sampleRate, 44100.0);
    EXPECT_EQ(request->buffers[0].buffers, stereo.buffers);
    // Two mono float frames take 2 × 4 = 8 bytes. The buffer holds 20 after the padding, and the
    // last 12 must be cut off.
    EXPECT_EQ(request->buffers[1].buffers[0].size(), 8u);
    EXPECT_EQ(0, std::memcmp(request->buffers[1].buffers[0].data(), longer.buffers[0].data(), 8));
  }
  h.input->push("abort");
  EXPECT_EQ(h.status(), 0);
  EXPECT_EQ(h.capture->teardowns(), 1);
}

// Builds a mono signed integer buffer at 16 kHz. bits must be 16 or 32: any other width takes the
// 4-byte branch, while the storage is sized from bits. For 160 values that is 320 or 640 bytes.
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

// The samples in each buffer share one magnitude, so the expected level is four times that
// magnitude, capped at 1: 0.1 gives 0.4 and 1.0 gives 1.0. Integer samples are first divided by
// their largest positive value, and the sign does not matter.
TEST(SpeechSession, LevelsAreSpacedAndScaledPerSampleLayout) {
  HelperHarness h;
  h.start({"listen"});
  ASSERT_TRUE(h.log.waitForType("start"));

  struct Step {
    double at;  // seconds on the session's clock
    platform::SampleBuffer buffer;
    std::optional<double> level;  // the "level" written, if any
  };
  // The gap is counted from the last level written, not the last buffer. After the level at 0.09,
  // the buffer at 0.17 is 0.08 s later and too soon, while 0.18 is 0.09 s later and gets one. The
  // empty buffer at 0.60 must not restart the gap, so 0.61 still writes, 0.11 s after 0.50.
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
    // The clock is set before each delivery, and deliverAndWait finishes with one buffer before
    // the next time is set, so each buffer is judged at its own time.
    h.setClockSeconds(1000.0 + s.at);
    ASSERT_TRUE(h.capture->deliverAndWait(s.buffer));
    if (s.level) expected.push_back(*s.level);
  }
  std::vector<double> levels;
  for (const auto& e : h.log.events())
    if (e["type"] == "level") levels.push_back(e["value"].get<double>());
  // A fatal check, since the loop below indexes both lists by the same position.
  ASSERT_EQ(levels.size(), expected.size());
  // The tolerance is tight enough to tell the divisors apart: 3277 over 32767 gives 0.400037, over
  // 32768 it would give 0.400024.
  for (size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], expected[i], 1e-6) << i;
  h.input->push("abort");
  EXPECT_EQ(h.status(), 0);
}

// Five threads race to end or feed one session. Whichever wins, the program must exit with 0 and
// write "end" once.
TEST(SpeechSession, ConcurrentEndingsWriteExactlyOneEnd) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    HelperHarness h;
    h.speech->setFinalOnEndAudio("final words");
    h.start({"listen"});
    ASSERT_TRUE(h.log.waitForType("start"));
    auto task = h.speech->lastTask();
    std::vector<std::thread> threads;
    // Odd rounds stop and even rounds abort, and every third round sends its result as final, so
    // any six rounds in a row cover all four pairings.
    threads.emplace_back([&] { h.input->push(round % 2 ? "stop" : "abort"); });
    threads.emplace_back([&] { h.signal(15); });
    threads.emplace_back([&] { h.capture->failRuntime("Connection terminated"); });
    threads.emplace_back([&] { task->result("partial", round % 3 == 0); });
    threads.emplace_back([&] { task->error("com.example.decoder", 9, "boom"); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(h.status(), 0);
    // Callbacks still queued get to run before the count, so a second "end" written late would be
    // seen.
    task->drain();
    int ends = 0;
    for (const auto& t : h.log.types()) ends += t == "end";
    EXPECT_EQ(ends, 1);
  }
}

}  // namespace
}  // namespace brintle::helper
