#include "asr/generation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace brintle::asr {
namespace {

using compute::Tensor;
using Ids = std::vector<int32_t>;
constexpr int32_t kEos = 151645;
constexpr int kVocab = 16;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Logits whose arg-max is `token` (tokens >= kVocab map to the end-of-turn
// slot of a small vocabulary; see FakeDecoder).
Tensor oneHot(int32_t index, int vocab = kVocab) {
  std::vector<float> v(static_cast<size_t>(vocab), -1.0f);
  v[static_cast<size_t>(index)] = 5.0f;
  return Tensor::fromFloats(v, {1, 1, vocab});
}

// A decoder that produces a scripted token sequence: the logits after the
// n-th step point at script[n]. The end-of-turn id is larger than a test
// vocabulary, so the fake uses a full-size vocabulary only when it must.
struct FakeDecoder {
  explicit FakeDecoder(Ids s) : script(std::move(s)) {}
  Ids script;
  int steps = 0;
  int checks = 0;
  int failAtCheck = -1;  // 1-based index of the check that throws
  Ids fedTokens;

  int vocab() const {
    for (int32_t t : script)
      if (t >= kVocab) return kEos + 1;
    return kVocab;
  }
  Tensor logitsFor(size_t position) const { return oneHot(script.at(position), vocab()); }
  Tensor initial() const { return logitsFor(0); }
  DecodeStep step() {
    return [this](int32_t token) {
      fedTokens.push_back(token);
      ++steps;
      return logitsFor(static_cast<size_t>(steps));
    };
  }
  runtime::CancellationCheck check() {
    return [this] {
      ++checks;
      if (checks == failAtCheck) throw runtime::CancellationError();
    };
  }
};

using Generator = std::function<Ids(FakeDecoder&, int64_t)>;
const std::vector<std::pair<std::string, Generator>>& generators() {
  static const std::vector<std::pair<std::string, Generator>> g = {
      {"greedy", [](FakeDecoder& d, int64_t max) { return generateGreedy(d.initial(), d.step(), max, d.check()); }},
      {"slow",
       [](FakeDecoder& d, int64_t max) {
         Qwen3DecodingOptions o;
         o.temperature = 0.0f;
         o.noRepeatNgramSize = 0;
         o.repetitionPenalty = 1.0001f;  // slow generator, scores of one-hot logits keep their order
         return generateSlow(d.initial(), d.step(), max, o, d.check());
       }},
  };
  return g;
}

TEST(Generators, StopRules) {
  struct Case {
    std::string name;
    Ids script;
    int64_t maxTokens;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"limit zero", {1, 2, 3}, 0, {}},
      {"first token ends the turn", {kEos, 1, 2}, 10, {kEos}},
      {"end of turn kept", {1, 2, kEos, 3}, 10, {1, 2, kEos}},
      {"token limit", {1, 2, 3, 4, 5}, 3, {1, 2, 3}},
      {"limit one", {1, 2, 3}, 1, {1}},
      {"eight equal tokens removed", {4, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9}, 20, {4}},
      {"seven equal tokens kept", {4, 1, 1, 1, 1, 1, 1, 1, 2, kEos}, 20, {4, 1, 1, 1, 1, 1, 1, 1, 2, kEos}},
      {"period two, four repeats removed", {7, 1, 2, 1, 2, 1, 2, 1, 2, 3}, 20, {7}},
      {"period two, three repeats kept", {7, 1, 2, 1, 2, 1, 2, 3, kEos}, 20, {7, 1, 2, 1, 2, 1, 2, 3, kEos}},
      {"period three at the very start", {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 5}, 20, {}},
  };
  for (const auto& [gname, generate] : generators()) {
    for (const auto& c : cases) {
      FakeDecoder d(c.script);
      EXPECT_EQ(generate(d, c.maxTokens), c.expected) << gname << ": " << c.name;
    }
  }
}

TEST(Generators, StepsAndCancellationPoints) {
  for (const auto& [gname, generate] : generators()) {
    // Limit 3 without end of turn: checks before the first token and before
    // each of the two further steps; each step is fed the previous token.
    FakeDecoder d({1, 2, 3, 4});
    EXPECT_EQ(generate(d, 3), (Ids{1, 2, 3})) << gname;
    EXPECT_EQ(d.steps, 2) << gname;
    EXPECT_EQ(d.fedTokens, (Ids{1, 2})) << gname;
    EXPECT_EQ(d.checks, 3) << gname;

    // Zero tokens: no check at all.
    FakeDecoder none({1});
    EXPECT_TRUE(generate(none, 0).empty());
    EXPECT_EQ(none.checks, 0);

    // A failing check ends generation with its error.
    for (int failAt : {1, 2, 3}) {
      FakeDecoder f({1, 2, 3, 4, 5});
      f.failAtCheck = failAt;
      EXPECT_THROW(generate(f, 10), runtime::CancellationError) << gname << " at " << failAt;
      EXPECT_EQ(f.checks, failAt);
      EXPECT_LE(f.steps, failAt - 1);
    }
  }
}

TEST(PickNextToken, RepetitionPenalty) {
  Qwen3DecodingOptions o;
  o.repetitionPenalty = 1.2f;
  // Positive score 2.4 -> 2.0, below the 2.1 of token 3.
  std::vector<float> pos = {0, 0, 0, 2.1f, 0, 2.4f};
  EXPECT_EQ(pickNextToken(pos, {5}, o), 3);
  EXPECT_EQ(pickNextToken(pos, {}, o), 5);
  // Negative score -1.0 -> -1.2, below the -1.1 of token 3.
  std::vector<float> neg = {-kInf, -kInf, -kInf, -1.1f, -kInf, -1.0f};
  EXPECT_EQ(pickNextToken(neg, {5, 5, 99, -1}, o), 3);
  // A penalty below 1 changes nothing.
  o.repetitionPenalty = 0.8f;
  EXPECT_EQ(pickNextToken(pos, {5}, o), 5);
  EXPECT_EQ(pickNextToken(neg, {5}, o), 5);
}

TEST(PickNextToken, NgramBan) {
  Qwen3DecodingOptions o;
  o.noRepeatNgramSize = 3;
  std::vector<float> logits = {0, 1, 2, 9, 8};
  // History 1 2 3 1 2: the 3-gram (1, 2, 3) may not repeat.
  EXPECT_EQ(pickNextToken(logits, {1, 2, 3, 1, 2}, o), 4);
  EXPECT_EQ(pickNextToken(logits, {1, 2, 3, 1, 1}, o), 3);
  EXPECT_EQ(pickNextToken(logits, {1}, o), 3);  // shorter than n - 1: nothing to match
  // n = 1 bans every id seen so far.
  o.noRepeatNgramSize = 1;
  EXPECT_EQ(pickNextToken(logits, {3, 4, 2}, o), 1);
  // Everything banned: token 0.
  EXPECT_EQ(pickNextToken(logits, {0, 1, 2, 3, 4}, o), 0);
}

TEST(PickNextToken, GumbelSamplingUsesTheRandomSource) {
  Qwen3DecodingOptions o;
  o.temperature = 1.0f;
  std::vector<float> logits = {3.0f, 2.0f, 1.0f};
  // Equal noise keeps the order.
  EXPECT_EQ(pickNextToken(logits, {}, o, [] { return 0.5; }), 0);
  // Noise near 1 for the last entry, near 0 for the others, lifts it on top.
  int i = 0;
  auto skewed = [&i] { return (i++ % 3) == 2 ? 0.999999 : 0.0; };
  EXPECT_EQ(pickNextToken(logits, {}, o, skewed), 2);
  // One draw per vocabulary entry.
  int draws = 0;
  pickNextToken(logits, {}, o, [&draws] { ++draws; return 0.3; });
  EXPECT_EQ(draws, 3);
  // Temperature divides the logits: a high temperature lets equal-ish noise decide.
  o.temperature = 100.0f;
  i = 0;
  auto favourSecond = [&i] { return (i++ % 3) == 1 ? 0.9 : 0.5; };
  EXPECT_EQ(pickNextToken(logits, {}, o, favourSecond), 1);
}

TEST(PickNextToken, ArgmaxTiesAndEmptyScores) {
  EXPECT_EQ(argmaxToken(std::vector<float>{1, 3, 3, 2}), 1);
  EXPECT_EQ(argmaxToken(std::vector<float>{-kInf, -kInf}), 0);
  EXPECT_EQ(argmaxToken(std::vector<float>{}), 0);
  EXPECT_EQ(argmaxToken(std::vector<float>{std::nanf(""), -kInf, 2}), 2);
  Qwen3DecodingOptions greedy;
  EXPECT_EQ(pickNextToken(std::vector<float>{0, 7, 7}, {1}, greedy), 1);
}

TEST(RepetitionLoop, DetectionTable) {
  struct Case {
    Ids ids;
    int64_t minP, maxP, minR;
    std::optional<size_t> expected;
  };
  const std::vector<Case> cases = {
      {{}, 1, 12, 4, std::nullopt},
      {{9, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 12, 4, 1},
      {{9, 1, 1, 1, 1, 1, 1, 1}, 1, 12, 4, std::nullopt},
      {{1, 2, 1, 2, 1, 2, 1, 2}, 1, 12, 4, 0},
      {{1, 2, 1, 2, 1, 2}, 1, 12, 4, std::nullopt},
      {{5, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}, 1, 12, 4, 1},
      // Smallest period wins when several match.
      {{7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, 1, 12, 4, 2},
      // Period bounds are normalised.
      {{3, 3}, 0, 0, 2, std::nullopt},
      {{4, 3, 3, 3, 3, 3, 3, 3, 3}, 0, -5, 1, 1},
      {{1, 2, 1, 2}, 2, 1, 2, 0},
      {{1, 2, 1, 2}, 3, 1, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectTrailingRepetitionLoop(c.ids, c.minP, c.maxP, c.minR), c.expected)
        << "size " << c.ids.size() << " minP " << c.minP << " maxP " << c.maxP;
  }
  // Period 12 needs 48 tokens.
  Ids unit = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Ids tail;
  for (int r = 0; r < 4; ++r) tail.insert(tail.end(), unit.begin(), unit.end());
  EXPECT_EQ(detectTrailingRepetitionLoop(tail, 1, 12, 4), 0u);
  tail.erase(tail.begin());
  EXPECT_EQ(detectTrailingRepetitionLoop(tail, 1, 12, 4), std::nullopt);
}

TEST(LongInputRule, DurationAndOverrides) {
  Qwen3DecodingOptions defaults;
  auto at16 = applyLongInputRule(defaults, 16 * 16000, 16000);
  EXPECT_EQ(at16.noRepeatNgramSize, 3);
  EXPECT_FALSE(usesGreedyPath(at16));
  auto at15 = applyLongInputRule(defaults, 15 * 16000, 16000);
  EXPECT_EQ(at15.noRepeatNgramSize, 0);
  EXPECT_TRUE(usesGreedyPath(at15));
  // Duration from the rate as given: 16 s at 48 kHz.
  EXPECT_EQ(applyLongInputRule(defaults, 16 * 48000, 48000).noRepeatNgramSize, 3);
  EXPECT_EQ(applyLongInputRule(defaults, 16 * 48000, 16000 * 4).noRepeatNgramSize, 0);
  // A rate below 1 counts as no duration.
  EXPECT_EQ(applyLongInputRule(defaults, 100000000, 0.5).noRepeatNgramSize, 0);
  // An explicit ban is kept; a long-input ban of 0 disables the rule.
  Qwen3DecodingOptions explicitBan;
  explicitBan.noRepeatNgramSize = 5;
  EXPECT_EQ(applyLongInputRule(explicitBan, 20 * 16000, 16000).noRepeatNgramSize, 5);
  Qwen3DecodingOptions off;
  off.longInputNoRepeatNgramSize = 0;
  EXPECT_EQ(applyLongInputRule(off, 20 * 16000, 16000).noRepeatNgramSize, 0);
}

}  // namespace
}  // namespace brintle::asr
