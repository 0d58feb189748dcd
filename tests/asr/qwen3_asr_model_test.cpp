/*
 * Exercises the recognizer end to end on a small generated model, after plain checks of model ids,
 * error texts and load failures. The suite generates the model once; each test then loads its own
 * recognizer from it, so counters and caches start fresh. A decode can reuse a cached prompt
 * prefix, or that prefix together with a cached leading audio block, or take a slow path that
 * bypasses both. The tests tell these routes apart by the counters and prefill sizes in
 * cacheStats, and check that neither reuse nor cancellation changes the resulting tokens.
 */
#include "asr/qwen3_asr_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "asr/prompt.h"
#include "support/temp_dir.h"
#include "support/asr_test_model.h"

namespace brintle::asr {
namespace {

namespace fs = std::filesystem;
using testsupport::GeneratedModel;
using testsupport::TempDir;

// Deterministic speech-like test signal: a few drifting tones plus noise.
std::vector<float> testSignal(double seconds, int rate = 16000, uint32_t seed = 1) {
  // The seed affects just the noise; the tones are the same for each seed. Equal arguments give
  // equal samples, which the cache tests rely on, and another seed changes the samples enough to
  // miss the audio block.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> s(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < s.size(); ++i) {
    double t = static_cast<double>(i) / rate;
    s[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (220 + 40 * std::sin(t)) * t) +
                              0.1 * std::sin(2 * M_PI * 660 * t) * std::sin(2 * M_PI * 3 * t)) +
           noise(rng);
  }
  return s;
}

// GoogleTest allows one active capture per stream, so both are ended whether loading succeeds or
// reports an error. An empty result means that loading raised no error.
std::string loadErrorText(const fs::path& dir, const std::string& id) {
  try {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    Qwen3ASRModel::loadLocal(dir, id);
  } catch (const std::exception& e) {
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    return e.what();
  }
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  return "";
}

TEST(ModelIdentifier, SizeAndBits) {
  using qwen3asr::ASRModelSize;
  struct Case {
    std::string id;
    ASRModelSize size;
    int64_t bits;
  };
  // A bit count in the id wins, in either letter case. Without one the size decides: 8 for a 1.7B
  // id, 4 otherwise. An id that names no size, such as "anything", counts as small. With both 8bit
  // and 4bit present the answer is 8.
  const std::vector<Case> cases = {
      {"morvick/Qwen3-ASR-1.7B-MLX-4bit", ASRModelSize::large, 4},
      {"morvick/Qwen3-ASR-1.7B-MLX", ASRModelSize::large, 8},
      {"qwen3-asr-1.7b", ASRModelSize::large, 8},
      {"morvick/Qwen3-ASR-0.6B-MLX", ASRModelSize::small, 4},
      {"anything", ASRModelSize::small, 4},
      {"model-8-BIT", ASRModelSize::small, 8},
      {"model-5bit", ASRModelSize::small, 5},
      {"morvick/Qwen3-ASR-1.7B-MLX-8bit-4bit", ASRModelSize::large, 8},
      {Qwen3ASRModel::defaultModelId, ASRModelSize::small, 4},
      {Qwen3ASRModel::largeModelId, ASRModelSize::large, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectModelSize(c.id), c.size) << c.id;
    EXPECT_EQ(detectBits(c.id), c.bits) << c.id;
  }
}

TEST(ModelErrors, Descriptions) {
  // The optional cause goes in parentheses after a load reason but after a colon for weight files,
  // so both messages are checked with and without it.
  EXPECT_STREQ(AudioModelError::modelLoadFailed("m", "why").what(), "Failed to load model 'm': why");
  EXPECT_STREQ(AudioModelError::modelLoadFailed("m", "why", std::string("inner")).what(),
               "Failed to load model 'm': why (inner)");
  EXPECT_STREQ(AudioModelError::weightLoadingFailed("/p").what(), "Failed to load weights from '/p'");
  EXPECT_STREQ(AudioModelError::weightLoadingFailed("/p", std::string("x")).what(),
               "Failed to load weights from '/p': x");
  EXPECT_STREQ(AudioModelError::inferenceFailed("transcribe", "Model is not loaded").what(),
               "Inference failed during transcribe: Model is not loaded");
  EXPECT_STREQ(AudioModelError::invalidConfiguration("m", "r").what(), "Invalid configuration for 'm': r");
  EXPECT_STREQ(AudioModelError::voiceNotFound("v", "/s").what(), "Voice preset 'v' not found at '/s'");
}

TEST(ModelLoading, MissingVocabularyFailsBeforeWeights) {
  TempDir dir;
  // No vocab.json and no weights: the vocabulary is checked first.
  EXPECT_EQ(loadErrorText(dir.path(), "morvick/Qwen3-ASR-0.6B-MLX-4bit"),
            "Failed to load model 'morvick/Qwen3-ASR-0.6B-MLX-4bit': Missing vocab.json at " + dir.path().string());
  // A directory named vocab.json is not a readable file either.
  fs::create_directory(dir.path() / "vocab.json");
  EXPECT_EQ(loadErrorText(dir.path(), "x"), "Failed to load model 'x': Missing vocab.json at " + dir.path().string());
}

// One generated model shared by the recognizer tests.
class ModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    try {
      // An exception here is kept as text, and SetUp turns it into a failure of each test. An
      // empty optional without an exception means that the generator or tokenizer is unavailable,
      // which skips them.
      model_ = testsupport::generateModel(dir_->path(), testsupport::kTinyModelArgs);
    } catch (const std::exception& e) {
      generationError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // FAIL and GTEST_SKIP both return from SetUp, and GoogleTest then leaves out the test body, so
    // no test runs with a null recognizer_.
    if (!generationError_.empty()) FAIL() << generationError_;
    if (!model_) GTEST_SKIP() << "test model generator or tokenizer not available";
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // The audio and text configurations of the generated model are passed explicitly, so the
    // dimensions match its weights whatever the id stands for.
    recognizer_ = Qwen3ASRModel::loadLocal(model_->dir, Qwen3ASRModel::defaultModelId, model_->audio, model_->text,
                                           qwen3asr::ASRModelSize::small);
    loadStdout_ = ::testing::internal::GetCapturedStdout();
    loadStderr_ = ::testing::internal::GetCapturedStderr();
  }

  // The empty lambda is the cancellation check: it does not throw, so the decode runs to its end.
  SegmentTranscription decode(const std::vector<float>& audio, const Qwen3DecodingOptions& options,
                              const std::vector<int32_t>& prefix = {}, int rate = 16000) {
    return recognizer_->transcribeSegmentWithCancellation(audio, rate, options, prefix, [] {});
  }

  // Expected lengths come from the real prompt builder with the recognizer's own tokenizer, so the
  // prefill checks need no hard-coded token counts.
  int64_t prefixLength(const Qwen3DecodingOptions& o) {
    return static_cast<int64_t>(buildPromptTokenIds(o.language, o.context, recognizer_->tokenizer(), {}).prefix.size());
  }
  // Rollback tokens are part of the suffix, which is why this helper takes them and prefixLength
  // does not.
  int64_t suffixLength(const Qwen3DecodingOptions& o, const std::vector<int32_t>& prefix = {}) {
    return static_cast<int64_t>(
        buildPromptTokenIds(o.language, o.context, recognizer_->tokenizer(), prefix).suffix.size());
  }

  static Qwen3DecodingOptions options(int64_t maxTokens = 6) {
    Qwen3DecodingOptions o;
    o.maxTokens = maxTokens;
    o.language = "en";
    o.context = "Brintle, Qwen";
    return o;
  }

  static TempDir* dir_;
  static std::optional<GeneratedModel> model_;
  static std::string generationError_;
  std::shared_ptr<Qwen3ASRModel> recognizer_;
  std::string loadStdout_, loadStderr_;
};
TempDir* ModelTest::dir_ = nullptr;
std::optional<GeneratedModel> ModelTest::model_;
std::string ModelTest::generationError_;

TEST_F(ModelTest, LoadReportsProgressAndFootprint) {
  EXPECT_NE(loadStderr_.find("Loaded tokenizer with "), std::string::npos);
  EXPECT_NE(loadStdout_.find("Applied weights to text decoder (2 layers"), std::string::npos) << loadStdout_;
  EXPECT_TRUE(recognizer_->isLoaded());
  EXPECT_GT(recognizer_->memoryFootprint(), 0u);
  EXPECT_EQ(recognizer_->leadingBlockPositions(), 104);
}

TEST_F(ModelTest, PromptCacheThenAudioBlockCache) {
  const auto o = options();
  const auto audio = testSignal(9.0);  // 900 mel frames: the leading block plus 100 frames
  const int64_t P = prefixLength(o), S = suffixLength(o);

  auto first = decode(audio, o);
  // st refers to the live statistics, so each later check sees the decode just before it; A is a
  // copy and stays at the first value.
  const auto& st = recognizer_->cacheStats();
  const int64_t A = st.lastAudioPositions;
  // The encoder yields 13 positions per 100 mel frames here: 104 for the leading eight seconds and
  // 13 for the ninth.
  EXPECT_EQ(A, 117);
  EXPECT_EQ(st.misses, 1u);
  EXPECT_EQ(st.lastPrefillPositions, P + A + S);
  EXPECT_EQ(st.audioBlockCaptures, 1u);

  // Same audio again: only the positions after the leading block plus the suffix.
  auto second = decode(audio, o);
  EXPECT_EQ(st.audioBlockHits, 1u);
  // With A = 117 that leaves 13 audio positions; the prompt prefix and the 104 block positions
  // come from the cache.
  EXPECT_EQ(st.lastPrefillPositions, (A - 104) + S);
  EXPECT_EQ(st.audioBlockCaptures, 1u);
  EXPECT_EQ(second.tokens, first.tokens);

  // The segment grows with the first eight seconds unchanged: still a block hit.
  auto longer = testSignal(10.0);
  std::copy(audio.begin(), audio.end(), longer.begin());
  decode(longer, o);
  EXPECT_EQ(st.audioBlockHits, 2u);
  EXPECT_EQ(st.lastPrefillPositions, (st.lastAudioPositions - 104) + S);

  // A different language changes only the suffix: the block cache still applies.
  auto german = o;
  german.language = "de";
  decode(audio, german);
  EXPECT_EQ(st.audioBlockHits, 3u);

  // Cached and uncached decodes agree.
  recognizer_->clearInferenceCaches();
  auto fresh = decode(audio, o);
  // Clearing drops the cached data but keeps the counters, so this miss is the second.
  EXPECT_EQ(st.misses, 2u);
  EXPECT_EQ(fresh.tokens, first.tokens);
  EXPECT_EQ(fresh.text, first.text);
}

TEST_F(ModelTest, ShortSegmentsUseThePromptCache) {
  const auto o = options();
  const auto audio = testSignal(3.0);
  decode(audio, o);
  const auto& st = recognizer_->cacheStats();
  EXPECT_EQ(st.misses, 1u);
  EXPECT_EQ(st.audioBlockCaptures, 0u);  // shorter than the leading block

  decode(testSignal(4.0, 16000, 7), o);
  EXPECT_EQ(st.promptHits, 1u);
  EXPECT_EQ(st.lastPrefillPositions, st.lastAudioPositions + suffixLength(o));

  // A new context defeats the prompt cache and refills it.
  auto other = o;
  other.context = "different hotwords";
  decode(audio, other);
  EXPECT_EQ(st.misses, 2u);
  EXPECT_EQ(st.lastPrefillPositions, prefixLength(other) + st.lastAudioPositions + suffixLength(other));
  decode(audio, other);
  EXPECT_EQ(st.promptHits, 2u);
  // ...and the old context now misses.
  decode(audio, o);
  // A single prompt is kept at a time: storing the new context displaced the old one.
  EXPECT_EQ(st.misses, 3u);
}

TEST_F(ModelTest, NewLeadingBlockIsAPromptHitAndRecaptured) {
  const auto o = options();
  decode(testSignal(9.0, 16000, 1), o);
  const auto& st = recognizer_->cacheStats();
  decode(testSignal(9.0, 16000, 2), o);  // different first eight seconds
  // A block hit needs the same leading audio. The prompt prefix does not depend on the audio and
  // can still be reused, and the block captured now is the one the third decode hits.
  EXPECT_EQ(st.audioBlockHits, 0u);
  EXPECT_EQ(st.promptHits, 1u);
  EXPECT_EQ(st.audioBlockCaptures, 2u);
  decode(testSignal(9.0, 16000, 2), o);
  EXPECT_EQ(st.audioBlockHits, 1u);
}

TEST_F(ModelTest, ResultTokensAndText) {
  const std::vector<int32_t> prefix = {100, 200, 300};
  auto r = decode(testSignal(2.0), options(5), prefix);
  ASSERT_GE(r.tokens.size(), prefix.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), r.tokens.begin()));
  // The limit counts generated tokens alone: 3 prefix tokens plus at most 5.
  EXPECT_LE(r.tokens.size(), prefix.size() + 5);
  if (!r.tokens.empty()) {
    EXPECT_NE(r.tokens.back(), Qwen3ASRTokens::eosTokenId);
    EXPECT_NE(r.tokens.back(), Qwen3ASRTokens::padTokenId);
  }
  // With a forced language the suffix ends with "<asr_text>", so the text is
  // the decoded tokens after it.
  std::vector<int32_t> withMarker = {static_cast<int32_t>(Qwen3ASRTokens::asrTextTokenId)};
  withMarker.insert(withMarker.end(), r.tokens.begin(), r.tokens.end());
  EXPECT_EQ(r.text, decodeTokenBatch({withMarker}, recognizer_->tokenizer(), false).front());

  // A token limit of 0 gives just the prefix tokens.
  auto none = decode(testSignal(2.0), options(0), prefix);
  EXPECT_EQ(none.tokens, prefix);
}

TEST_F(ModelTest, EmptyAudioSkipsTheEncoder) {
  auto r = decode({}, options());
  EXPECT_TRUE(r.text.empty());
  EXPECT_TRUE(r.tokens.empty());
  const auto& st = recognizer_->cacheStats();
  // No counter moves, so neither the cached routes nor the slow path ran.
  EXPECT_EQ(st.misses + st.promptHits + st.audioBlockHits + st.slowPathDecodes, 0u);
  // Fewer samples than one mel frame: no frames, no tokens.
  auto tiny = decode(std::vector<float>(50, 0.1f), options(), {1, 2});
  EXPECT_TRUE(tiny.tokens.empty());
}

TEST_F(ModelTest, OtherRatesAreResampledFirst) {
  auto at48 = testSignal(3.0, 48000);
  decode(at48, options(), {}, 48000);
  // Copied before the next decode overwrites it. Taken as 16 kHz, these 144000 samples would last
  // nine seconds and give 117 positions instead of 39.
  const int64_t positions48 = recognizer_->cacheStats().lastAudioPositions;
  decode(testSignal(3.0, 16000), options());
  EXPECT_EQ(positions48, recognizer_->cacheStats().lastAudioPositions);
  EXPECT_EQ(positions48, 39);
}

TEST_F(ModelTest, LongInputTakesTheSlowPathWithoutTouchingCaches) {
  auto o = options(3);
  decode(testSignal(16.5), o);
  const auto& st = recognizer_->cacheStats();
  EXPECT_EQ(st.slowPathDecodes, 1u);
  EXPECT_EQ(st.misses + st.promptHits + st.audioBlockHits + st.audioBlockCaptures, 0u);
  // At exactly 15 seconds the greedy path is used.
  decode(testSignal(15.0), o);
  EXPECT_EQ(st.slowPathDecodes, 1u);
  // The miss shows that the slow decode before it left no prompt in the cache.
  EXPECT_EQ(st.misses, 1u);
  // Explicit sampling options also select the slow path.
  auto sampled = o;
  sampled.temperature = 0.7f;
  // At two seconds the length alone would choose the greedy path, so the slow decode here is due
  // to the temperature.
  auto r = decode(testSignal(2.0), sampled, {5});
  EXPECT_EQ(st.slowPathDecodes, 2u);
  EXPECT_EQ(r.tokens.front(), 5);
}

TEST_F(ModelTest, CancellationPassesThroughAndStoresNoAudioBlock) {
  const auto audio = testSignal(9.0);
  // failAt picks the check that throws. calls must stop there: a later call would mean that the
  // exception was swallowed and work went on.
  for (int failAt : {1, 2, 3, 4, 6}) {
    int calls = 0;
    auto check = [&] {
      if (++calls == failAt) throw runtime::CancellationError();
    };
    EXPECT_THROW(recognizer_->transcribeSegmentWithCancellation(audio, 16000, options(10), {}, check),
                 runtime::CancellationError)
        << failAt;
    EXPECT_EQ(calls, failAt);
  }
  EXPECT_EQ(recognizer_->cacheStats().audioBlockCaptures, 0u);
  // The next decode can still capture and then hit.
  decode(audio, options());
  decode(audio, options());
  EXPECT_EQ(recognizer_->cacheStats().audioBlockHits, 1u);
}

TEST_F(ModelTest, CancelledAtAnyCheckTheNextPassIsUnchanged) {
  // A pass superseded at "stop" must end soon, wherever it is: the check is
  // consulted between layers too. Cancelling at each check of a pass, on a
  // warm model (prompt and audio block cached) and on a cold one (every
  // cache computed in the pass), must leave nothing behind that changes the
  // next pass.
  const auto audio = testSignal(9.0);  // the leading block plus 100 frames
  const auto o = options(4);
  const SegmentTranscription reference = decode(audio, o);
  // An empty reference would let the comparisons below pass without showing anything.
  ASSERT_FALSE(reference.tokens.empty());

  for (const bool cold : {false, true}) {
    SCOPED_TRACE(cold ? "cold" : "warm");
    if (cold) recognizer_->clearInferenceCaches();
    int checks = 0;
    bool midPrefill = false;  // a check made with the first layer's storage ahead of the last one's
    auto counting = [&] {
      ++checks;
      const auto& caches = recognizer_->decoderCaches();
      // The first layer being ahead of the last means that this check ran after some layers of a
      // step had stored their positions and before the rest did.
      if (!caches.empty() && caches.front()->offset() > caches.back()->offset()) midPrefill = true;
    };
    const SegmentTranscription counted = recognizer_->transcribeSegmentWithCancellation(audio, 16000, o, {}, counting);
    EXPECT_EQ(counted.tokens, reference.tokens);
    EXPECT_TRUE(midPrefill);
    // At least one check per encoder layer and per decoder layer, which limits the work done after
    // a stop request.
    EXPECT_GE(checks, model_->audio.encoderLayers + model_->text.numLayers);

    // Each round starts from the same cache state as the counting pass, so check number failAt is
    // sure to be reached.
    for (int failAt = 1; failAt <= checks; ++failAt) {
      // The decode at the end of each round refills the caches, so a cold round has to clear them
      // again.
      if (cold) recognizer_->clearInferenceCaches();
      int calls = 0;
      auto check = [&] {
        if (++calls == failAt) throw runtime::CancellationError();
      };
      EXPECT_THROW(recognizer_->transcribeSegmentWithCancellation(audio, 16000, o, {}, check),
                   runtime::CancellationError)
          << failAt;
      const SegmentTranscription next = decode(audio, o);
      EXPECT_EQ(next.tokens, reference.tokens) << "cancelled at check " << failAt;
      EXPECT_EQ(next.text, reference.text) << "cancelled at check " << failAt;
    }
  }
}

TEST_F(ModelTest, KeyValueStorageIsKeptBetweenPassesAndResultsMatchAFreshModel) {
  // Each pass on the same recognizer must give what a freshly loaded one
  // gives for it alone, whatever the passes before it left in the storage.
  struct Case {
    const char* name;
    double seconds;
    int32_t prefixCount;  // rollback prefix tokens handed over
    int cancelAt;         // 0: runs to the end; n: the n-th cancellation check throws
  };
  // The order matters: these passes share recognizer_, and each leaves its contents in the storage
  // for the next, the cancelled one a partly finished state.
  const Case cases[] = {
      {"long pass that outgrows one storage step", 9.0, 160, 0},
      {"shorter pass, audio block hit", 9.0, 3, 0},
      {"pass cancelled part-way", 10.0, 40, 6},
      {"short pass after the cancelled one", 3.0, 0, 0},
      {"pass with new leading audio and a long prefix", 9.5, 200, 0},
  };
  const auto o = options(8);
  const void* storage = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seed 4 gives the last pass different leading audio. The others use seed 1, so the 9 and 10
    // second signals agree in their first eight seconds.
    auto audio = testSignal(c.seconds, 16000, c.seconds == 9.5 ? 4 : 1);
    std::vector<int32_t> prefix;
    for (int32_t i = 0; i < c.prefixCount; ++i) prefix.push_back(1000 + 37 * i);
    // A cancelled pass has no result to compare; its effect is tested by the pass after it.
    if (c.cancelAt > 0) {
      int calls = 0;
      auto check = [&] {
        if (++calls == c.cancelAt) throw runtime::CancellationError();
      };
      EXPECT_THROW(recognizer_->transcribeSegmentWithCancellation(audio, 16000, o, prefix, check),
                   runtime::CancellationError);
      continue;
    }
    const SegmentTranscription kept = decode(audio, o, prefix);

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto fresh = Qwen3ASRModel::loadLocal(model_->dir, Qwen3ASRModel::defaultModelId, model_->audio, model_->text,
                                          qwen3asr::ASRModelSize::small);
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    const SegmentTranscription reference =
        fresh->transcribeSegmentWithCancellation(audio, 16000, o, prefix, [] {});
    EXPECT_EQ(kept.tokens, reference.tokens);
    EXPECT_EQ(kept.text, reference.text);

    // The storage grew once (past 256 positions) and stayed.
    const auto& caches = recognizer_->decoderCaches();
    ASSERT_EQ(caches.size(), static_cast<size_t>(model_->text.numLayers));
    // The first pass alone needs more than 256: 160 rollback tokens and 117 audio positions make
    // 277 before the rest of the prompt.
    EXPECT_EQ(caches.front()->capacity(), 512);
    // The address is noted after the first completed pass; a different one later would mean that
    // the buffer was reallocated.
    if (storage == nullptr) storage = caches.front()->keys().raw();
    EXPECT_EQ(caches.front()->keys().raw(), storage);
  }
  recognizer_->unload();
  EXPECT_TRUE(recognizer_->decoderCaches().empty());
}

TEST_F(ModelTest, UnloadFreesAndRejectsTranscription) {
  recognizer_->unload();
  EXPECT_FALSE(recognizer_->isLoaded());
  EXPECT_EQ(recognizer_->memoryFootprint(), 0u);
  try {
    decode(testSignal(1.0), options());
    ADD_FAILURE() << "transcription after unload";
  } catch (const AudioModelError& e) {
    EXPECT_EQ(e.kind(), AudioModelError::Kind::inferenceFailed);
    EXPECT_STREQ(e.what(), "Inference failed during transcribe: Model is not loaded");
  }
  recognizer_->unload();  // again: nothing happens
  EXPECT_FALSE(recognizer_->isLoaded());
}

}  // namespace
}  // namespace brintle::asr
