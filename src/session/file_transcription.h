// Transcription of whole audio files (the `transcribe` command).
//
// A file is read at its own rate and channel count, mixed to mono and
// resampled to 16 kHz. Files longer than one recognizer segment (13.5 s) are
// cut into segments where a person would cut them: each cut falls on the
// quietest 100 ms stretch of the last three seconds before the limit, so
// words are not split in the middle. Segment texts are cleaned of repetition
// loops and joined the way the streaming engine joins committed segments.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "asr/recognizer.h"

namespace brintle::session {

struct SegmentBounds {
  size_t begin = 0;
  size_t end = 0;  // exclusive
};

// Splits `samples` (16 kHz) into consecutive segments of at most
// `maxSegmentSamples`, covering every sample exactly once.
std::vector<SegmentBounds> planSegments(std::span<const float> samples, size_t maxSegmentSamples = 216000,
                                        size_t searchWindowSamples = 48000, size_t quietWindowSamples = 1600);

// Transcribes 16 kHz mono samples segment by segment and returns the joined,
// cleaned text. Recognizer errors pass through.
std::string transcribeSamples(asr::SpeechRecognizer& recognizer, std::span<const float> samples16k,
                              const asr::Qwen3DecodingOptions& options);

}  // namespace brintle::session
