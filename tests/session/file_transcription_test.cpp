/*
 * Tests cutting audio into segments of at most 216000 samples, and sending a file through that
 * cutter to a recognizer. Synthetic audio takes two routes, over a complete buffer with
 * planSegments or transcribeSamples and piece by piece with SegmentPlanner or transcribeAudioFile,
 * and the results must agree. A scripted recognizer answers with the length of what it received,
 * so segment boundaries show up in the transcript. The remaining tests check the accepted sample
 * rates, which failures are blamed on the file, and how progress is reported.
 */
#include "session/file_transcription.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio/resampler.h"
#include "support/fake_audio_file.h"
#include "support/fake_recognizer.h"

namespace brintle::session {
namespace {

std::vector<float> tone(size_t n, float amplitude) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
  return v;
}

// Checks that the segments cover 0 to n without gap or overlap, none of them empty or over maxLen.
// A failed ASSERT leaves just this helper, so a caller that goes on to index the segments needs
// its own size check.
void expectCoverage(const std::vector<SegmentBounds>& segs, size_t n, size_t maxLen) {
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.front().begin, 0u);
  EXPECT_EQ(segs.back().end, n);
  for (size_t i = 0; i < segs.size(); ++i) {
    EXPECT_LT(segs[i].begin, segs[i].end);
    EXPECT_LE(segs[i].end - segs[i].begin, maxLen);
    if (i > 0) { EXPECT_EQ(segs[i].begin, segs[i - 1].end); }
  }
}

TEST(PlanSegments, ShortAndEmptyInput) {
  EXPECT_TRUE(planSegments({}).empty());
  auto segs = planSegments(tone(1000, 0.5f));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].end, 1000u);
  // Exactly one segment's worth is not cut.
  EXPECT_EQ(planSegments(tone(216000, 0.5f)).size(), 1u);
}

TEST(PlanSegments, CutsInTheQuietStretchBeforeTheLimit) {
  // 20 s of "speech" with a 300 ms pause starting at 12.0 s.
  auto audio = tone(320000, 0.5f);
  // Silences samples 192000 to 196799, which is 12.0 s to 12.3 s at 16 kHz.
  for (size_t i = 192000; i < 196800; ++i) audio[i] = 0.0f;
  auto segs = planSegments(audio);
  expectCoverage(segs, audio.size(), 216000);
  // A cut inside the pause leaves at most 128000 samples, which fit in one segment, so two are
  // enough.
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_GE(segs[0].end, 192000u);
  EXPECT_LE(segs[0].end, 196800u);
}

TEST(PlanSegments, LongUniformAudioStillCoveredWithinTheLimit) {
  // The odd length makes sure that the last segment ends at the true end and not at a rounded
  // position.
  auto audio = tone(1000003, 0.3f);
  expectCoverage(planSegments(audio), audio.size(), 216000);
}

// Speech-like audio: tone bursts of random length and loudness between pauses
// of random length, with a little noise, so cut points are not all alike.
std::vector<float> bursts(size_t n, uint32_t seed) {
  // A fixed seed repeats the same audio on each run, so a failure can be reproduced.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  std::vector<float> v(n);
  size_t i = 0;
  while (i < n) {
    // Speech runs last 2000 to 41999 samples and pauses 500 to 6499. Both loops below also stop at
    // n, so the last stretch may be cut off.
    const size_t talk = 2000 + rng() % 40000, pause = 500 + rng() % 6000;
    const float amp = 0.1f + 0.5f * static_cast<float>(rng() % 100) / 100.0f;
    for (size_t k = 0; k < talk && i < n; ++k, ++i) v[i] = amp * std::sin(0.07f * static_cast<float>(i)) + noise(rng);
    for (size_t k = 0; k < pause && i < n; ++k, ++i) v[i] = noise(rng);
  }
  return v;
}

TEST(SegmentPlanner, PiecesOfAnySizeGiveTheSegmentsOfTheWholeBuffer) {
  const auto audio = bursts(1200000, 7);
  const auto whole = planSegments(audio);
  // 1200000 samples at no more than 216000 each need at least six segments, so there are plenty of
  // cut points to compare.
  ASSERT_GT(whole.size(), 5u);
  expectCoverage(whole, audio.size(), 216000);
  // The sizes cover a single sample, a small odd block, one sample more than a full segment, and a
  // push that contains more than two full segments.
  for (size_t piece : {size_t{1}, size_t{1365}, size_t{216001}, size_t{500000}}) {
    SegmentPlanner planner;
    std::vector<SegmentBounds> got;
    // The span is compared inside the callback, so the test does not depend on it staying valid
    // afterwards.
    const auto record = [&](std::span<const float> s, uint64_t begin) {
      // The handed samples are the stream's own, from `begin`.
      EXPECT_TRUE(std::equal(s.begin(), s.end(), audio.begin() + static_cast<std::ptrdiff_t>(begin)));
      got.push_back({static_cast<size_t>(begin), static_cast<size_t>(begin) + s.size()});
    };
    for (size_t at = 0; at < audio.size(); at += piece)
      planner.push(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)), record);
    // The tail has no cut point yet after the last push; without finish it would be missing from
    // the result.
    planner.finish(record);
    ASSERT_EQ(got.size(), whole.size()) << piece;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].begin, whole[k].begin) << piece;
      EXPECT_EQ(got[k].end, whole[k].end) << piece;
    }
  }
}

// The recognizer answers each segment with its length, so the joined text
// shows every segment boundary.
std::shared_ptr<testing::ScriptedRecognizer> lengthEcho() {
  auto r = std::make_shared<testing::ScriptedRecognizer>();
  r->setResponder([](const testing::RecognizerCall& c) {
    return testing::RecognizerReply::Text("n" + std::to_string(c.audio.size()));
  });
  return r;
}

TEST(TranscribeAudioFile, StreamingGivesTheSegmentsOfTheWholeFilePath) {
  asr::Qwen3DecodingOptions options;
  struct Case {
    int rate;
    size_t frames;
  } cases[] = {{16000, 16000 * 40}, {48000, 48000 * 47 + 17}, {44100, 44100 * 31}, {8000, 8000 * 29 + 3}};
  for (const auto& c : cases) {
    const auto audio = bursts(c.frames, static_cast<uint32_t>(c.rate));
    auto wholeModel = lengthEcho();
    // The reference route resamples everything first and cuts afterwards, while the file route has
    // to carry its resampler and planner state from one read to the next.
    const auto resampled = audio::resample(audio, c.rate, 16000);
    const std::string wholeText = transcribeSamples(*wholeModel, resampled, options);

    auto streamModel = lengthEcho();
    testing::FakeAudioFile file("speech.wav", audio, c.rate);
    const FileTranscript got = transcribeAudioFile(*streamModel, file, options);
    EXPECT_EQ(got.text, wholeText) << c.rate;
    EXPECT_EQ(got.samples16k, resampled.size()) << c.rate;

    const auto whole = wholeModel->calls(), streamed = streamModel->calls();
    ASSERT_EQ(streamed.size(), whole.size()) << c.rate;
    // Even the shortest case, 232003 frames at 8000 Hz, becomes about 464006 samples. That is more
    // than two full segments, so at least two cuts are compared.
    ASSERT_GT(whole.size(), 2u);
    for (size_t k = 0; k < whole.size(); ++k) {
      ASSERT_EQ(streamed[k].audio.size(), whole[k].audio.size()) << c.rate << " segment " << k;
      float maxDiff = 0;
      for (size_t i = 0; i < whole[k].audio.size(); ++i)
        maxDiff = std::max(maxDiff, std::abs(streamed[k].audio[i] - whole[k].audio[i]));
      // Equal lengths alone would not reveal a seam between two reads; comparing sample by sample
      // does, with a small allowance for float rounding.
      EXPECT_LE(maxDiff, 1e-6f) << c.rate << " segment " << k;
      EXPECT_EQ(streamed[k].sampleRate, 16000);
    }
  }
}

TEST(TranscribeAudioFile, RatesInRangeGiveTheRightLengthAtTheRecognizer) {
  asr::Qwen3DecodingOptions options;
  struct Case {
    int rate;
    size_t frames;
  } cases[] = {{8000, 8000 * 20 + 1},  {44100, 44100 * 15 + 7}, {96000, 96000 * 14 + 5},
               {192000, 192000 * 3 + 11}, {1000, 1000 * 20},    {768000, 768000 + 3}};
  for (const auto& c : cases) {
    auto model = lengthEcho();
    testing::FakeAudioFile file("f.wav", bursts(c.frames, 3), c.rate);
    const FileTranscript got = transcribeAudioFile(*model, file, options);
    // The length is rounded to the nearest sample: 661507 frames at 44100 Hz give 240002.54, so
    // 240003 are expected.
    const auto expected = static_cast<uint64_t>(std::llround(16000.0 * static_cast<double>(c.frames) / c.rate));
    uint64_t atRecognizer = 0;
    for (const auto& call : model->calls()) {
      EXPECT_LE(call.audio.size(), 216000u);
      // Summing over the calls shows samples lost or doubled between segments, which samples16k by
      // itself might hide.
      atRecognizer += call.audio.size();
    }
    EXPECT_EQ(atRecognizer, expected) << c.rate;
    EXPECT_EQ(got.samples16k, expected) << c.rate;
  }
}

TEST(TranscribeAudioFile, RatesTheResamplerCannotServeAreUnreadableWithTheReason) {
  asr::Qwen3DecodingOptions options;
  // 999 and 768001 lie just outside the accepted range; zero and the negative rate must be refused
  // before they are used in a division.
  for (int rate : {1, 2, 999, 768001, 1000000000, 0, -44100}) {
    auto model = lengthEcho();
    testing::FakeAudioFile file("odd.wav", std::vector<float>(20000, 0.1f), rate);
    try {
      transcribeAudioFile(*model, file, options);
      ADD_FAILURE() << rate << " Hz was transcribed";
    } catch (const platform::AudioFileError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(std::to_string(rate) + " Hz"), std::string::npos) << m;
      EXPECT_NE(m.find("1000 Hz to 768000 Hz"), std::string::npos) << m;
    }
    // The rate has to be refused before any audio reaches the recognizer.
    EXPECT_EQ(model->callCount(), 0u) << rate;
  }
}

TEST(TranscribeAudioFile, ReadErrorsAndEmptyFilesAreUnreadableAndRecognizerErrorsPassThrough) {
  asr::Qwen3DecodingOptions options;
  {
    auto model = lengthEcho();
    testing::FakeAudioFile file("damaged.wav", bursts(16000 * 40, 1), 16000);
    // Reading fails after 30 of 40 seconds, when some segments may already be complete. The call
    // must still throw and not return the part it has.
    file.failAfter(16000 * 30);
    EXPECT_THROW(transcribeAudioFile(*model, file, options), platform::AudioFileError);
  }
  {
    auto model = lengthEcho();
    testing::FakeAudioFile file("empty.wav", {}, 48000);
    EXPECT_THROW(transcribeAudioFile(*model, file, options), platform::AudioFileError);
    EXPECT_EQ(model->callCount(), 0u);
  }
  {
    testing::ScriptedRecognizer model;
    model.setFallback(testing::RecognizerReply::Fail());
    testing::FakeAudioFile file("fine.wav", bursts(16000 * 5, 1), 16000);
    // The failure must keep its own kind. Reported as an AudioFileError, it would put the blame on
    // a file that reads well.
    try {
      transcribeAudioFile(model, file, options);
      ADD_FAILURE() << "a failing recognizer gave a transcript";
    } catch (const platform::AudioFileError&) {
      ADD_FAILURE() << "a recognizer failure was reported as an unreadable file";
    } catch (const std::exception&) {
    }
  }
}

TEST(TranscribeAudioFile, ProgressAfterEachSegmentUpToTheEnd) {
  asr::Qwen3DecodingOptions options;
  auto model = lengthEcho();
  const size_t frames = 48000 * 70;
  // The file delivers 70 s of audio although its header claims 90 s, so the two sources of time
  // can be told apart.
  testing::FakeAudioFile file("long.wav", bursts(frames, 9), 48000, int64_t{48000} * 90);  // header claims 90 s
  std::vector<FileProgress> seen;
  transcribeAudioFile(*model, file, options, [&](const FileProgress& p) { seen.push_back(p); });
  // One report per recognizer call, so no segment passes silently and none is reported twice.
  ASSERT_EQ(seen.size(), model->callCount());
  double last = 0;
  for (const auto& p : seen) {
    EXPECT_GT(p.positionSeconds, last);
    EXPECT_DOUBLE_EQ(p.durationSeconds, 90.0);
    last = p.positionSeconds;
  }
  // The position follows the samples actually read and ends at 70, while the duration stays at the
  // claimed 90.
  EXPECT_DOUBLE_EQ(last, 70.0);
}

}  // namespace
}  // namespace brintle::session
