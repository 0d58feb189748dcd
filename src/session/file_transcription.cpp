/*
 * Splits 16 kHz audio into bounded pieces, transcribes them one after another and joins the
 * cleaned texts. SegmentPlanner gathers samples and passes a finished piece to a handler, which
 * runs the recognizer before push goes on, so texts join in stream order. For files, a loop of
 * read, resample and push feeds the planner. Callers end with finish, because a tail within the
 * limit stays in gathered_ until then.
 */
#include "session/file_transcription.h"

#include <algorithm>
#include <limits>

#include "audio/resampler.h"
#include "session/transcript_cleanup.h"

namespace brintle::session {

namespace {

// Where to cut a segment whose limit is `window.size()`: the middle of the
// quietest (least energy) stretch of `quiet` samples ending in the last
// `search` samples before the limit.
size_t quietestCut(std::span<const float> window, size_t search, size_t quiet) {
  const size_t limit = window.size();
  size_t cut = limit;
  // Needs `search` no larger than the window, or the unsigned subtraction wraps; the planner's
  // constructor sees to that. With limit 10, search 6 and quiet 2, stretches start at 4 to 8 and
  // the cut lands on 5 to 9. When `search` does not exceed `quiet`, the cut stays at the limit.
  if (search > quiet) {
    size_t firstStart = limit - search;
    double energy = 0;
    for (size_t i = firstStart; i < firstStart + quiet; ++i) energy += double(window[i]) * window[i];
    double best = std::numeric_limits<double>::infinity();
    for (size_t start = firstStart;; ++start) {
      // Strictly less, so among equally quiet stretches the earliest one wins.
      if (energy < best) {
        best = energy;
        cut = start + quiet / 2;  // middle of the quiet stretch
      }
      size_t next = start + quiet;
      if (next >= limit) break;
      energy += double(window[next]) * window[next] - double(window[start]) * window[start];
    }
  }
  // Searching the whole window with a quiet stretch of one sample can give 0. An empty piece would
  // leave push with no room to gather and no way forward.
  if (cut == 0) cut = limit;
  return cut;
}

}  // namespace

// maxSegment_ must be set first, as both clamps after it read it. A limit of 0 becomes 1.
SegmentPlanner::SegmentPlanner(size_t maxSegmentSamples, size_t searchWindowSamples, size_t quietWindowSamples)
    : maxSegment_(std::max<size_t>(1, maxSegmentSamples)),
      searchWindow_(std::min(searchWindowSamples, maxSegment_)),
      quietWindow_(std::max<size_t>(1, std::min(quietWindowSamples, maxSegment_))) {}

void SegmentPlanner::push(std::span<const float> samples, const SegmentHandler& onSegment) {
  // Between turns gathered_ holds at most maxSegment_ samples, so at least one more fits. With the
  // defaults, the 216001st sample triggers the cut; a cut at 200000 leaves 16001 samples to start
  // the next segment and moves begin_ up by 200000.
  while (!samples.empty()) {
    // Gather up to one sample past the limit: that sample shows the segment
    // is not the last one.
    const size_t room = maxSegment_ + 1 - gathered_.size();
    const size_t take = std::min(room, samples.size());
    gathered_.insert(gathered_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (gathered_.size() <= maxSegment_) continue;
    const size_t cut = quietestCut(std::span<const float>(gathered_).first(maxSegment_), searchWindow_, quietWindow_);
    // The piece is a view into gathered_ that the erase below invalidates, so a handler must not
    // keep it.
    onSegment(std::span<const float>(gathered_).first(cut), begin_);
    gathered_.erase(gathered_.begin(), gathered_.begin() + static_cast<std::ptrdiff_t>(cut));
    begin_ += cut;
  }
}

void SegmentPlanner::finish(const SegmentHandler& onSegment) {
  if (gathered_.empty()) return;
  // What is left is at most maxSegment_ long, so it goes out uncut.
  onSegment(gathered_, begin_);
  begin_ += gathered_.size();
  gathered_.clear();
}

std::vector<SegmentBounds> planSegments(std::span<const float> samples, size_t maxSegmentSamples,
                                        size_t searchWindowSamples, size_t quietWindowSamples) {
  std::vector<SegmentBounds> out;
  if (maxSegmentSamples == 0) return out;
  SegmentPlanner planner(maxSegmentSamples, searchWindowSamples, quietWindowSamples);
  const auto record = [&](std::span<const float> piece, uint64_t begin) {
    out.push_back({static_cast<size_t>(begin), static_cast<size_t>(begin) + piece.size()});
  };
  planner.push(samples, record);
  planner.finish(record);
  return out;
}

namespace {

// Joins cleaned segment texts.
class TextJoiner {
 public:
  TextJoiner(asr::SpeechRecognizer& recognizer, const asr::Qwen3DecodingOptions& options)
      : recognizer_(recognizer), options_(options) {}
  void operator()(std::span<const float> piece, uint64_t) {
    // Empty prefix and a check that does nothing: a segment is decoded without tokens from the one
    // before and is not cancelled halfway.
    auto result = recognizer_.transcribeSegmentWithCancellation(piece, 16000, options_, {}, [] {});
    joined_ = joinTranscriptSegments(joined_, sanitizeAsrRepetitionLoop(result.text));
  }
  std::string take() { return std::move(joined_); }

 private:
  asr::SpeechRecognizer& recognizer_;
  const asr::Qwen3DecodingOptions& options_;
  std::string joined_;
};

}  // namespace

std::string transcribeSamples(asr::SpeechRecognizer& recognizer, std::span<const float> samples16k,
                              const asr::Qwen3DecodingOptions& options) {
  TextJoiner joiner(recognizer, options);
  SegmentPlanner planner;
  const SegmentPlanner::SegmentHandler handler = [&](std::span<const float> piece, uint64_t begin) {
    joiner(piece, begin);
  };
  planner.push(samples16k, handler);
  planner.finish(handler);
  return joiner.take();
}

FileTranscript transcribeAudioFile(asr::SpeechRecognizer& recognizer, platform::AudioFileStream& file,
                                   const asr::Qwen3DecodingOptions& options,
                                   const std::function<void(const FileProgress&)>& progress) {
  const int rate = file.sampleRate();
  const std::string& path = file.path();
  // Tested before the duration is computed, as this also rules out dividing by a rate of 0.
  if (rate < kMinFileSampleRate || rate > kMaxFileSampleRate) {
    throw platform::AudioFileError("Audio file \"" + path + "\" has a sample rate of " + std::to_string(rate) +
                                   " Hz; rates from " + std::to_string(kMinFileSampleRate) + " Hz to " +
                                   std::to_string(kMaxFileSampleRate) + " Hz can be transcribed");
  }
  auto resampler = audio::StreamingResampler::create(rate, 16000);
  const auto cannotResample = [&] {
    return platform::AudioFileError("Cannot resample audio file \"" + path + "\" from " + std::to_string(rate) +
                                    " Hz to 16000 Hz");
  };
  if (!resampler) throw cannotResample();

  FileProgress where;
  where.durationSeconds = static_cast<double>(file.claimedFrames()) / rate;
  TextJoiner joiner(recognizer, options);
  SegmentPlanner planner;
  uint64_t total = 0;
  const SegmentPlanner::SegmentHandler handler = [&](std::span<const float> piece, uint64_t begin) {
    joiner(piece, begin);
    // The end of the piece just transcribed: at 200000 samples, progress reports 12.5 seconds.
    total = begin + piece.size();
    if (progress) {
      where.positionSeconds = static_cast<double>(total) / 16000.0;
      progress(where);
    }
  };

  constexpr size_t kBlock = 16384;
  std::vector<float> block(kBlock);
  std::vector<float> converted;
  for (;;) {
    const size_t got = file.readMono(block);
    converted.clear();
    // A read of 0 marks the end of the file; the resampler's remaining output must still be pushed
    // before the loop ends.
    const bool ok = got == 0 ? resampler->finish(converted)
                             : resampler->process(std::span<const float>(block).first(got), converted);
    if (!ok) throw cannotResample();
    planner.push(converted, handler);
    if (got == 0) break;
  }
  planner.finish(handler);
  return {joiner.take(), resampler->outputCount()};
}

}  // namespace brintle::session
