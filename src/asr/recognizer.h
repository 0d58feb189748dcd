// The recognizer as the streaming layer sees it. The loaded Qwen3-ASR model
// implements it; tests substitute scripted recognizers. A recognizer is not
// safe for concurrent use: all calls of one recognizer run on one serial queue
// (the decode queue); only the cancellation check may be triggered elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/cancellation.h"

namespace brintle::asr {

// Decoding settings handed to every transcription.
struct Qwen3DecodingOptions {
  int64_t maxTokens = 448;
  std::optional<std::string> language;
  std::optional<std::string> context;
  float repetitionPenalty = 1.0f;
  int64_t noRepeatNgramSize = 0;
  float temperature = 0.0f;
  double longInputThresholdSeconds = 15.0;
  int64_t longInputNoRepeatNgramSize = 3;
};

// Text and tokens of one transcribed segment: the prefix tokens followed by
// the newly generated ids (end-of-turn and padding ids removed).
struct SegmentTranscription {
  std::string text;
  std::vector<int32_t> tokens;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;

  // Transcribes one buffer of mono samples (a view: the samples stay the
  // caller's and must not change during the call). Throws whatever
  // checkCancellation throws (from fixed check points) and on inference errors.
  virtual SegmentTranscription transcribeSegmentWithCancellation(
      std::span<const float> audio, int sampleRate, const Qwen3DecodingOptions& options,
      const std::vector<int32_t>& prefixTokens, const runtime::CancellationCheck& checkCancellation) = 0;

  // The tokens to hand over as prefix of the next pass over the same segment.
  virtual std::vector<int32_t> safePrefixTokensForRollback(const std::vector<int32_t>& tokens,
                                                           int64_t rollbackCount,
                                                           bool expectLanguageHeader) = 0;

  // Releases the loaded weights; later transcriptions fail. Idempotent.
  virtual void unload() = 0;
};

// Unloads the recognizer, waits for outstanding compute work and clears the
// compute buffer cache, so the memory goes back to the system. Run it on the
// queue the recognizer runs on.
void releaseRecognizer(SpeechRecognizer& recognizer);

}  // namespace brintle::asr
