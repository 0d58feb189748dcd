/*
 * Drives the serve loop's runner without a process around it: handleLine() takes one JSON command,
 * run() feeds it from a reader until shutdown or end of input. Commands collect prefill audio,
 * start a microphone or PCM session, and stop or abort it. Recognition happens on the shared
 * decode queue, so tests wait for an event or a semaphore before looking at results. Exits are
 * recorded rather than performed, which lets tests inspect the state after a shutdown.
 */
#include "speech_mlx/serve_runner.h"

#include <gtest/gtest.h>

#include "audio/microphone_access.h"
#include "speech_mlx/runtime_checks.h"
#include "runtime/base64.h"
#include "support/event_log.h"
#include "support/fake_audio_hardware.h"
#include "support/fake_capture.h"
#include "support/fake_recognizer.h"

namespace brintle::speech_mlx {
namespace {

using namespace std::chrono_literals;
using runtime::Json;
using testing::RecognizerReply;

// Writes each sample low byte first, so -2 becomes FE FF. Going through uint16_t makes the shift
// act on the plain bit pattern of negative samples.
std::string pcmBase64(const std::vector<int16_t>& s) {
  std::vector<uint8_t> bytes;
  for (int16_t v : s) {
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF));
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
  return runtime::encodeBase64(bytes.data(), bytes.size());
}
std::string pcmLine(const char* type, size_t count, int16_t value) {
  return Json{{"type", type}, {"data", pcmBase64(std::vector<int16_t>(count, value))}}.dump();
}

// Builds a runner on fakes for each test, with one microphone that is also the default device. The
// fixture keeps its own pointer to the decode queue so that it can drain it.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hardware = std::make_shared<testing::FakeAudioHardware>(
        std::vector<testing::FakeDevice>{{3, "mic-uid", "Desk Mic", platform::TransportCode::usb, true, 1}}, 3);
    capture = testing::FakeCapture::create();
    decodeQueue = std::make_shared<runtime::SerialQueue>("com.brintle.pc-app.qwen3asr");
    ServeRunnerDependencies deps;
    deps.sessionPlatform.audio = capture->services(hardware);
    deps.sessionPlatform.engineWaitTimeout = 5ms;
    // Holds its own reference to the hardware and gives up on an unanswered permission request
    // after 20 ms.
    deps.requestMic = [hw = hardware] { return audio::requestMicIfNeeded(*hw, 20ms); };
    // Takes the mutex because shutdown() may be called from another thread, as the signal test
    // does.
    deps.exitProcess = [this](int status) {
      std::lock_guard g(m);
      exits.push_back(status);
    };
    runner = QwenServeRunner::create(model, std::nullopt, decodeQueue, std::move(deps));
  }
  // Shuts down only if the test has not done so, then drains the queue so that no queued work
  // outlives the members it may use.
  void TearDown() override {
    if (exitCalls().empty()) runner->shutdown();
    decodeQueue->drain();
  }
  std::vector<int> exitCalls() {
    std::lock_guard g(m);
    return exits;
  }
  // Polls because the session is cleared by a finish callback, which may run slightly after its
  // "end" event is visible. The state is read once more at the end, so the answer does not depend
  // on which loop condition failed.
  bool waitIdle() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runner->activeSession() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return !runner->activeSession();
  }

  testing::EventLog log;
  std::shared_ptr<testing::ScriptedRecognizer> model = std::make_shared<testing::ScriptedRecognizer>();
  std::shared_ptr<testing::FakeAudioHardware> hardware;
  std::shared_ptr<testing::FakeCapture> capture;
  std::shared_ptr<runtime::SerialQueue> decodeQueue;
  std::shared_ptr<QwenServeRunner> runner;
  std::mutex m;
  std::vector<int> exits;
};

Json typed(const char* t) { return Json{{"type", t}}; }

// 600000 samples arrive and the oldest 120000 are dropped. That leaves 180000 from the first line,
// at indexes 0 to 179999, followed by all 300000 of the second. Samples are scaled by 1/32768.
TEST_F(RunnerTest, PrefillKeepsTheLast480000Samples) {
  runner->handleLine(pcmLine("prefill_pcm", 300000, 1000));
  runner->handleLine(pcmLine("prefill_pcm", 300000, 2000));
  const auto& p = runner->prefilledPcm();
  ASSERT_EQ(p.size(), 480000u);
  EXPECT_EQ(p.front(), 1000.0f / 32768.0f);
  EXPECT_EQ(p[179999], 1000.0f / 32768.0f);
  EXPECT_EQ(p[180000], 2000.0f / 32768.0f);
  EXPECT_EQ(p.back(), 2000.0f / 32768.0f);
  runner->handleLine(R"({"type":"prefill_reset"})");
  EXPECT_TRUE(runner->prefilledPcm().empty());
  EXPECT_TRUE(log.lines().empty());
}

// The prefill moves into the session, so audio sent ahead of "start" is recognised first and does
// not leak into the next session.
TEST_F(RunnerTest, StartTakesThePrefillAndTheNextStartBeginsEmpty) {
  model->setFallback(RecognizerReply::Text("pre"));
  runner->handleLine(pcmLine("prefill_pcm", 12800, 4096));
  runner->handleLine(R"({"type":"start","locale":"en-US","device":"mic-uid"})");
  EXPECT_TRUE(runner->prefilledPcm().empty());
  // The pass runs on the decode queue, so calls()[0] may be read only after its result has
  // appeared. The expected value is 4096 / 32768 = 0.125.
  ASSERT_TRUE(log.waitForType("result"));
  EXPECT_EQ(model->calls()[0].audio, std::vector<float>(12800, 0.125f));
  EXPECT_EQ(model->calls()[0].options.language, std::optional<std::string>("English"));
  EXPECT_EQ(capture->openedDevice()->uid, "mic-uid");
  runner->handleLine(R"({"type":"stop"})");
  ASSERT_TRUE(log.waitForType("end"));
  // Waits until the runner has let go of the first session, so the second start begins from idle
  // instead of replacing a session.
  ASSERT_TRUE(waitIdle());

  runner->handleLine(R"({"type":"start"})");
  auto second = runner->activeSession();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->decodeEngine()->bufferedSampleCount(), 0);
  EXPECT_EQ(log.nonLevelEvents(), (std::vector<Json>{typed("start"),
                                                     Json{{"type", "result"}, {"text", "pre"}, {"isFinal", false}},
                                                     Json{{"type", "result"}, {"text", "pre"}, {"isFinal", true}},
                                                     typed("end"), typed("start")}));
}

TEST_F(RunnerTest, StopKeepsThePrefillAbortEmptiesIt) {
  runner->handleLine(pcmLine("prefill_pcm", 100, 1));
  runner->handleLine(R"({"type":"stop"})");
  EXPECT_EQ(runner->prefilledPcm().size(), 100u);
  runner->handleLine(R"({"type":"abort"})");
  EXPECT_TRUE(runner->prefilledPcm().empty());
  EXPECT_TRUE(log.lines().empty());  // no session: nothing happens
}

// Replacing a session aborts it: despite 4000 buffered samples and a reply ready in the model, no
// pass runs and no final result is written. The old "end" comes before the new "start", so the
// host sees sessions strictly one after another.
TEST_F(RunnerTest, StartWhileRunningEndsTheOldSessionFirst) {
  model->setFallback(RecognizerReply::Text("would be final"));
  runner->handleLine(R"({"type":"start_pcm"})");
  auto first = runner->activeSession();
  runner->handleLine(pcmLine("pcm", 4000, 100));
  runner->handleLine(R"({"type":"start_pcm","locale":5})");
  auto second = runner->activeSession();
  EXPECT_NE(first, second);
  EXPECT_EQ(log.events(), (std::vector<Json>{typed("start"), typed("end"), typed("start")}));
  EXPECT_EQ(model->callCount(), 0u);
  // A non-text locale counts as absent: automatic language.
  runner->handleLine(pcmLine("pcm", 12800, 100));
  ASSERT_TRUE(log.waitForType("result"));
  EXPECT_FALSE(model->calls()[0].options.language.has_value());
}

// Audio without a session is dropped, not saved as prefill. After "stop" the session takes no
// more, and with nothing buffered it ends without calling the model.
TEST_F(RunnerTest, PcmIsIgnoredWithoutSessionAndRefusedAfterStop) {
  runner->handleLine(pcmLine("pcm", 20000, 100));
  EXPECT_TRUE(log.lines().empty());
  runner->handleLine(R"({"type":"start_pcm"})");
  // Held here because the runner may drop its own pointer as soon as the session finishes.
  auto session = runner->activeSession();
  runner->handleLine(R"({"type":"stop"})");
  runner->handleLine(pcmLine("pcm", 20000, 100));
  ASSERT_TRUE(session->doneSemaphore().waitFor(5s));
  EXPECT_EQ(model->callCount(), 0u);
  EXPECT_EQ(log.events(), (std::vector<Json>{typed("start"), typed("end")}));
}

TEST_F(RunnerTest, OnlyJsonStopStops) {
  runner->handleLine(R"({"type":"start_pcm"})");
  auto session = runner->activeSession();
  runner->handleLine("stop");
  // A bare "stop" is not JSON and must change nothing. The short wait is expected to time out.
  EXPECT_FALSE(session->doneSemaphore().waitFor(30ms));
  // Blanks, tabs and a trailing CR around the object are accepted, so hosts that end lines with CR
  // LF work.
  runner->handleLine(" \t {\"type\":\"stop\"}  \r");
  EXPECT_TRUE(session->doneSemaphore().waitFor(5s));
  EXPECT_TRUE(waitIdle());
}

// The permission check comes after the prefill is taken but before a capture is created. The host
// still gets an "end", so each start it sends is closed by one.
TEST_F(RunnerTest, RefusedStartWritesErrorAndEndOnly) {
  hardware->setMicStatus(platform::MicAuthorization::Denied);
  runner->handleLine(pcmLine("prefill_pcm", 100, 1));
  runner->handleLine(R"({"type":"start"})");
  EXPECT_EQ(log.events(), (std::vector<Json>{Json{{"type", "error"}, {"code", "permission_denied"}, {"target", "mic"}},
                                             typed("end")}));
  EXPECT_TRUE(runner->prefilledPcm().empty());  // the taken prefill is dropped
  EXPECT_FALSE(runner->activeSession());
  EXPECT_EQ(capture->capturesCreated(), 0);
}

TEST_F(RunnerTest, FailedCaptureStartLeavesRunnerIdle) {
  // Permission is still granted here, so the start passes that check and fails later, when no
  // input device is found.
  hardware->setDevices({});
  runner->handleLine(R"({"type":"start"})");
  EXPECT_EQ(log.events(), (std::vector<Json>{Json{{"type", "error"}, {"code", "no_audio_input"}}, typed("end")}));
  EXPECT_FALSE(runner->activeSession());
}

// A finish callback belongs to one session and clears the runner only if that session is still the
// active one. Without this comparison, a late callback from the first session would drop the
// second while it runs.
TEST_F(RunnerTest, StaleFinishCallbackDoesNotClearNewerSession) {
  runner->handleLine(R"({"type":"start_pcm"})");
  auto first = runner->activeSession();
  auto staleCallback = runner->finishCallback(first);
  runner->handleLine(R"({"type":"start_pcm"})");
  auto second = runner->activeSession();
  ASSERT_NE(first, second);
  staleCallback();
  EXPECT_EQ(runner->activeSession(), second);
  // The real callback of the current session clears it.
  second->stop(true);
  ASSERT_TRUE(second->doneSemaphore().waitFor(5s));
  EXPECT_TRUE(waitIdle());
}

// End of input counts as an abort: the 3000 buffered samples produce no final result. The model is
// unloaded once, and run() returns because the exit function only records the status.
TEST_F(RunnerTest, EndOfInputAbortsUnloadsAndExits) {
  model->setFallback(RecognizerReply::Text("never final"));
  auto input = runtime::LineReader::fromString("{\"type\":\"start_pcm\"}\n" + pcmLine("pcm", 3000, 5) + "\n");
  EXPECT_EQ(runner->run(*input), 0);
  EXPECT_EQ(log.events(), (std::vector<Json>{typed("start"), typed("end")}));
  EXPECT_EQ(exitCalls(), (std::vector<int>{0}));
  EXPECT_EQ(model->unloadCount(), 1);
}

TEST_F(RunnerTest, ShutdownCommandEndsTheLoopAndSecondShutdownExitsAtOnce) {
  auto input = runtime::LineReader::fromString(pcmLine("prefill_pcm", 10, 1) + "\n{\"type\":\"shutdown\"}\n{\"type\":\"start_pcm\"}\n");
  EXPECT_EQ(runner->run(*input), 0);
  EXPECT_TRUE(runner->prefilledPcm().empty());
  EXPECT_TRUE(log.lines().empty());  // the line after "shutdown" was never read
  EXPECT_EQ(exitCalls(), (std::vector<int>{0}));
  // A repeated shutdown goes straight to the exit call, so the exit count grows while the unload
  // count stays at one.
  runner->shutdown();  // e.g. SIGTERM during the shutdown
  EXPECT_EQ(exitCalls(), (std::vector<int>{0, 0}));
  EXPECT_EQ(model->unloadCount(), 1);
}

// The model blocks until it is cancelled, so the shutdown has to cancel the running pass; merely
// waiting for it would hang.
TEST_F(RunnerTest, SignalShutdownWhileSessionRuns) {
  model->setFallback(RecognizerReply::BlockUntilCancelled());
  runner->handleLine(R"({"type":"start_pcm"})");
  runner->handleLine(pcmLine("pcm", 12800, 5));
  // Makes sure the shutdown meets a pass in progress, not one still waiting in the queue.
  ASSERT_TRUE(model->passStarted.waitFor(5s));
  std::thread signalThread([&] { runner->shutdown(); });
  signalThread.join();
  EXPECT_EQ(log.events(), (std::vector<Json>{typed("start"), typed("end")}));
  EXPECT_EQ(exitCalls(), (std::vector<int>{0}));
  EXPECT_EQ(model->unloadCount(), 1);
  // A start that races with the shutdown does not begin a session.
  EXPECT_FALSE(runner->handleLine(R"({"type":"start_pcm"})"));
  EXPECT_EQ(exitCalls(), (std::vector<int>{0, 0}));
  EXPECT_EQ(log.events().size(), 2u);
}

TEST_F(RunnerTest, MalformedLinesAreIgnoredSilently) {
  // A parser that recurses per bracket could exhaust the stack on 200000 levels, so depth has to
  // be limited during parsing.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  // Builds an otherwise valid prefill command, so a stored sample shows whether the line was
  // accepted. The outer object counts as a level: depth 63 makes 64 in total and passes, depth 64
  // makes 65 and fails.
  auto nestedMember = [](size_t depth) {
    return "{\"type\":\"prefill_pcm\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
           ",\"data\":\"AAAA\"}";
  };
  // "AA==" is valid base64 but decodes to one byte, less than a sample, so nothing is stored. The
  // text with a zero byte is built with an explicit length, since a plain C string would end
  // there.
  const std::vector<std::string> lines = {
      "", "   ", "stop", "{", "[]", "42", "\"start\"", "null", "{}", "{\"type\":1}", "{\"type\":null}",
      "{\"type\":[\"stop\"]}", "{\"type\":{\"t\":\"stop\"}}", "{\"kind\":\"stop\"}", "{\"type\":\"Start\"}",
      "{\"type\":\"unknown\"}", "{\"type\":\"prefill_pcm\",\"data\":5}", "{\"type\":\"prefill_pcm\"}",
      "{\"type\":\"prefill_pcm\",\"data\":\"***\"}", "{\"type\":\"prefill_pcm\",\"data\":\"AA==\"}",
      "{\"type\":\"prefill_pcm\",\"data\":\"AAA\"}", "{\"type\":\"prefill_pcm\",\"data\":\"A===\"}",
      "{\"type\":\"pcm\",\"data\":\"AAAA\"}", "{\"type\":\"stop\"} trailing", "{\"type\":\"stop\xff\"}",
      "{\"type\":\"prefill_pcm\",\"data\":\"\xff\xfe\"}", std::string("{\"type\":\"st\0op\"}", 17), deep,
      "{\"type\":\"stop\",}", "{'type':'stop'}",
      // Nesting beyond the limit makes the line invalid, whatever the command.
      nestedMember(64), nestedMember(200000)};
  for (const auto& l : lines) EXPECT_TRUE(runner->handleLine(l));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(runner->prefilledPcm().empty());
  // Nested values within the limit are skipped, the command itself still counts.
  runner->handleLine(nestedMember(63));
  EXPECT_EQ(runner->prefilledPcm().size(), 1u);  // "AAAA" is 3 bytes: one sample, odd byte ignored
  EXPECT_FALSE(runner->activeSession());
}

TEST_F(RunnerTest, VeryLongLines) {
  // 24 MB of base64 (9 M samples) into the prefill: only the last 480000 stay.
  std::string data(24u << 20, 'A');
  runner->handleLine("{\"type\":\"prefill_pcm\",\"data\":\"" + data + "\"}");
  EXPECT_EQ(runner->prefilledPcm().size(), 480000u);
  // 30 MB of garbage and an unterminated 30 MB text: nothing happens.
  runner->handleLine(std::string(30u << 20, 'x'));
  runner->handleLine("{\"type\":\"pcm\",\"data\":\"" + std::string(30u << 20, 'B'));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace brintle::speech_mlx
