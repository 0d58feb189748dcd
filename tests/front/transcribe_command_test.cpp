/*
 * Runs the transcribe command through usage errors, a batch with one unreadable file, and a failed
 * model load. Each test builds its own ProgramHarness and passes its environment, with fakeRead as
 * the audio reader, to runTranscribeCommand. It then checks the exit status against the events the
 * harness logged and the calls its model recorded. Usage errors give 2; a failed load or an
 * unreadable file gives 1.
 */
#include "front/transcribe_command.h"

#include <gtest/gtest.h>

#include "program_harness.h"

namespace brintle::front {
namespace {

using testing::RecognizerReply;

// The path picks the outcome: "missing.wav" throws, "long48k.wav" gives 960000 samples at 48 kHz,
// and other names give 32000 samples at 16 kHz.
platform::AudioFileSamples fakeRead(const std::string& path) {
  if (path == "missing.wav") throw platform::AudioFileError("cannot open missing.wav");
  if (path == "long48k.wav") return {std::vector<float>(48000 * 20, 0.1f), 48000};  // 20 s at 48 kHz
  return {std::vector<float>(16000 * 2, 0.1f), 16000};
}

TEST(TranscribeCommand, UsageErrors) {
  testsupport::ProgramHarness h;
  EXPECT_EQ(runTranscribeCommand({"transcribe", "a.wav"}, h.env(), fakeRead), 2);
  std::vector<std::string> args{"transcribe"};
  for (auto& a : h.modelArgs()) args.push_back(a);
  EXPECT_EQ(runTranscribeCommand(args, h.env(), fakeRead), 2);
  // Each copy also names a file, so the token limit is the only thing wrong with it.
  for (const char* bad : {"0", "12x", ""}) {
    std::vector<std::string> withBad = args;
    withBad.insert(withBad.end(), {"--max-tokens", bad, "a.wav"});
    EXPECT_EQ(runTranscribeCommand(withBad, h.env(), fakeRead), 2) << bad;
  }
  auto ev = h.log.events();
  // One event per failed run: no model directory, no input file, three bad token limits.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0]["code"], "missing_model_dir");
  EXPECT_EQ(ev[1]["code"], "missing_input_files");
  EXPECT_EQ(ev[2]["code"], "invalid_option");
  EXPECT_TRUE(h.loads.empty());
}

TEST(TranscribeCommand, OneResultPerFileAndUnreadableFilesDoNotStopTheRest) {
  testsupport::ProgramHarness h;
  h.model->setFallback(RecognizerReply::Text("hello"));
  std::vector<std::string> args{"transcribe"};
  for (auto& a : h.modelArgs()) args.push_back(a);
  // The unreadable file stands between two readable ones, so the run has to carry on past it.
  args.insert(args.end(), {"--locale", "en-US", "--max-tokens", "24", "a.wav", "missing.wav", "long48k.wav"});
  EXPECT_EQ(runTranscribeCommand(args, h.env(), fakeRead), 1);

  auto ev = h.log.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]["type"], "loading");
  EXPECT_EQ(ev[1], (runtime::Json{{"type", "result"}, {"file", "a.wav"}, {"text", "hello"}, {"isFinal", true}}));
  EXPECT_EQ(ev[2]["code"], "audio_file_unreadable");
  EXPECT_EQ(ev[2]["file"], "missing.wav");
  // 20 s resampled to 16 kHz is cut into two segments; their texts are joined.
  EXPECT_EQ(ev[3]["text"], "hello hello");

  auto calls = h.model->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].options.language, std::optional<std::string>("English"));
  EXPECT_EQ(calls[0].options.maxTokens, 24);
  size_t total = 0;
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].sampleRate, 16000);
    // 216000 samples are 13.5 s at 16 kHz, so the 320000 samples of the long file need a second
    // call.
    EXPECT_LE(calls[i].audio.size(), 216000u);
    total += calls[i].audio.size();
  }
  EXPECT_EQ(total, 16000u * 20);
  EXPECT_EQ(h.model->unloadCount(), 1);
}

TEST(TranscribeCommand, ModelLoadFailureExitsOne) {
  testsupport::ProgramHarness h;
  h.loadError = "Failed to load model 'x': broken";
  std::vector<std::string> args{"transcribe"};
  for (auto& a : h.modelArgs()) args.push_back(a);
  args.push_back("a.wav");
  EXPECT_EQ(runTranscribeCommand(args, h.env(), fakeRead), 1);
  auto ev = h.log.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["code"], "model_load_failed");
  EXPECT_EQ(ev[1]["message"], "Failed to load model 'x': broken");
}

}  // namespace
}  // namespace brintle::front
