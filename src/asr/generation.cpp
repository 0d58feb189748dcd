// Token generation: the greedy generator with its prefix and audio caches, the
// slow generator with penalties and sampling, and the logits helpers they share.
#include "asr/generation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_set>

#include "asr/prompt.h"

namespace brintle::asr {
namespace {

constexpr int32_t kEndOfTurn = static_cast<int32_t>(Qwen3ASRTokens::eosTokenId);

// Float values of a logits tensor (any shape; V = element count).
std::vector<float> hostScores(const compute::Tensor& logits) {
  // The raw pointer can be walked linearly only when the elements are 32-bit floats laid out
  // without gaps; other tensors go through a conversion.
  if (logits.dtype() == compute::DType::Float32 && logits.isContiguous()) {
    const float* p = logits.data<float>();
    return std::vector<float>(p, p + logits.numel());
  }
  return logits.toFloats();
}

// Scans contiguous float logits in place, which saves copying the whole vocabulary for each
// generated token.
int32_t greedyToken(const compute::Tensor& logits) {
  if (logits.dtype() == compute::DType::Float32 && logits.isContiguous()) {
    return argmaxToken(std::span<const float>(logits.data<float>(), static_cast<size_t>(logits.numel())));
  }
  std::vector<float> scores = logits.toFloats();
  return argmaxToken(scores);
}

double systemUniform() {
  // One engine per thread, so draws need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Cuts a looping tail; true when one was found.
bool cutLoop(std::vector<int32_t>& out) {
  // The cut removes every repeat, including the first. A 5 followed by eight 7s becomes just 5.
  if (auto start = detectTrailingRepetitionLoop(out, kLoopMinPeriod, kLoopMaxPeriod, kLoopMinRepeats)) {
    out.resize(*start);
    return true;
  }
  return false;
}

void check(const runtime::CancellationCheck& checkCancellation) {
  if (checkCancellation) checkCancellation();
}

}  // namespace

Qwen3DecodingOptions applyLongInputRule(const Qwen3DecodingOptions& options, size_t sampleCount, double sampleRate) {
  // A rate below 1 counts as zero duration, which also avoids dividing by zero. Otherwise 480000
  // samples at 16000 give 30 seconds, and a threshold of exactly 30 does not trigger the rule
  // because the comparison is strict.
  double duration = sampleRate < 1 ? 0.0 : static_cast<double>(sampleCount) / sampleRate;
  Qwen3DecodingOptions effective = options;
  if (options.longInputThresholdSeconds < duration && options.noRepeatNgramSize == 0 &&
      options.longInputNoRepeatNgramSize > 0) {
    effective.noRepeatNgramSize = options.longInputNoRepeatNgramSize;
  }
  return effective;
}

bool usesGreedyPath(const Qwen3DecodingOptions& options) {
  return options.repetitionPenalty == 1.0f && options.noRepeatNgramSize == 0 && options.temperature == 0.0f;
}

// Tries periods from short to long and returns the start for the first one that fits. With a
// minimum of 4 repeats, 9 1 2 1 2 1 2 1 2 fails period 1, then period 2 needs a tail of 8 tokens,
// which starts at index 1.
std::optional<size_t> detectTrailingRepetitionLoop(const std::vector<int32_t>& ids, int64_t minPeriod,
                                                   int64_t maxPeriod, int64_t minRepeats) {
  if (minPeriod < 1) {
    minPeriod = 1;
    if (maxPeriod <= 0) maxPeriod = 1;
  } else if (maxPeriod < minPeriod) {
    maxPeriod = minPeriod;
  }
  if (ids.empty()) return std::nullopt;
  const int64_t n = static_cast<int64_t>(ids.size());
  for (int64_t p = minPeriod; p <= maxPeriod && p <= n; ++p) {
    int64_t repeats = std::max<int64_t>(minRepeats, p == 1 ? 8 : 2);
    if (repeats > n / p + 1) continue;  // the tail cannot fit; also guards the product below
    int64_t length = p * repeats;
    if (n < length) continue;
    int64_t s = n - length;
    bool periodic = true;
    // Comparing each token with the one a period earlier is enough to prove that the whole tail
    // repeats its first p tokens.
    for (int64_t k = s + p; k < n; ++k) {
      if (ids[static_cast<size_t>(k)] != ids[static_cast<size_t>(k - p)]) {
        periodic = false;
        break;
      }
    }
    if (periodic) return static_cast<size_t>(s);
  }
  return std::nullopt;
}

int32_t argmaxToken(std::span<const float> scores) {
  float best = -std::numeric_limits<float>::infinity();
  int32_t index = 0;
  for (size_t i = 0; i < scores.size(); ++i) {
    // The strict comparison keeps the lowest index on ties and passes over NaN, which never
    // compares greater.
    if (scores[i] > best) {
      best = scores[i];
      index = static_cast<int32_t>(i);
    }
  }
  return index;
}

int32_t pickNextToken(std::span<const float> logits, const std::vector<int32_t>& history,
                      const Qwen3DecodingOptions& options, const UniformRandom& random) {
  if (usesGreedyPath(options)) return argmaxToken(logits);

  std::vector<float> scores(logits.begin(), logits.end());
  const int64_t vocab = static_cast<int64_t>(scores.size());

  if (options.repetitionPenalty > 1.0f && !history.empty()) {
    // The set makes the penalty apply once per distinct token, however often it occurred.
    std::unordered_set<int32_t> seen(history.begin(), history.end());
    for (int32_t t : seen) {
      if (t < 0 || t >= vocab) continue;
      float& s = scores[static_cast<size_t>(t)];
      // Both branches lower the score: with a penalty of 2, 3 becomes 1.5 and -3 becomes -6.
      // Dividing a negative score would raise it instead.
      s = s > 0 ? s / options.repetitionPenalty : s * options.repetitionPenalty;
    }
  }

  const int64_t n = options.noRepeatNgramSize;
  const int64_t len = static_cast<int64_t>(history.size());
  // Bans each token that would complete an n-gram already in the history. With n = 3 and history 4
  // 5 6 4 5, the key is the last two tokens, 4 5; it matches at index 0, so 6 is banned. With n =
  // 1 the key is empty and every token in the history is banned.
  if (n > 0 && len >= n - 1) {
    const int64_t keyStart = len - (n - 1);
    for (int64_t i = 0; i + n <= len; ++i) {
      bool match = true;
      for (int64_t k = 0; k < n - 1; ++k) {
        if (history[static_cast<size_t>(i + k)] != history[static_cast<size_t>(keyStart + k)]) {
          match = false;
          break;
        }
      }
      if (!match) continue;
      int32_t banned = history[static_cast<size_t>(i + n - 1)];
      if (banned >= 0 && banned < vocab) scores[static_cast<size_t>(banned)] = -std::numeric_limits<float>::infinity();
    }
  }

  if (options.temperature > 0.0f) {
    const float t = options.temperature;
    for (float& s : scores) {
      // Adding Gumbel noise to the scaled scores makes the arg-max below a draw from the softmax
      // at this temperature. The offset lifts a draw of 0 to 0.000001, so the inner logarithm
      // stays finite. Banned tokens remain at minus infinity.
      double u = (random ? random() : systemUniform()) * 0.999999 + 0.000001;
      s = static_cast<float>(static_cast<double>(s / t) - std::log(-std::log(u)));
    }
  }
  return argmaxToken(scores);
}

std::vector<int32_t> generateGreedy(const compute::Tensor& initialLogits, const DecodeStep& step, int64_t maxTokens,
                                    const runtime::CancellationCheck& checkCancellation) {
  std::vector<int32_t> out;
  if (maxTokens < 1) return out;
  check(checkCancellation);
  int32_t current = greedyToken(initialLogits);
  // Evaluation is eager here, so the next position is computed only once the
  // current token is known not to end the output; the cancellation check
  // keeps its place before every further step.
  for (int64_t count = 1;; ++count) {
    // The last permitted token needs no further step and so no check: a limit of 3 runs the
    // decoder at most twice.
    const bool more = count < maxTokens;
    if (more) check(checkCancellation);
    out.push_back(current);
    if (current == kEndOfTurn) return out;
    if (cutLoop(out)) return out;
    if (!more) return out;
    current = greedyToken(step(current));
  }
}

std::vector<int32_t> generateSlow(const compute::Tensor& initialLogits, const DecodeStep& step, int64_t maxTokens,
                                  const Qwen3DecodingOptions& options,
                                  const runtime::CancellationCheck& checkCancellation, const UniformRandom& random) {
  std::vector<int32_t> out;
  if (maxTokens < 1) return out;
  check(checkCancellation);
  // The history holds generated tokens only, not the prompt, so the first choice has nothing to
  // penalise or ban. One token is also too short to be a loop, so no cut is tried here.
  out.push_back(pickNextToken(hostScores(initialLogits), {}, options, random));
  if (maxTokens == 1) return out;
  while (out.back() != kEndOfTurn && static_cast<int64_t>(out.size()) < maxTokens) {
    check(checkCancellation);
    compute::Tensor logits = step(out.back());
    // The new token is chosen before it is appended, so the history passed in ends with the token
    // just fed to the decoder.
    out.push_back(pickNextToken(hostScores(logits), out, options, random));
    if (cutLoop(out)) return out;
  }
  return out;
}

}  // namespace brintle::asr
