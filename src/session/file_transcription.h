// Transcription of audio files (the `transcribe` command).
//
// A file is read as a stream of blocks at its own rate and channel count,
// mixed to mono and resampled to 16 kHz as it arrives. Files longer than one
// recognizer segment (13.5 s) are cut into segments where a person would cut
// them: each cut falls on the quietest 100 ms stretch of the last three
// seconds before the limit, so words are not split in the middle. Only the
// segment being gathered is held (at most one segment and one block), so
// memory does not grow with the file. Segment texts are cleaned of
// repetition loops and joined the way the streaming engine joins committed
// segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "asr/recognizer.h"
#include "platform/audio_file.h"

namespace brintle::session {

struct SegmentBounds {
  size_t begin = 0;
  size_t end = 0;  // exclusive
};

// Cuts a stream of 16 kHz samples into consecutive segments of at most
// `maxSegmentSamples`, covering every sample exactly once. A segment is cut
// as soon as the sample after its limit has arrived; the cut point depends
// only on the samples before the limit.
class SegmentPlanner {
 public:
  // Called with each finished segment: its samples and the index of its
  // first sample in the stream.
  using SegmentHandler = std::function<void(std::span<const float> samples, uint64_t begin)>;

  explicit SegmentPlanner(size_t maxSegmentSamples = 216000, size_t searchWindowSamples = 48000,
                          size_t quietWindowSamples = 1600);

  void push(std::span<const float> samples, const SegmentHandler& onSegment);
  // Hands out the last segment (nothing when the stream was empty).
  void finish(const SegmentHandler& onSegment);

 private:
  size_t maxSegment_;
  size_t searchWindow_;
  size_t quietWindow_;
  std::vector<float> gathered_;  // the segment being gathered, from `begin_`
  uint64_t begin_ = 0;
};

// The segments a SegmentPlanner makes of a whole buffer.
std::vector<SegmentBounds> planSegments(std::span<const float> samples, size_t maxSegmentSamples = 216000,
                                        size_t searchWindowSamples = 48000, size_t quietWindowSamples = 1600);

// Transcribes 16 kHz mono samples segment by segment and returns the joined,
// cleaned text. Recognizer errors pass through.
std::string transcribeSamples(asr::SpeechRecognizer& recognizer, std::span<const float> samples16k,
                              const asr::Qwen3DecodingOptions& options);

// File sample rates the file transcription accepts, in Hz.
inline constexpr int kMinFileSampleRate = 1000;
inline constexpr int kMaxFileSampleRate = 768000;

struct FileProgress {
  double positionSeconds = 0;  // audio transcribed so far
  double durationSeconds = 0;  // as the header claims; 0 when unknown
};

struct FileTranscript {
  std::string text;
  uint64_t samples16k = 0;  // length of the audio at 16 kHz
};

// Reads, resamples and transcribes a whole file block by block. Throws
// platform::AudioFileError when the file cannot be read or its rate is
// outside [kMinFileSampleRate, kMaxFileSampleRate] or cannot be resampled;
// recognizer errors pass through. `progress` (optional) is called after
// each segment.
FileTranscript transcribeAudioFile(asr::SpeechRecognizer& recognizer, platform::AudioFileStream& file,
                                   const asr::Qwen3DecodingOptions& options,
                                   const std::function<void(const FileProgress&)>& progress = {});

}  // namespace brintle::session
