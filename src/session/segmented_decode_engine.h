// QwenSegmentedDecodeEngine: turns a recognizer that transcribes one buffer per
// call into a live transcriber. Audio is gathered into an active segment of at
// most `maxSegmentSamples`; the whole segment is transcribed again whenever
// enough new audio has arrived (`initialStrideSamples` for the first pass over
// a segment, `strideSamples` after that), partial results are written as they
// change, a full segment is committed and a new one begins. When the stream
// ends, one final pass writes the final result; an abort ends at once.
//
// Once the stream is finishing (stop requested and producer finished), a
// partial pass still running over a segment that is not full is cancelled:
// the final pass, which covers all of its audio, supersedes its text. Such a
// pass counts as never made, so the final pass runs even when no audio came
// after it. A partial pass over a full segment is left to finish, as its text
// is committed with the segment.
//
// The owner supplies the transcription, the rollback prefix and the event
// writer as callbacks. One engine serves one stream; `runLoop` runs once, on
// the decode queue. `preload`, `enqueue` and the flag setters may be called
// from any thread. Nothing thrown by the callbacks leaves the engine: a failed
// pass is dropped and the next due pass tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/json_output.h"
#include "runtime/semaphore.h"

namespace brintle::session {

// Text and token ids of one transcription of a segment.
struct QwenSegmentedDecodeResult {
  std::string text;
  std::vector<int32_t> tokens;
};

class QwenSegmentedDecodeEngine : public std::enable_shared_from_this<QwenSegmentedDecodeEngine> {
 public:
  // Transcribes one segment given the prefix tokens of the previous pass. May
  // throw (a cancellation from checkCancellation, or any inference error) or
  // return nothing; either way the pass is dropped. `samples` views the
  // engine's active segment, which only the loop thread changes, and only
  // between passes.
  using DecodeFn = std::function<std::optional<QwenSegmentedDecodeResult>(
      std::span<const float> samples, const std::vector<int32_t>& prefixTokens,
      const runtime::CancellationCheck& checkCancellation)>;
  using RollbackPrefixFn =
      std::function<std::vector<int32_t>(const std::vector<int32_t>& tokens, int64_t rollbackCount, bool expectLanguageHeader)>;
  using EmitJsonFn = std::function<void(const runtime::Json& object)>;

  struct Parameters {
    int64_t initialStrideSamples = 12800;
    int64_t strideSamples = 16000;
    int64_t maxSegmentSamples = 216000;
    int64_t rollbackTokenCount = 5;
    bool expectLanguageHeader = false;
    DecodeFn decodeFn;
    RollbackPrefixFn rollbackPrefixFn;
    EmitJsonFn emitJsonFn;
    std::function<void()> onLoopFinishedFn = [] {};
    // How long the loop sleeps on `workSignal` before looking again anyway.
    std::chrono::milliseconds workWaitTimeout{250};
  };

  static std::shared_ptr<QwenSegmentedDecodeEngine> create(Parameters parameters);

  QwenSegmentedDecodeEngine(const QwenSegmentedDecodeEngine&) = delete;
  QwenSegmentedDecodeEngine& operator=(const QwenSegmentedDecodeEngine&) = delete;

  // Audio collected before the stream started. Ignored when empty or once the
  // producer has finished or the engine was aborted.
  void preload(std::span<const float> samples);
  // Live audio. False (samples ignored) when empty, or once the producer has
  // finished or the engine was aborted.
  bool enqueue(std::span<const float> samples);

  // Flag changes (never cleared). Each sets its flags under the lock, releases
  // it, then wakes the loop. `requestStop(abort = true)` also marks the
  // producer finished.
  void requestStop(bool abort, bool producerFinished);
  void markProducerFinished();

  // The decode loop; returns when the stream is done or aborted, after
  // calling onLoopFinishedFn. Run it once, on the decode queue.
  void runLoop();

  // Samples held (pending + active segment); for inspection.
  int64_t bufferedSampleCount() const;

 private:
  explicit QwenSegmentedDecodeEngine(Parameters parameters);

  struct Snapshot {
    bool aborted = false;
    bool stopRequested = false;
    bool producerFinished = false;
    int64_t activeCount = 0;   // A
    int64_t decodedCount = 0;  // D
    int64_t pendingCount = 0;  // P
  };
  Snapshot takeSnapshot();
  // False when the pass was cancelled because the final pass supersedes it.
  bool runPass(bool isFinal, int64_t activeCount);
  void emitResult(const std::string& text, bool isFinal);
  void appendLocked(std::span<const float> samples);
  int64_t pendingCountLocked() const { return static_cast<int64_t>(pendingSamples_.size() - pendingHead_); }

  const Parameters p_;

  mutable std::mutex lock_;
  runtime::Semaphore workSignal_;
  // Guarded by lock_. pendingSamples_ is consumed from pendingHead_ on.
  std::vector<float> pendingSamples_;
  size_t pendingHead_ = 0;
  // Written only by the loop thread (under lock_), so that thread reads it
  // without the lock: a pass hands a view of it to decodeFn.
  std::vector<float> activeSegment_;
  int64_t lastDecodedCount_ = 0;
  bool stopRequested_ = false;
  bool producerFinished_ = false;
  bool aborted_ = false;
  std::vector<int32_t> confirmedTokens_;  // written by the loop; copied under lock_

  // Loop thread only.
  std::string committedText_;
  std::string activeText_;
  std::string lastEmittedText_;
};

}  // namespace brintle::session
