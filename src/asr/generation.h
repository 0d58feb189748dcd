// Token generation after the prompt and the audio have run through the text
// decoder: the greedy generator (used with neutral options), the slow
// generator (repetition penalty, n-gram ban, temperature sampling), the token
// choice and the trailing-repetition-loop cut shared by both.
//
// The generators are written against a step function (one token in, logits
// of the next position out) so their stop rules are independent of the
// network; the recognizer binds the step to the quantized decoder and its
// key/value caches. Both stop at end of turn (151645, kept in the output), at
// the token limit, on a failed cancellation check (the error is passed on and
// tokens produced so far are dropped), or when the tail of the output has
// fallen into a loop (the looping tail is removed).
//
// Stateless; everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "asr/recognizer.h"
#include "compute/tensor.h"
#include "runtime/cancellation.h"

namespace brintle::asr {

// Runs the decoder one position on `token` and returns the logits of the
// position after it (any float tensor holding V values).
using DecodeStep = std::function<compute::Tensor(int32_t token)>;

// A fresh uniform number in [0, 1) per call. Tests inject a seeded source.
using UniformRandom = std::function<double()>;

// The options a decode of `sampleCount` samples at `sampleRate` runs with:
// audio longer than longInputThresholdSeconds gets the long-input n-gram ban
// when no ban is set.
Qwen3DecodingOptions applyLongInputRule(const Qwen3DecodingOptions& options, size_t sampleCount,
                                        double sampleRate);

// True when the options select the greedy generator (penalty 1, no n-gram
// ban, temperature 0).
bool usesGreedyPath(const Qwen3DecodingOptions& options);

// Start index of a periodic tail, or no value. A period of 1 needs at least
// 8 repeats, longer periods at least 2, and every period at least minRepeats.
std::optional<size_t> detectTrailingRepetitionLoop(const std::vector<int32_t>& ids, int64_t minPeriod,
                                                   int64_t maxPeriod, int64_t minRepeats);

// Index of the largest score, lowest index on ties; 0 when no score exceeds
// minus infinity or there are none.
int32_t argmaxToken(std::span<const float> scores);

// Chooses the next token from the logits of one position.
int32_t pickNextToken(std::span<const float> logits, const std::vector<int32_t>& generatedSoFar,
                      const Qwen3DecodingOptions& options, const UniformRandom& random = {});

// Greedy generation: arg-max of each position. The cancellation check runs
// once before the first token and once before each further step.
std::vector<int32_t> generateGreedy(const compute::Tensor& initialLogits, const DecodeStep& step, int64_t maxTokens,
                                    const runtime::CancellationCheck& checkCancellation);

// Generation with pickNextToken over the whole history.
std::vector<int32_t> generateSlow(const compute::Tensor& initialLogits, const DecodeStep& step, int64_t maxTokens,
                                  const Qwen3DecodingOptions& options,
                                  const runtime::CancellationCheck& checkCancellation,
                                  const UniformRandom& random = {});

// The loop test both generators run after every appended token.
inline constexpr int64_t kLoopMinPeriod = 1;
inline constexpr int64_t kLoopMaxPeriod = 12;
inline constexpr int64_t kLoopMinRepeats = 4;

}  // namespace brintle::asr
