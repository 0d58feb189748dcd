// The brintle-speech-mlx binary as the host sees it: exit statuses and JSON
// lines for the start-up paths, and (when a generated model directory is
// available) the serve loop fed with malformed and very long lines, sessions,
// and termination by end of input and by signal.
//
// The model-backed tests run on a generated random-weight model (see
// modelDir in cli_helpers.h): the texts are arbitrary, the pipeline and protocol real.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech_mlx/process/cli_helpers.h"

namespace brintle::clitest {
namespace {

// --- start-up paths -----------------------------------------------------------

TEST(MlxCli, NoArgumentsWritesTheProbeObject) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"probe"}, {"probe", "extra"}}) {
    ChildRun r = runToEnd(args);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.events.size(), 1u) << r.out;
    const Json& p = r.events[0];
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p.size(), 5u) << p.dump();
    for (const char* key : {"mlxSupported", "metalSupported", "metallibAvailable"}) EXPECT_TRUE(p[key].is_boolean()) << key;
#if defined(__x86_64__)
    EXPECT_EQ(p["arch"], "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(p["arch"], "arm64");
#endif
    EXPECT_TRUE(p["metalDevice"].is_string() || p["metalDevice"].is_null());
    EXPECT_EQ(p["metalSupported"], !p["metalDevice"].is_null());
    EXPECT_EQ(p["mlxSupported"], p["metalSupported"].get<bool>() && p["metallibAvailable"].get<bool>());
    EXPECT_EQ(r.out.back(), '\n');
  }
}

TEST(MlxCli, UnknownCommand) {
  ChildRun r = runToEnd({"Listen", "--model-dir", "/tmp"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.events, (std::vector<Json>{Json{{"type", "error"}, {"code", "unknown_command"}, {"command", "Listen"}}}));
}

TEST(MlxCli, MissingModelDir) {
  for (std::vector<std::string> args : {std::vector<std::string>{"listen", "--model-dir"},
                                        {"listen", "--model-dir", ""},
                                        {"listen", "--variant", "1.7b"},
                                        {"serve"},
                                        {"serve", "--model-dir", ""}}) {
    ChildRun r = runToEnd(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.events, (std::vector<Json>{Json{{"type", "error"}, {"code", "missing_model_dir"}}}));
  }
}

TEST(MlxCli, DevicesWritesAnArray) {
  ChildRun r = runToEnd({"devices"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.events.size(), 1u) << r.out;
  EXPECT_TRUE(r.events[0].is_array());
}

TEST(MlxCli, ServeWithMissingModelDirectory) {
  if (!machineSupported()) {
    ChildRun r = runToEnd({"serve", "--model-dir", "/nonexistent/brintle"});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0]["code"], "mlx_unsupported");
    return;
  }
  ChildRun r = runToEnd({"serve", "--model-dir", "/nonexistent/brintle", "--variant", "1.7b"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.events.size(), 2u) << r.out;
  EXPECT_EQ(r.events[0], (Json{{"type", "loading"}, {"variant", "1.7b"}}));
  EXPECT_EQ(r.events[1]["type"], "error");
  EXPECT_EQ(r.events[1]["code"], "model_load_failed");
  EXPECT_TRUE(r.events[1]["message"].is_string());
  EXPECT_FALSE(r.events[1]["message"].get<std::string>().empty());
}

TEST(MlxCli, ListenChecksTheMicrophoneBeforeLoading) {
  if (!machineSupported()) GTEST_SKIP() << "this CPU cannot run the kernels";
  // Whatever the audio server answers, the microphone is decided first: a
  // refusal ends before "loading"; otherwise the missing directory fails the
  // load. Either way the status is 1 and no session event follows.
  for (std::vector<std::string> env : {std::vector<std::string>{}, {"PULSE_SERVER=unix:/nonexistent/brintle-pulse"}}) {
    ChildRun r = runToEnd({"listen", "--model-dir", "/nonexistent/brintle"}, "", env);
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.events.empty()) << r.out;
    if (r.events[0].value("type", "") == "error") {
      EXPECT_EQ(r.events, (std::vector<Json>{Json{{"type", "error"}, {"code", "permission_denied"}, {"target", "mic"}}}));
    } else {
      ASSERT_EQ(r.events.size(), 2u) << r.out;
      EXPECT_EQ(r.events[0], (Json{{"type", "loading"}, {"variant", "0.6b"}}));
      EXPECT_EQ(r.events[1]["code"], "model_load_failed");
    }
  }
}

// --- with a model -------------------------------------------------------------

TEST(MlxCliModel, ServeIgnoresBadInputAndRunsSessions) {
  auto dir = modelDir();
  if (!dir) GTEST_SKIP() << "no test model: generator or tokenizer files missing";
  if (!machineSupported()) GTEST_SKIP() << "this CPU cannot run the kernels";
  Child c({"serve", "--model-dir", dir->string()});
  ASSERT_TRUE(c.waitForType("ready")) << c.rawOut() << c.err();
  auto first = c.events();
  EXPECT_EQ(first[0], (Json{{"type", "loading"}, {"variant", "0.6b"}}));

  // Ignored lines: nothing may be written for any of them.
  std::string bad;
  bad += "\n   \nstop\n{\n[]\n42\nnull\n\"start\"\n{\"type\":1}\n{\"type\":null}\n{\"kind\":\"stop\"}\n";
  bad += "{\"type\":\"Start\"}\n{\"type\":\"pcm\",\"data\":\"AAAA\"}\n{\"type\":\"prefill_pcm\",\"data\":5}\n";
  bad += "{\"type\":\"prefill_pcm\",\"data\":\"@@@\"}\n{\"type\":\"prefill_pcm\",\"data\":\"AAA\"}\n";
  bad += "{\"type\":\"stop\xff\"}\n" + std::string(100000, '[') + "\n";
  bad += std::string(30u << 20, 'x') + "\n";                                            // 30 MB of garbage
  bad += "{\"type\":\"pcm\",\"data\":\"" + std::string(2u << 20, 'A') + "\"}\n";         // 2 MB, no session
  bad += "{\"type\":\"prefill_pcm\",\"data\":\"" + std::string(3u << 20, 'A') + "\"}\n";   // trimmed to 30 s
  bad += "{\"type\":\"prefill_reset\"}\n{\"type\":\"stop\"}\n{\"type\":\"abort\"}\n";
  ASSERT_TRUE(c.write(bad));
  // A PCM session with 0.5 s of audio: "start", at most one final result, "end".
  ASSERT_TRUE(c.write("  {\"type\":\"start_pcm\",\"locale\":\"en-US\"}  \n" + pcmLine("pcm", tone(8001)) +
                      "{\"type\":\"stop\"}\n"));
  ASSERT_TRUE(c.waitForType("end")) << c.err();
  ASSERT_TRUE(c.write("{\"type\":\"shutdown\"}\n"));
  EXPECT_EQ(c.wait(), 0) << c.err();
  auto types = typesAfterReady(c.events());
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types.front(), "start");
  EXPECT_EQ(types.back(), "end");
  for (size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "result");
  EXPECT_LE(types.size(), 3u);
  for (const auto& e : c.events()) {
    if (e.value("type", "") == "result") {
      EXPECT_TRUE(e["text"].is_string());
      EXPECT_EQ(e["isFinal"], true);
    }
  }
}

// Signals at each phase: SignalsAtEachPhase in mlx_bounds_test.cpp.
TEST(MlxCliModel, ServeEndsOnEndOfInput) {
  auto dir = modelDir();
  if (!dir) GTEST_SKIP() << "no test model: generator or tokenizer files missing";
  if (!machineSupported()) GTEST_SKIP() << "this CPU cannot run the kernels";
  Child c({"serve", "--model-dir", dir->string(), "--variant", "0.6b"});
  ASSERT_TRUE(c.waitForType("ready")) << c.err();
  ASSERT_TRUE(c.write("{\"type\":\"start_pcm\"}\n" + pcmLine("pcm", tone(4000))));
  ASSERT_TRUE(c.waitForType("start"));
  c.closeInput();
  EXPECT_EQ(c.wait(), 0) << c.err();
  auto types = typesAfterReady(c.events());
  EXPECT_EQ(types, (std::vector<std::string>{"start", "end"}));  // aborted: no final result
}

TEST(MlxCliModel, ListenWithoutAudioServerFailsToStart) {
  auto dir = modelDir();
  if (!dir) GTEST_SKIP() << "no test model: generator or tokenizer files missing";
  if (!machineSupported()) GTEST_SKIP() << "this CPU cannot run the kernels";
  ChildRun r = runToEnd({"listen", "--model-dir", dir->string()}, "", {"PULSE_SERVER=unix:/nonexistent/brintle-pulse"});
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.events.empty());
  const Json& last = r.events.back();
  // Refused outright, or loaded and then found no microphone; never an "end".
  if (r.events.size() == 1) {
    EXPECT_EQ(last["code"], "permission_denied");
  } else {
    EXPECT_EQ(r.events[0]["type"], "loading");
    EXPECT_EQ(last["type"], "error");
    EXPECT_TRUE(last["code"] == "no_audio_input" || last["code"] == "audio_engine_failed") << last.dump();
  }
  for (const auto& e : r.events) EXPECT_NE(e.value("type", ""), "end");
}

}  // namespace
}  // namespace brintle::clitest
