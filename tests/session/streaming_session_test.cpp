/*
 * Runs a streaming speech session from start to finish against a scripted recognizer, fake
 * capture, fake audio hardware and a hand-driven clock, then compares the JSON events, recognizer
 * calls and stderr lines it leaves behind. Audio comes in either straight through PCM calls or as
 * captured buffers, builds up in the decode engine and is decoded in partial passes, with one
 * final pass on a normal stop. Passes run off the test thread, so tests wait on a logged result, a
 * pass-started signal or the done semaphore before the next step. Without those waits the number
 * of passes and the audio in each would depend on timing.
 */
#include "session/streaming_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "runtime/diagnostics.h"
#include "support/event_log.h"
#include "support/fake_audio_hardware.h"
#include "support/fake_capture.h"
#include "support/fake_recognizer.h"

namespace brintle::session {
namespace {

using namespace std::chrono_literals;
using runtime::Json;
using testing::EventLog;
using testing::FakeAudioHardware;
using testing::FakeCapture;
using testing::FakeDevice;
using testing::RecognizerReply;
using testing::ScriptedRecognizer;

std::vector<float> samples(size_t n, float v = 0.01f) { return std::vector<float>(n, v); }

// Time that moves only when a test calls advance(), so the spacing of level events can be checked
// without sleeping. The mutex is there because the session may read the time on another thread
// while the test thread moves it.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard g(m_);
    return t_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard g(m_);
    t_ += d;
  }

 private:
  mutable std::mutex m_;
  std::chrono::steady_clock::time_point t_{std::chrono::seconds(1000)};
};

// GoogleTest builds a new fixture for each test, so the log, recognizer and clock start fresh.
// Within one test they are shared by every session made through makeSession(), and recognizer
// calls add up across those sessions.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Diagnostic lines carry the prefix of the program the session runs in.
    runtime::setDiagnosticProgram("brintle-speech-mlx");
    hardware = std::make_shared<FakeAudioHardware>(
        std::vector<FakeDevice>{{7, "usb-mic", "USB Mic", platform::TransportCode::usb, true, 1}}, 7);
    capture = FakeCapture::create();
    decodeQueue = std::make_shared<runtime::SerialQueue>("com.brintle.pc-app.qwen3asr",
                                                         runtime::QueuePriority::UserInteractive);
  }
  // Lets decode work that is still queued finish before the members it may use are destroyed.
  void TearDown() override { decodeQueue->drain(); }

  SessionPlatform platform() {
    SessionPlatform p;
    p.audio = capture->services(hardware);
    p.makeConverter = capture->converterFactory();
    // Captures the address of the clock, so later advance() calls are seen by the session. A
    // session must therefore not ask for the time after the fixture is gone.
    p.now = [c = &clock] { return c->now(); };
    p.engineWaitTimeout = 5ms;
    return p;
  }
  std::shared_ptr<QwenStreamingSession> makeSession(bool unloadOnFinish = false,
                                                    std::optional<std::string> hotwords = std::nullopt) {
    return QwenStreamingSession::create(recognizer, std::move(hotwords), decodeQueue, unloadOnFinish, platform());
  }
  // The five-second limit turns a session that does not finish into a failed assertion instead of
  // a hung test run.
  bool waitDone(QwenStreamingSession& s) { return s.doneSemaphore().waitFor(5s); }

  EventLog log;
  // Created with the fixture itself, unlike the hardware, capture and queue, which stay null until
  // SetUp() runs.
  std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
  std::shared_ptr<FakeAudioHardware> hardware;
  std::shared_ptr<FakeCapture> capture;
  std::shared_ptr<runtime::SerialQueue> decodeQueue;
  ManualClock clock;
};

Json result(const std::string& text, bool isFinal) { return Json{{"type", "result"}, {"text", text}, {"isFinal", isFinal}}; }
Json typed(const std::string& type) { return Json{{"type", type}}; }

// --- PCM mode ---------------------------------------------------------------

TEST_F(SessionTest, PcmSessionTranscribesWithSessionOptionsAndFinishesInOrder) {
  recognizer->push(RecognizerReply::Text("hello", {1, 2, 3, 4, 5, 6, 7}));
  recognizer->push(RecognizerReply::Text("hello world"));
  auto session = makeSession(false, std::string("Brintle, Qwen"));
  std::atomic<int> finishCalls{0};
  ASSERT_TRUE(session->startPcm(std::string("en-US"), [&] { ++finishCalls; }));
  ASSERT_TRUE(session->decodeEngine()->enqueue(samples(12800)));
  // Waiting for the partial result fixes the first pass at 12800 samples. Stopping earlier could
  // cancel that pass, and the event list would lose "hello".
  ASSERT_TRUE(log.waitForType("result"));
  // Too little new audio for another partial pass, so exactly two recognizer calls are expected:
  // the partial and the final.
  session->decodeEngine()->enqueue(samples(3000));
  session->stop(false);
  ASSERT_TRUE(waitDone(*session));

  EXPECT_EQ(log.events(), (std::vector<Json>{typed("start"), result("hello", false), result("hello world", true),
                                             typed("end")}));
  EXPECT_EQ(finishCalls.load(), 1);
  auto calls = recognizer->calls();
  // An assertion that leaves the test, because indexing calls[0] and calls[1] below would be
  // undefined with fewer entries.
  ASSERT_EQ(calls.size(), 2u);
  const auto& o = calls[0].options;
  EXPECT_EQ(calls[0].sampleRate, 16000);
  EXPECT_EQ(o.maxTokens, 192);
  // The locale "en-US" given at the start reaches the recognizer as a language name.
  EXPECT_EQ(o.language, std::optional<std::string>("English"));
  EXPECT_EQ(o.context, std::optional<std::string>("Brintle, Qwen"));
  EXPECT_EQ(o.repetitionPenalty, 1.0f);
  EXPECT_EQ(o.noRepeatNgramSize, 0);
  EXPECT_EQ(o.temperature, 0.0f);
  // The audio here lasts under one second, so these two lines check the option values passed on,
  // not their effect on a long input.
  EXPECT_EQ(o.longInputThresholdSeconds, 15.0);
  EXPECT_EQ(o.longInputNoRepeatNgramSize, 3);
  EXPECT_FALSE(recognizer->lastExpectLanguageHeader.load());  // language forced: no header expected
  // The final pass decodes the whole recording again, not just the new part: 12800 + 3000 = 15800
  // samples.
  EXPECT_EQ(calls[1].audio.size(), 15800u);
  EXPECT_EQ(recognizer->unloadCount(), 0);
  EXPECT_FALSE(recognizer->sawConcurrentUse());
}

TEST_F(SessionTest, PcmSessionWithoutAudioWritesStartThenEnd) {
  auto session = makeSession();
  // The finish callback may be null; the session must still reach its end without one.
  ASSERT_TRUE(session->startPcm(std::nullopt, nullptr));
  session->stop(false);
  ASSERT_TRUE(waitDone(*session));
  // With no audio there is no final pass, and so no final result either, not even one with empty
  // text.
  EXPECT_EQ(log.events(), (std::vector<Json>{typed("start"), typed("end")}));
  EXPECT_EQ(recognizer->callCount(), 0u);
}

TEST_F(SessionTest, AutomaticLanguageExpectsLanguageHeader) {
  recognizer->push(RecognizerReply::Text("x", {1, 2, 3, 4, 5, 6}));
  auto session = makeSession();
  // No language is given, so the option must stay unset and the recognizer must be told to expect
  // a language header in the output.
  session->startPcm(std::nullopt, nullptr);
  session->decodeEngine()->enqueue(samples(12800));
  ASSERT_TRUE(log.waitForType("result"));
  session->stop(true);
  ASSERT_TRUE(waitDone(*session));
  EXPECT_TRUE(recognizer->lastExpectLanguageHeader.load());
  EXPECT_FALSE(recognizer->calls()[0].options.language.has_value());
}

TEST_F(SessionTest, SecondStopIsIgnoredButAbortAfterStopCancelsTheFinalPass) {
  // The partial pass running at the stop is superseded (cancelled); the final
  // pass that replaces it blocks until the abort.
  recognizer->push(RecognizerReply::BlockUntilCancelled("never written"));
  recognizer->push(RecognizerReply::BlockUntilCancelled("never written either"));
  auto session = makeSession();
  session->startPcm(std::nullopt, nullptr);
  session->decodeEngine()->enqueue(samples(12800));
  // The partial pass has to be running before the stop. Otherwise the stop could come first and
  // leave only one recognizer call instead of two.
  ASSERT_TRUE(recognizer->passStarted.waitFor(5s));
  session->stop(false);
  ASSERT_TRUE(recognizer->passStarted.waitFor(5s));  // the final pass
  session->stop(false);  // does nothing
  EXPECT_FALSE(session->doneSemaphore().waitFor(30ms));  // the blocked final pass still runs
  // An abort still takes effect after a normal stop, whereas the repeated normal stop above did
  // not. It is what frees the blocked final pass.
  session->stop(true);
  ASSERT_TRUE(waitDone(*session));
  EXPECT_EQ(log.events(), (std::vector<Json>{typed("start"), typed("end")}));
  const auto calls = recognizer->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].cancelled);
  EXPECT_TRUE(calls[1].cancelled);
  // The cancelled partial pass used up no audio: the final pass gets the same 12800 samples again.
  EXPECT_EQ(calls[1].audio.size(), 12800u);
}

TEST_F(SessionTest, StopDuringPartialPassGivesOneFinalOverAllAudioThenEnd) {
  recognizer->push(RecognizerReply::Text("hello", {1, 2, 3, 4, 5, 6, 7}));
  recognizer->push(RecognizerReply::BlockUntilCancelled("superseded"));
  recognizer->push(RecognizerReply::Text("hello world"));
  auto session = makeSession();
  std::atomic<int> finishCalls{0};
  session->startPcm(std::string("en-US"), [&] { ++finishCalls; });
  session->enqueuePcm(samples(12800));
  ASSERT_TRUE(log.waitForType("result"));
  session->enqueuePcm(samples(16000));
  // Two waits because two passes signal: the first takes the signal left by the finished "hello"
  // pass, the second waits for the blocked pass. With only one wait, the stop could arrive before
  // the second pass had begun.
  ASSERT_TRUE(recognizer->passStarted.waitFor(5s));
  ASSERT_TRUE(recognizer->passStarted.waitFor(5s));
  session->stop(false);
  ASSERT_TRUE(waitDone(*session));
  EXPECT_EQ(log.events(), (std::vector<Json>{typed("start"), result("hello", false), result("hello world", true),
                                             typed("end")}));
  const auto calls = recognizer->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].cancelled);
  // Audio from before and after the first result, including what the cancelled pass was given:
  // 12800 + 16000 = 28800.
  EXPECT_EQ(calls[2].audio.size(), 28800u);
  // The "hello" pass returned seven tokens and the last five are held back, which leaves {1, 2}.
  // The cancelled pass adds nothing to the prefix.
  EXPECT_EQ(calls[2].prefixTokens, (std::vector<int32_t>{1, 2}));  // the prefix of the last completed pass
  EXPECT_EQ(finishCalls.load(), 1);
}

TEST_F(SessionTest, AbortBeforeAnyTextWritesOnlyEnd) {
  // Text that would show up in the log if the abort let a final pass publish its result.
  recognizer->setFallback(RecognizerReply::Text("would be final"));
  auto session = makeSession();
  session->startPcm(std::nullopt, nullptr);
  session->decodeEngine()->enqueue(samples(5000));
  session->stop(true);
  session->stop(false);  // a stop after an abort does nothing
  ASSERT_TRUE(waitDone(*session));
  // The start event is already written by the time of the abort, so it stays in the log ahead of
  // the end event.
  EXPECT_EQ(log.events(), (std::vector<Json>{typed("start"), typed("end")}));
}

TEST_F(SessionTest, UnloadOnFinishReleasesTheModelBeforeEnd) {
  for (bool unload : {false, true}) {
    log.clear();
    // A new model per round, because the unload count adds up and would carry over from one round
    // to the next.
    auto model = std::make_shared<ScriptedRecognizer>();
    auto session = QwenStreamingSession::create(model, std::nullopt, decodeQueue, unload, platform());
    // Starting at -1 separates a callback that did not run from one that ran and saw no unload.
    std::atomic<int> unloadsAtFinish{-1};
    // Reads the count inside the callback, which proves the model was unloaded before the callback
    // ran and not merely by the time the session was done.
    session->startPcm(std::nullopt, [&] { unloadsAtFinish = model->unloadCount(); });
    session->stop(false);
    ASSERT_TRUE(waitDone(*session));
    EXPECT_EQ(model->unloadCount(), unload ? 1 : 0);
    EXPECT_EQ(unloadsAtFinish.load(), unload ? 1 : 0);
  }
}

TEST_F(SessionTest, WaitUntilDoneReleasesEveryWaiter) {
  auto session = makeSession();
  session->startPcm(std::nullopt, nullptr);
  std::atomic<int> released{0};
  std::thread a([&] { session->waitUntilDone(); ++released; });
  std::thread b([&] { session->waitUntilDone(); ++released; });
  // The threads may reach their wait before or after the session finishes, and both orders must
  // release them. If only one waiter were woken, a join below would hang.
  session->stop(true);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
}

// --- capture mode -----------------------------------------------------------

TEST_F(SessionTest, CaptureFastPathFeedsSamplesUnchangedAndStopKeepsLastAudio) {
  // Each reply names the number of samples it was given, so the event texts show how much audio
  // each pass covered.
  recognizer->setResponder([](const testing::RecognizerCall& c) {
    return RecognizerReply::Text(std::string("n") + std::to_string(c.audio.size()));
  });
  auto session = makeSession();
  std::atomic<int> finishCalls{0};
  // The second argument requests a device, the third decides whether a failed start also writes an
  // end event, and the fourth holds samples to decode ahead of live audio. The third is false
  // here, yet a session that did start still writes its end event.
  ASSERT_TRUE(session->start(std::nullopt, std::nullopt, false, {}, [&] { ++finishCalls; }));
  EXPECT_EQ(capture->openedDevice()->uid, "usb-mic");
  EXPECT_EQ(capture->queueLabel(), "com.brintle.pc-app.qwen3asr.capture");
  auto fmt = capture->requestedFormat();
  ASSERT_TRUE(fmt.has_value());
  EXPECT_TRUE(fmt->isFloat && !fmt->isBigEndian && fmt->isNonInterleaved);
  EXPECT_EQ(fmt->sampleRate, 16000);
  EXPECT_EQ(fmt->channelsPerFrame, 1u);
  EXPECT_EQ(fmt->bitsPerChannel, 32u);

  // Values climb from 0 to 0.099 and repeat every 100 samples, so scaled, shifted or reordered
  // audio would fail the exact comparison below.
  std::vector<float> ramp(12800);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 100) / 1000.0f;
  ASSERT_TRUE(capture->deliverAndWait(testing::makeMono16k(ramp)));
  ASSERT_TRUE(log.waitForType("result"));
  // Delivered but not yet handled when the stop comes: still in the final pass.
  ASSERT_TRUE(capture->deliver(testing::makeMono16k(samples(700))));
  session->stop(false);
  ASSERT_TRUE(waitDone(*session));

  auto calls = recognizer->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].audio, ramp);
  // The 700 samples still queued at the stop are included: 12800 + 700 = 13500.
  EXPECT_EQ(calls.back().audio.size(), 13500u);
  // Level events are left out because their place among the results depends on thread timing.
  auto ev = log.nonLevelEvents();
  EXPECT_EQ(ev, (std::vector<Json>{typed("start"), result("n12800", false), result("n13500", true), typed("end")}));
  EXPECT_EQ(log.types().front(), "start");
  EXPECT_EQ(capture->teardowns(), 1);  // stop tore down; finish found nothing left
  // Once the stop has torn capture down, a new buffer is refused.
  EXPECT_FALSE(capture->deliver(testing::makeMono16k(samples(10))));
  EXPECT_EQ(finishCalls.load(), 1);
}

TEST_F(SessionTest, InitialSamplesArePassedBeforeLiveAudio) {
  recognizer->setFallback(RecognizerReply::Text("pre"));
  auto session = makeSession();
  // No buffer is delivered in this test, so the result can come only from these samples. Their
  // value of 0.5 differs from the helper's default.
  ASSERT_TRUE(session->start(std::nullopt, std::nullopt, true, samples(12800, 0.5f), nullptr));
  ASSERT_TRUE(log.waitForType("result"));
  session->stop(true);
  ASSERT_TRUE(waitDone(*session));
  EXPECT_EQ(recognizer->calls()[0].audio, samples(12800, 0.5f));
}

TEST_F(SessionTest, LevelEventsAreMeteredAndSpaced) {
  auto session = makeSession();
  ASSERT_TRUE(session->start(std::nullopt, std::nullopt, false, {}, nullptr));
  // A level is four times the root mean square, capped at 1: a constant 0.1 gives 0.4.
  capture->deliverAndWait(testing::makeMono16k(samples(320, 0.1f)));
  clock.advance(50ms);
  capture->deliverAndWait(testing::makeMono16k(samples(320, 0.1f)));  // too soon: no level
  clock.advance(40ms);
  // Spacing counts from the last level written, not from the last buffer. This one comes only 40
  // ms after the skipped buffer but 90 ms after the first, so it is metered.
  capture->deliverAndWait(testing::makeMono16k(samples(320, 0.9f)));  // 90 ms after the first
  clock.advance(200ms);
  capture->deliverAndWait(testing::makeMono16k(samples(320, -0.05f)));
  session->stop(true);
  ASSERT_TRUE(waitDone(*session));

  std::vector<double> levels;
  for (const auto& e : log.events())
    if (e["type"] == "level") levels.push_back(e["value"].get<double>());
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_NEAR(levels[0], 0.4, 1e-6);
  EXPECT_DOUBLE_EQ(levels[1], 1.0);  // 0.9 x 4 is capped
  // Squaring removes the sign: a constant -0.05 gives 4 x 0.05 = 0.2.
  EXPECT_NEAR(levels[2], 0.2, 1e-6);
  EXPECT_EQ(log.types().front(), "start");
}

TEST_F(SessionTest, NonFiniteCapturedSamplesAreSilence) {
  recognizer->setFallback(RecognizerReply::Text("x"));
  auto session = makeSession();
  ASSERT_TRUE(session->start(std::nullopt, std::nullopt, false, {}, nullptr));
  std::vector<float> audio = samples(12800, 0.25f);
  // Every even index becomes NaN, and index 1 becomes infinite below, which leaves 6400 - 1 = 6399
  // usable samples.
  for (size_t i = 0; i < audio.size(); i += 2) audio[i] = std::numeric_limits<float>::quiet_NaN();
  audio[1] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(capture->deliverAndWait(testing::makeMono16k(audio)));
  ASSERT_TRUE(log.waitForType("result"));
  session->stop(true);
  ASSERT_TRUE(waitDone(*session));

  std::vector<Json> levels;
  for (const auto& e : log.events())
    if (e["type"] == "level") levels.push_back(e["value"]);
  ASSERT_EQ(levels.size(), 1u);
  // JSON has no way to write NaN, so a level computed from unfiltered samples might not come back
  // as a number.
  ASSERT_TRUE(levels[0].is_number()) << levels[0].dump();
  // Silenced samples still count in the average: 4 x 0.25 x sqrt(6399 / 12800) is about 0.707.
  // Leaving them out of the divisor would give 1.0.
  EXPECT_NEAR(levels[0].get<double>(), 4 * 0.25 * std::sqrt((6400.0 - 1) / 12800.0), 1e-5);
  const auto calls = recognizer->calls();
  ASSERT_FALSE(calls.empty());
  // Bad samples are replaced by zero, not removed, so the length and the position of the good ones
  // stay the same.
  std::vector<float> expected = samples(12800, 0.25f);
  for (size_t i = 0; i < expected.size(); i += 2) expected[i] = 0.0f;
  expected[1] = 0.0f;
  EXPECT_EQ(calls[0].audio, expected);
}

TEST_F(SessionTest, NoLevelAfterStopRequested) {
  auto session = makeSession();
  ASSERT_TRUE(session->start(std::nullopt, std::nullopt, false, {}, nullptr));
  // A buffer queued before the stop is still handled during the drain, but
  // meters nothing once the stop is requested.
  recognizer->setFallback(RecognizerReply::BlockUntilCancelled());
  capture->deliver(testing::makeMono16k(samples(320, 0.3f)));
  session->stop(false);
  session->stop(true);
  ASSERT_TRUE(waitDone(*session));
  size_t levels = 0;
  for (const auto& t : log.types()) levels += t == "level";
  // The buffer may be handled before the stop, which writes one level, or after it, which writes
  // none. Both orders are accepted.
  EXPECT_LE(levels, 1u);
}

TEST_F(SessionTest, SlowPathConvertsWithOneConverterPerFormat) {
  recognizer->setFallback(RecognizerReply::Text(""));
  auto session = makeSession();
  ASSERT_TRUE(session->start(std::nullopt, std::nullopt, false, {}, nullptr));
  std::vector<float> stereo(2048, 0.25f);  // 1024 frames, 2 channels, 48 kHz
  capture->deliverAndWait(testing::makeFloatBuffer(stereo, 48000, 2));
  capture->deliverAndWait(testing::makeFloatBuffer(stereo, 48000, 2));
  EXPECT_EQ(capture->convertersCreated(), 1);
  // A new sample rate and channel count need a new converter; the second stereo buffer above
  // reused the first one.
  capture->deliverAndWait(testing::makeFloatBuffer(std::vector<float>(441, 0.25f), 44100, 1));
  EXPECT_EQ(capture->convertersCreated(), 2);
  // Mono float within 1 Hz of 16000 takes the fast path: no converter.
  capture->deliverAndWait(testing::makeFloatBuffer(std::vector<float>(160, 0.25f), 15999.5, 1));
  EXPECT_EQ(capture->convertersCreated(), 2);
  // Tiny buffer: the capacity floor of 64 frames.
  capture->deliverAndWait(testing::makeFloatBuffer(std::vector<float>(10, 0.25f), 44100, 1));

  auto calls = capture->converterCalls();
  // Five buffers were delivered, but the one at 15999.5 Hz went around the converter.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].capacity, 358);  // ceil(16000/48000 x 1024) + 16
  EXPECT_EQ(calls[2].capacity, 176);  // ceil(16000/44100 x 441) + 16
  // ceil(16000/44100 x 10) + 16 is only 20, so the floor applies.
  EXPECT_EQ(calls[3].capacity, 64);
  // The reused converter carried its position into the second buffer (342 +
  // 341); then 160 converted, 160 fast-path and 4 converted samples.
  EXPECT_EQ(session->decodeEngine()->bufferedSampleCount(), 342 + 341 + 160 + 160 + 4);
  session->stop(true);
  ASSERT_TRUE(waitDone(*session));
}

TEST_F(SessionTest, BrokenBuffersAreDroppedSilently) {
  auto session = makeSession();
  ASSERT_TRUE(session->start(std::nullopt, std::nullopt, false, {}, nullptr));
  // Each buffer below breaks one thing in an otherwise usable one, so each check for bad input is
  // reached separately.
  platform::SampleBuffer notReady = testing::makeMono16k(samples(100));
  notReady.dataReady = false;
  platform::SampleBuffer noFormat = testing::makeMono16k(samples(100));
  noFormat.format.reset();
  platform::SampleBuffer noBuffers = testing::makeMono16k(samples(100));
  noBuffers.buffers.clear();
  platform::SampleBuffer tiny = testing::makeMono16k({});
  // Three bytes are less than one 32-bit float, so there is no whole sample to read.
  tiny.buffers[0] = {1, 2, 3};
  platform::SampleBuffer zeroFrames = testing::makeFloatBuffer({}, 48000, 2);
  for (auto* b : {&notReady, &noFormat, &noBuffers, &tiny, &zeroFrames}) capture->deliverAndWait(*b);
  capture->setConverterFails(true);
  // A well-formed buffer of 48 stereo frames, dropped only because its conversion fails.
  capture->deliverAndWait(testing::makeFloatBuffer(std::vector<float>(96, 0.1f), 48000, 2));
  EXPECT_EQ(session->decodeEngine()->bufferedSampleCount(), 0);
  session->stop(true);
  ASSERT_TRUE(waitDone(*session));
  // Dropped buffers write no level and no error, and the session keeps running until it is
  // stopped.
  EXPECT_EQ(log.types(), (std::vector<std::string>{"start", "end"}));
}

TEST_F(SessionTest, DiagnosticLineNamesDeviceAndRequest) {
  ::testing::internal::CaptureStderr();
  auto session = makeSession();
  // Set before the start, since the diagnostic line reports the lid state as it is when capture
  // begins.
  hardware->setLidClosed(true);
  ASSERT_TRUE(session->start(std::nullopt, std::nullopt, false, {}, nullptr));
  session->stop(true);
  ASSERT_TRUE(waitDone(*session));
  auto second = makeSession();
  ASSERT_TRUE(second->start(std::nullopt, std::string(" usb-mic "), false, {}, nullptr));
  second->stop(true);
  ASSERT_TRUE(waitDone(*second));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[brintle-speech-mlx] capture device name=\"USB Mic\" uid=\"usb-mic\" requested=\"auto\" "
                     "clamshellClosed=true\n"),
            std::string::npos)
      << err;
  // The requested device is printed just as it was given, spaces included. With no request the
  // line says "auto", as checked above.
  EXPECT_NE(err.find("requested=\" usb-mic \" clamshellClosed=true\n"), std::string::npos) << err;
}

// --- start failures ---------------------------------------------------------

struct StartFailureCase {
  const char* name;
  bool noDevice;
  // Values are given in this order: the error from opening the input, whether the input can be
  // attached, and whether capture is running after the start.
  testing::CaptureScript script;
  Json error;
};

TEST_F(SessionTest, StartFailuresWriteErrorAndEndOnlyWhenAsked) {
  const StartFailureCase cases[] = {
      {"no device", true, {}, Json{{"type", "error"}, {"code", "no_audio_input"}}},
      {"input fails",
       false,
       {std::string("device busy"), true, true},
       Json{{"type", "error"}, {"code", "audio_engine_failed"}, {"message", "device busy"}}},
      {"not attachable", false, {std::nullopt, false, true}, Json{{"type", "error"}, {"code", "no_audio_input"}}},
      {"not running",
       false,
       {std::nullopt, true, false},
       Json{{"type", "error"}, {"code", "audio_engine_failed"}, {"message", "Audio capture session failed to start"}}},
  };
  for (const auto& c : cases) {
    for (bool emitEnd : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (emitEnd ? " (serve)" : " (listen)"));
      log.clear();
      // Set again in every round, because the hardware is shared and the first case empties its
      // device list.
      hardware->setDevices(c.noDevice ? std::vector<FakeDevice>{}
                                      : std::vector<FakeDevice>{{7, "usb-mic", "USB Mic", platform::TransportCode::usb, true, 1}});
      capture->setScript(c.script);
      // Unloading is switched on so that the zero count at the end means something: a failed start
      // must not unload even then.
      auto session = makeSession(true);
      std::atomic<int> finishCalls{0};
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(session->start(std::nullopt, std::nullopt, emitEnd, samples(100), [&] { ++finishCalls; }));
      // GoogleTest allows one stderr capture at a time, so it has to be closed before the next
      // round opens another.
      std::string err = ::testing::internal::GetCapturedStderr();
      // A zero timeout, because a failed start must already have finished the session when it
      // returns, with no stop() needed.
      EXPECT_TRUE(session->doneSemaphore().waitFor(0ms));
      std::vector<Json> expected{c.error};
      if (emitEnd) expected.push_back(typed("end"));
      // No start event is expected: the error comes first, followed by the end event only if asked
      // for.
      EXPECT_EQ(log.events(), expected);
      EXPECT_EQ(finishCalls.load(), 1);
      EXPECT_FALSE(capture->running());
      if (c.script.openError) {
        EXPECT_NE(err.find("[brintle-speech-mlx] AVCaptureDeviceInput failed: device busy\n"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(recognizer->unloadCount(), 0);  // a failed start leaves the model to its owner
}

// --- runtime errors ---------------------------------------------------------

TEST_F(SessionTest, RuntimeErrorAbortsWithErrorThenEnd) {
  recognizer->setFallback(RecognizerReply::Text("partial"));
  auto session = makeSession();
  ASSERT_TRUE(session->start(std::nullopt, std::nullopt, false, {}, nullptr));
  capture->deliverAndWait(testing::makeMono16k(samples(12800)));
  ASSERT_TRUE(log.waitForType("result"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(capture->failRuntime(std::string("device unplugged")));
  // Read right after the failure is raised, so the diagnostic must be written before failRuntime()
  // returns.
  std::string err = ::testing::internal::GetCapturedStderr();
  // Nobody calls stop() here; the runtime error alone has to end the session.
  ASSERT_TRUE(waitDone(*session));
  EXPECT_EQ(log.nonLevelEvents(),
            (std::vector<Json>{typed("start"), result("partial", false),
                               Json{{"type", "error"}, {"code", "audio_engine_failed"}, {"message", "device unplugged"}},
                               typed("end")}));
  EXPECT_EQ(err, "[brintle-speech-mlx] AVCaptureSession runtime error: device unplugged\n");
}

TEST_F(SessionTest, RuntimeErrorWithoutDescriptionUsesDefaultText) {
  auto session = makeSession();
  ASSERT_TRUE(session->start(std::nullopt, std::nullopt, false, {}, nullptr));
  ::testing::internal::CaptureStderr();
  capture->failRuntime(std::nullopt);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(waitDone(*session));
  // Index 1 follows the start event. No buffer was delivered, so no level event can come in
  // between.
  EXPECT_EQ(log.events()[1],
            (Json{{"type", "error"}, {"code", "audio_engine_failed"}, {"message", "AVCaptureSession runtime error"}}));
}

TEST_F(SessionTest, RuntimeErrorAfterStopWritesOnlyTheDiagnostic) {
  recognizer->setFallback(RecognizerReply::BlockUntilCancelled());
  auto session = makeSession();
  ASSERT_TRUE(session->start(std::nullopt, std::nullopt, false, {}, nullptr));
  // Feeds the engine directly instead of through capture, so no level is metered and the event
  // list at the end can be exact.
  session->decodeEngine()->preload(samples(12800));
  ASSERT_TRUE(recognizer->passStarted.waitFor(5s));
  // Kept before the stop, because teardown detaches the handler and it could not be fetched from a
  // live session later.
  auto handler = capture->lastRuntimeErrorHandler();
  ASSERT_TRUE(handler);
  session->stop(false);  // the final pass is still blocked: the session has not finished
  EXPECT_FALSE(capture->failRuntime(std::string("late")));  // torn down: no handler attached
  ::testing::internal::CaptureStderr();
  // Calling the kept handler imitates a late notification. It still writes the stderr line, but
  // after a stop it must add no error event.
  handler(std::string("late"));  // a notification already on its way
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[brintle-speech-mlx] AVCaptureSession runtime error: late\n");
  session->stop(true);
  ASSERT_TRUE(waitDone(*session));
  EXPECT_EQ(log.types(), (std::vector<std::string>{"start", "end"}));
}

}  // namespace
}  // namespace brintle::session
