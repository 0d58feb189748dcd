// `brintle-speech-mlx listen` capturing from a real PulseAudio server: the
// program runs as the host runs it, with a random-weight test model (the
// transcript is meaningless; the capture path, the level metering and the
// session's ends are what is checked).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/program_child.h"
#include "support/generated_model.h"
#include "pulse/pulse_server.h"

namespace brintle {
namespace {

using nlohmann::json;
using testing::PaceWriter;
using testing::ProgramChild;
using testing::PulseServer;
namespace fs = std::filesystem;

// The test model shared with the program tests: generated once into the
// build tree by tools/make_test_model.py (or named by
// $BRINTLE_MLX_TEST_MODEL_DIR). Absent when the generator or the tokenizer
// files are missing.
std::optional<std::filesystem::path> modelDir() {
  try {
    return brintle::testsupport::programTestModelDir();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return std::nullopt;
  }
}

std::optional<std::string> program() {
  const char* bin = std::getenv("BRINTLE_MLX_BIN");
  if (!bin || !fs::exists(bin)) return std::nullopt;
  return std::string(bin);
}

std::vector<std::string> micServer(const std::string& dir) {
  return {"load-module module-pipe-source source_name=mic file=" + dir +
              "/mic.fifo format=s16le rate=16000 channels=1 "
              "source_properties=\"device.bus=usb device.description='USB Mic'\"",
          "set-default-source mic"};
}

std::vector<int16_t> speechThenSilence() {
  std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  s.resize(s.size() + 16000, 0);  // one second of silence after the words
  return s;
}

std::vector<std::string> types(const std::vector<json>& events) {
  std::vector<std::string> t;
  for (const auto& e : events) t.push_back(e.value("type", ""));
  return t;
}

TEST(PulseListen, CapturesTheSpeechMetersItAndEndsOnStop) {
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech-mlx not built";
  auto model = modelDir();
  if (!model) GTEST_SKIP() << "no test model";
  PulseServer server(micServer);

  // An unknown requested device falls back to the automatic choice.
  ProgramChild child(*bin, {"listen", "--model-dir", model->string(), "--device", "no-such-mic"});
  ASSERT_TRUE(child.waitForType("start", std::chrono::seconds(180))) << child.rawOut() << child.err();
  EXPECT_NE(child.err().find("capture device name=\"USB Mic\" uid=\"mic\" requested=\"no-such-mic\""),
            std::string::npos)
      << child.err();
  {
    PaceWriter writer(server.path("mic.fifo"), speechThenSilence(), 16000, 1);
    ASSERT_TRUE(child.waitFor([&](const auto&) { return writer.finished(); }, std::chrono::seconds(20)));
  }
  ASSERT_TRUE(child.write("stop\n"));
  EXPECT_EQ(child.wait(std::chrono::seconds(180)), 0) << child.err();

  auto events = child.events();
  auto t = types(events);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), "loading");
  EXPECT_EQ(t.back(), "end") << child.rawOut();
  double loudest = 0, quietest = 1;
  int levels = 0;
  int finals = 0;
  for (const auto& e : events) {
    if (e["type"] == "level") {
      const double v = e["value"].get<double>();
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
      loudest = std::max(loudest, v);
      quietest = std::min(quietest, v);
      ++levels;
    }
    if (e["type"] == "result" && e["isFinal"] == true) ++finals;
    EXPECT_NE(e["type"], "error") << e.dump();
  }
  // About 3.8 s of audio metered at most every 0.09 s: the words are loud,
  // the silence after them is silent.
  EXPECT_GT(levels, 20);
  EXPECT_LE(levels, 3.8 / 0.09 + 5);
  EXPECT_GT(loudest, 0.2);
  EXPECT_LT(quietest, 0.001);
  // The random-weight model may produce no text at all (then no "result");
  // a final result, if any, is single and closes the session.
  EXPECT_LE(finals, 1);
  if (finals == 1) {
    EXPECT_EQ(t[t.size() - 2], "result");
  }
}

TEST(PulseListen, LosingTheAudioServerEndsTheSessionWithAnEngineError) {
  auto bin = program();
  if (!bin) GTEST_SKIP() << "brintle-speech-mlx not built";
  auto model = modelDir();
  if (!model) GTEST_SKIP() << "no test model";
  PulseServer server(micServer);
  ProgramChild child(*bin, {"listen", "--model-dir", model->string()});
  ASSERT_TRUE(child.waitForType("start", std::chrono::seconds(180))) << child.rawOut() << child.err();
  server.kill();
  EXPECT_EQ(child.wait(std::chrono::seconds(120)), 0) << child.err();
  auto events = child.events();
  ASSERT_GE(events.size(), 3u);
  const json& error = events[events.size() - 2];
  EXPECT_EQ(error["type"], "error");
  EXPECT_EQ(error["code"], "audio_engine_failed");
  EXPECT_EQ(error["message"], "Connection terminated");
  EXPECT_EQ(events.back()["type"], "end");
  for (const auto& e : events) EXPECT_FALSE(e["type"] == "result" && e["isFinal"] == true) << "aborted: no final";
  EXPECT_NE(child.err().find("AVCaptureSession runtime error: Connection terminated"), std::string::npos)
      << child.err();
}

}  // namespace
}  // namespace brintle
