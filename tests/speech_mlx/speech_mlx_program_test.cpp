/*
 * Runs whole commands through the program's entry function, from the argument list to the exit
 * status, using a ProgramHarness for hardware, model, input and output. Short commands go through
 * run(). Commands that block are started on a thread, steered by input lines, audio or a signal,
 * and then awaited. Tests wait for an event before the step that depends on it, because command,
 * decode queue and test run concurrently. The event order shows which checks come before loading
 * and whether a session was stopped or aborted.
 */
#include "speech_mlx/speech_mlx_program.h"

#include <gtest/gtest.h>

#include <fstream>

#include "program_harness.h"
#include "runtime/base64.h"

namespace brintle::speech_mlx {
namespace {

using namespace std::chrono_literals;
using runtime::Json;
using testing::RecognizerReply;
using testsupport::ProgramHarness;

Json typed(const char* t) { return Json{{"type", t}}; }
Json loading(const char* v) { return Json{{"type", "loading"}, {"variant", v}}; }
// Takes the first list by value and extends that copy; the tests use it to put the model directory
// after the command word.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- dispatch ---------------------------------------------------------------

TEST(MlxProgram, NoArgumentsAndProbeWriteTheProbeObject) {
  // A fresh harness for each command line, since a harness can run only one. No arguments means
  // the same as "probe", and extra arguments are ignored.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"probe"}, {"probe", "--model-dir", "x"}}) {
    ProgramHarness h;
    EXPECT_EQ(h.run(args), 0);
    auto ev = h.log.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], (Json{{"mlxSupported", true},
                           {"metalSupported", true},
                           {"metallibAvailable", true},
                           {"arch", platform::buildArchitecture()},
                           {"metalDevice", "Test CPU (4 threads)"}}));
  }
}

// The first argument is taken as the command word exactly as written, even if it looks like an
// option. A valid model directory follows, so status 2 can only come from the word.
TEST(MlxProgram, UnknownCommandWordsAreCaseSensitive) {
  for (const char* word : {"Listen", "PROBE", " serve", "help", "--model-dir"}) {
    ProgramHarness h;
    EXPECT_EQ(h.run({word, "--model-dir", h.modelDir.string()}), 2) << word;
    EXPECT_EQ(h.log.events(), (std::vector<Json>{Json{{"type", "error"}, {"code", "unknown_command"}, {"command", word}}}));
  }
  ProgramHarness h;
  EXPECT_EQ(h.run({"bad\xff"}), 2);  // the event is still written
  EXPECT_EQ(h.log.events().size(), 1u);
}

// The list goes out through writeRaw as one JSON line instead of as an event, so the host reads a
// bare array.
TEST(MlxProgram, DevicesWritesTheArrayWithoutJsonEvents) {
  ProgramHarness h;
  h.devicesReply = Json::array({Json{{"uid", "u"}, {"name", "n"}, {"transport", "usb"}, {"isDefault", true},
                                     {"isPhysical", true}}});
  EXPECT_EQ(h.run({"devices", "ignored"}), 0);
  EXPECT_EQ(h.raw, h.devicesReply.dump() + "\n");
  EXPECT_TRUE(h.log.lines().empty());

  ProgramHarness bad;
  bad.devicesReply = Json::array({Json{{"name", "\xff"}}});  // cannot be serialised
  // The invalid byte makes serialising fail. The command then writes an empty array and still
  // returns 0, so the host has something to parse.
  EXPECT_EQ(bad.run({"devices"}), 0);
  EXPECT_EQ(bad.raw, "[]\n");
}

// --- listen -----------------------------------------------------------------

TEST(MlxListen, MissingModelDirIsAUsageError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"listen"},
                                        {"listen", "--model-dir"},
                                        {"listen", "--model-dir", ""},
                                        {"serve"},
                                        {"serve", "--variant", "1.7b"}}) {
    ProgramHarness h;
    EXPECT_EQ(h.run(args), 2);
    EXPECT_EQ(h.log.events(), (std::vector<Json>{Json{{"type", "error"}, {"code", "missing_model_dir"}}}));
    EXPECT_TRUE(h.loads.empty());
  }
}

TEST(MlxListen, UnsupportedMachineExitsOne) {
  ProgramHarness h;
  // Has to be replaced before run(), because env() copies the pointer when the command starts.
  // With device and kernels both missing, only the device error is reported.
  h.compute = std::make_shared<testsupport::FakeComputeDevice>(std::nullopt, false);
  EXPECT_EQ(h.run(concat({"listen"}, h.modelArgs())), 1);
  EXPECT_EQ(h.log.events(), (std::vector<Json>{Json{
                                {"type", "error"}, {"code", "mlx_unsupported"}, {"message", "Metal GPU device unavailable"}}}));
}

TEST(MlxListen, DeniedMicrophoneComesBeforeLoading) {
  // Permission is settled before the slow model load, so there is no "loading" event. For
  // NotDetermined the request goes unanswered and times out after the harness's 20 ms, which
  // counts as a denial.
  for (auto status : {platform::MicAuthorization::Denied, platform::MicAuthorization::Restricted,
                      platform::MicAuthorization::NotDetermined}) {
    ProgramHarness h;
    h.hardware->setMicStatus(status);
    h.hardware->setMicRequestOutcome(std::nullopt);  // an undecided prompt is never answered
    EXPECT_EQ(h.run(concat({"listen"}, h.modelArgs())), 1);
    EXPECT_EQ(h.log.events(),
              (std::vector<Json>{Json{{"type", "error"}, {"code", "permission_denied"}, {"target", "mic"}}}));
    EXPECT_TRUE(h.loads.empty());
  }
}

TEST(MlxListen, ModelLoadFailure) {
  ProgramHarness h;
  h.loadError = "Missing vocab.json";
  // The variant stands before the model directory here, as option order does not matter. "loading"
  // is written before the attempt, so it precedes the error.
  EXPECT_EQ(h.run(concat({"listen", "--variant", "1.7b"}, h.modelArgs())), 1);
  EXPECT_EQ(h.log.events(), (std::vector<Json>{loading("1.7b"), Json{{"type", "error"},
                                                                    {"code", "model_load_failed"},
                                                                    {"message", "Missing vocab.json"}}}));
  ASSERT_EQ(h.loads.size(), 1u);
  EXPECT_EQ(h.loads[0].first, h.modelDir);
  EXPECT_EQ(h.loads[0].second, "morvick/Qwen3-ASR-1.7B-MLX-4bit");
}

// By now the model is loaded, so a failed start has to unload it again. No session began, hence no
// "end" here, whereas a serve session that fails to start does write one.
TEST(MlxListen, StartFailureUnloadsAndWritesNoEnd) {
  ProgramHarness h;
  h.hardware->setDevices({});
  EXPECT_EQ(h.run(concat({"listen"}, h.modelArgs())), 1);
  EXPECT_EQ(h.log.events(), (std::vector<Json>{loading("0.6b"), Json{{"type", "error"}, {"code", "no_audio_input"}}}));
  EXPECT_EQ(h.model->unloadCount(), 1);
}

// Follows a full listen session and checks that the options reach their targets: the trimmed
// hotwords become the context "Brintle, Qwen", "fr-FR" becomes the language "French", and the
// device uid selects the capture.
TEST(MlxListen, EndOfInputStopsNormally) {
  ProgramHarness h;
  std::ofstream(h.modelDir / "hotwords.txt") << "Brintle\r\n\r\n  Qwen  \r\n";
  h.model->setFallback(RecognizerReply::Text("hello there"));
  h.start(concat({"listen", "--locale", "fr-FR", "--device", "mic-uid"}, h.modelArgs()));
  // "start" shows that the capture is running. Audio delivered earlier would have no session to go
  // to.
  ASSERT_TRUE(h.log.waitForType("start"));
  EXPECT_TRUE(h.hasTerminationAction());
  ASSERT_TRUE(h.capture->deliverAndWait(testing::makeMono16k(std::vector<float>(12800, 0.2f))));
  ASSERT_TRUE(h.log.waitForType("result"));
  // Lines are compared exactly, so a leading blank or upper case is enough to make a command
  // unknown.
  h.write(" stop\nSTOP\nnonsense\n");  // none of these stops the session
  EXPECT_FALSE(h.log.waitForType("end", 1, 30ms));
  // For listen, end of input is a normal stop: the buffered audio still gets a final result. In
  // serve mode it aborts instead.
  h.closeInput();
  EXPECT_EQ(h.waitForExit(), 0);
  auto ev = h.log.nonLevelEvents();
  EXPECT_EQ(ev, (std::vector<Json>{loading("0.6b"), typed("start"),
                                   Json{{"type", "result"}, {"text", "hello there"}, {"isFinal", false}},
                                   Json{{"type", "result"}, {"text", "hello there"}, {"isFinal", true}}, typed("end")}));
  EXPECT_EQ(h.model->unloadCount(), 1);
  auto calls = h.model->calls();
  // The first call is the interim pass, which already has to carry context and language.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].options.context, std::optional<std::string>("Brintle, Qwen"));
  EXPECT_EQ(calls[0].options.language, std::optional<std::string>("French"));
  EXPECT_EQ(h.capture->openedDevice()->uid, "mic-uid");
}

// 3000 samples are too few for an interim pass in this setup, so a result can come only from the
// final pass. "stop" runs that pass and "abort" skips it, which makes one event the whole
// difference.
TEST(MlxListen, StopAndAbortLines) {
  for (const char* line : {"stop\n", "abort\n"}) {
    ProgramHarness h;
    h.model->setFallback(RecognizerReply::Text("words"));
    h.start(concat({"listen"}, h.modelArgs()));
    ASSERT_TRUE(h.log.waitForType("start"));
    h.capture->deliverAndWait(testing::makeMono16k(std::vector<float>(3000, 0.2f)));
    h.write(line);
    EXPECT_EQ(h.waitForExit(), 0);
    const bool abort = std::string(line) == "abort\n";
    std::vector<Json> expected{loading("0.6b"), typed("start")};
    if (!abort) expected.push_back(Json{{"type", "result"}, {"text", "words"}, {"isFinal", true}});
    expected.push_back(typed("end"));
    EXPECT_EQ(h.log.nonLevelEvents(), expected) << line;
  }
}

// The interim result is awaited first, so its presence and the absence of a final one prove an
// abort. The command still returns 0 by itself.
TEST(MlxListen, TerminationSignalAborts) {
  ProgramHarness h;
  h.model->setFallback(RecognizerReply::Text("partial"));
  h.start(concat({"listen"}, h.modelArgs()));
  ASSERT_TRUE(h.log.waitForType("start"));
  h.capture->deliverAndWait(testing::makeMono16k(std::vector<float>(12800, 0.2f)));
  ASSERT_TRUE(h.log.waitForType("result"));
  h.signal(SIGINT);
  EXPECT_EQ(h.waitForExit(), 0);
  auto ev = h.log.nonLevelEvents();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2]["isFinal"], false);
  EXPECT_EQ(ev[3], typed("end"));
}

// Once a session has started, a capture failure is reported as an error followed by "end", and the
// status stays 0. A failure before the start gives status 1 and no "end".
TEST(MlxListen, CaptureRuntimeErrorEndsWithStatusZero) {
  ProgramHarness h;
  h.start(concat({"listen"}, h.modelArgs()));
  ASSERT_TRUE(h.log.waitForType("start"));
  ::testing::internal::CaptureStderr();
  h.capture->failRuntime(std::string("stream died"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.waitForExit(), 0);
  EXPECT_EQ(h.log.nonLevelEvents(),
            (std::vector<Json>{loading("0.6b"), typed("start"),
                               Json{{"type", "error"}, {"code", "audio_engine_failed"}, {"message", "stream died"}},
                               typed("end")}));
}

// --- serve ------------------------------------------------------------------

TEST(MlxServe, ReadyCarriesVariantAndNoMicrophoneCheck) {
  ProgramHarness h;
  h.hardware->setMicStatus(platform::MicAuthorization::Denied);
  // The locale and device values are not real ones: serve gets both from each "start" command, so
  // they must not disturb start-up.
  h.start(concat({"serve", "--variant", "1.7b", "--locale", "xx", "--device", "yy"}, h.modelArgs()));
  ASSERT_TRUE(h.log.waitForType("ready"));
  h.closeInput();
  EXPECT_EQ(h.waitForExit(), 0);
  EXPECT_EQ(h.log.events(), (std::vector<Json>{loading("1.7b"), Json{{"type", "ready"}, {"variant", "1.7b"}}}));
  // Serve leaves through exitProcess as well as returning 0, so both are checked.
  EXPECT_EQ(h.exitCalls(), (std::vector<int>{0}));
  EXPECT_EQ(h.model->unloadCount(), 1);
  EXPECT_EQ(h.hardware->micRequests(), 0);
}

TEST(MlxServe, ModelLoadFailureExitsOne) {
  ProgramHarness h;
  // The loader returns null without throwing, which yields the fixed message. "ready" must not
  // follow, or the host would send commands to a server without a model.
  h.loadReturnsNothing = true;
  EXPECT_EQ(h.run(concat({"serve"}, h.modelArgs())), 1);
  EXPECT_EQ(h.log.events(), (std::vector<Json>{loading("0.6b"), Json{{"type", "error"},
                                                                    {"code", "model_load_failed"},
                                                                    {"message", "Failed to load Qwen3-ASR model"}}}));
}

TEST(MlxServe, SessionsOverTheHostProtocol) {
  ProgramHarness h;
  std::ofstream(h.modelDir / "hotwords.txt") << "alpha\n";
  // The reply contains the number of samples passed in, so the text reveals what each pass heard.
  // "heard 12800" for both interim and final shows that the final pass covers the whole session,
  // and "heard 4000" shows that nothing carries over to the next one.
  h.model->setResponder([](const testing::RecognizerCall& c) {
    return RecognizerReply::Text("heard " + std::to_string(c.audio.size()));
  });
  h.start(concat({"serve"}, h.modelArgs()));
  ASSERT_TRUE(h.log.waitForType("ready"));
  h.write("{\"type\":\"start\",\"locale\":\"en-US\"}\n");
  // Commands are handled on the other thread, so the test waits for the session before it delivers
  // audio.
  ASSERT_TRUE(h.log.waitForType("start"));
  h.capture->deliverAndWait(testing::makeMono16k(std::vector<float>(12800, 0.1f)));
  ASSERT_TRUE(h.log.waitForType("result"));
  h.write("{\"type\":\"stop\"}\n");
  ASSERT_TRUE(h.log.waitForType("end"));
  h.write("{\"type\":\"start_pcm\"}\n");
  // The 2 asks for the second "start"; the first is still in the log and would satisfy a plain
  // wait at once.
  ASSERT_TRUE(h.log.waitForType("start", 2));
  std::string pcm(4000 * 2, '\0');
  // Audio and "stop" go out in one write. Lines are handled in order, so all 4000 samples are in
  // the session before it stops.
  h.write("{\"type\":\"pcm\",\"data\":\"" + runtime::encodeBase64(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()) +
          "\"}\n{\"type\":\"stop\"}\n");
  ASSERT_TRUE(h.log.waitForType("end", 2));
  h.write("{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(h.waitForExit(), 0);
  EXPECT_EQ(h.log.nonLevelEvents(),
            (std::vector<Json>{loading("0.6b"), Json{{"type", "ready"}, {"variant", "0.6b"}}, typed("start"),
                               Json{{"type", "result"}, {"text", "heard 12800"}, {"isFinal", false}},
                               Json{{"type", "result"}, {"text", "heard 12800"}, {"isFinal", true}}, typed("end"),
                               typed("start"), Json{{"type", "result"}, {"text", "heard 4000"}, {"isFinal", true}},
                               typed("end")}));
  EXPECT_EQ(h.model->calls()[0].options.context, std::optional<std::string>("alpha"));
  EXPECT_EQ(h.model->unloadCount(), 1);
  // Both sessions share one model, so their passes must not overlap.
  EXPECT_FALSE(h.model->sawConcurrentUse());
}

// The signal arrives while the command is waiting for input, so the shutdown has to work from
// another thread without the read loop's help.
TEST(MlxServe, TerminationSignalShutsDown) {
  ProgramHarness h;
  h.model->setFallback(RecognizerReply::BlockUntilCancelled());
  h.start(concat({"serve"}, h.modelArgs()));
  ASSERT_TRUE(h.log.waitForType("ready"));
  h.write("{\"type\":\"start_pcm\"}\n");
  ASSERT_TRUE(h.log.waitForType("start"));
  h.signal(SIGTERM);
  ASSERT_TRUE(h.log.waitForType("end"));
  // The exit follows the "end" event, so it is polled for. Input is still open and the exit only
  // recorded, so the command's thread may go on reading until the harness closes the pipe.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (h.exitCalls().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(h.exitCalls(), (std::vector<int>{0}));
  // Read as soon as the exit is seen, so the unload has to happen before the exit call.
  EXPECT_EQ(h.model->unloadCount(), 1);
}

}  // namespace
}  // namespace brintle::speech_mlx
