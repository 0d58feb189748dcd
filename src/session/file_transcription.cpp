#include "session/file_transcription.h"

#include <algorithm>
#include <limits>

#include "session/transcript_cleanup.h"

namespace brintle::session {

std::vector<SegmentBounds> planSegments(std::span<const float> samples, size_t maxSegmentSamples,
                                        size_t searchWindowSamples, size_t quietWindowSamples) {
  std::vector<SegmentBounds> out;
  const size_t n = samples.size();
  if (n == 0 || maxSegmentSamples == 0) return out;
  quietWindowSamples = std::max<size_t>(1, std::min(quietWindowSamples, maxSegmentSamples));
  searchWindowSamples = std::min(searchWindowSamples, maxSegmentSamples);
  size_t begin = 0;
  while (begin < n) {
    size_t limit = begin + maxSegmentSamples;
    if (limit >= n) {
      out.push_back({begin, n});
      break;
    }
    // Quietest window (least energy) whose end lies in [limit - search, limit].
    size_t cut = limit;
    if (searchWindowSamples > quietWindowSamples) {
      size_t firstStart = limit - searchWindowSamples;
      double energy = 0;
      for (size_t i = firstStart; i < firstStart + quietWindowSamples; ++i) energy += double(samples[i]) * samples[i];
      double best = std::numeric_limits<double>::infinity();
      for (size_t start = firstStart;; ++start) {
        if (energy < best) {
          best = energy;
          cut = start + quietWindowSamples / 2;  // middle of the quiet stretch
        }
        size_t next = start + quietWindowSamples;
        if (next >= limit) break;
        energy += double(samples[next]) * samples[next] - double(samples[start]) * samples[start];
      }
    }
    if (cut <= begin) cut = limit;
    out.push_back({begin, cut});
    begin = cut;
  }
  return out;
}

std::string transcribeSamples(asr::SpeechRecognizer& recognizer, std::span<const float> samples16k,
                              const asr::Qwen3DecodingOptions& options) {
  std::string joined;
  for (const auto& seg : planSegments(samples16k)) {
    const std::span<const float> piece = samples16k.subspan(seg.begin, seg.end - seg.begin);
    auto result = recognizer.transcribeSegmentWithCancellation(piece, 16000, options, {}, [] {});
    std::string text = sanitizeAsrRepetitionLoop(result.text);
    joined = joinTranscriptSegments(joined, text);
  }
  return joined;
}

}  // namespace brintle::session
