/*
 * Decodes a growing audio segment again and again until the stream ends. Producers append to
 * pendingSamples_ under lock_ and signal workSignal_; the loop thread moves those samples into
 * activeSegment_, decides from counts and flags whether a pass is due, and decodes without holding
 * the lock, so producers need not wait for inference. The committed, active and last emitted texts
 * belong to the loop thread and need no lock. The loop drains what is left and closes once both
 * stopRequested_ and producerFinished_ are set.
 */
#include "session/segmented_decode_engine.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "protocol/events.h"
#include "runtime/unicode.h"
#include "session/transcript_cleanup.h"

namespace brintle::session {

std::shared_ptr<QwenSegmentedDecodeEngine> QwenSegmentedDecodeEngine::create(Parameters parameters) {
  // runPass relies on weak_from_this, which works only when a shared_ptr owns the engine;
  // otherwise its cancellation check would find no engine and cancel.
  return std::shared_ptr<QwenSegmentedDecodeEngine>(new QwenSegmentedDecodeEngine(std::move(parameters)));
}

QwenSegmentedDecodeEngine::QwenSegmentedDecodeEngine(Parameters parameters) : p_(std::move(parameters)) {}

// The caller holds lock_. With 16000 of 32000 samples consumed, the other 16000 move to the front;
// with 15999 consumed, the buffer just grows.
void QwenSegmentedDecodeEngine::appendLocked(std::span<const float> samples) {
  // Drop the consumed front once it dominates, so appends and front removal
  // stay linear overall.
  if (pendingHead_ > 0 && pendingHead_ >= pendingSamples_.size() / 2) {
    pendingSamples_.erase(pendingSamples_.begin(), pendingSamples_.begin() + static_cast<ptrdiff_t>(pendingHead_));
    pendingHead_ = 0;
  }
  pendingSamples_.insert(pendingSamples_.end(), samples.begin(), samples.end());
}

void QwenSegmentedDecodeEngine::preload(std::span<const float> samples) {
  if (samples.empty()) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (producerFinished_ || aborted_) return;
    appendLocked(samples);
  }
  workSignal_.signal();
}

bool QwenSegmentedDecodeEngine::enqueue(std::span<const float> samples) {
  if (samples.empty()) return false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (producerFinished_ || aborted_) return false;
    appendLocked(samples);
  }
  workSignal_.signal();
  return true;
}

void QwenSegmentedDecodeEngine::requestStop(bool abort, bool producerFinished) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // A stop alone does not end the loop: until the producer is marked finished too, late samples
    // are still accepted and decoded.
    stopRequested_ = true;
    if (abort) {
      aborted_ = true;
      producerFinished_ = true;
    }
    if (producerFinished) producerFinished_ = true;
  }
  workSignal_.signal();
}

void QwenSegmentedDecodeEngine::markProducerFinished() {
  {
    std::lock_guard<std::mutex> g(lock_);
    producerFinished_ = true;
  }
  workSignal_.signal();
}

int64_t QwenSegmentedDecodeEngine::bufferedSampleCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return pendingCountLocked() + static_cast<int64_t>(activeSegment_.size());
}

// Besides reading the state, this fills the active segment: with 210000 active and 10000 pending,
// 6000 move over and 4000 stay. Pending samples therefore remain only when the segment is full.
// Flags and counts come from one hold of the lock, so a finished producer with nothing pending
// means no more audio will come.
QwenSegmentedDecodeEngine::Snapshot QwenSegmentedDecodeEngine::takeSnapshot() {
  std::lock_guard<std::mutex> g(lock_);
  Snapshot s;
  s.aborted = aborted_;
  s.stopRequested = stopRequested_;
  s.producerFinished = producerFinished_;
  const int64_t pending = pendingCountLocked();
  const int64_t active = static_cast<int64_t>(activeSegment_.size());
  if (pending > 0 && active < p_.maxSegmentSamples) {
    const int64_t take = std::min(p_.maxSegmentSamples - active, pending);
    auto from = pendingSamples_.begin() + static_cast<ptrdiff_t>(pendingHead_);
    activeSegment_.insert(activeSegment_.end(), from, from + take);
    pendingHead_ += static_cast<size_t>(take);
    if (pendingHead_ == pendingSamples_.size()) {
      pendingSamples_.clear();
      pendingHead_ = 0;
    }
  }
  s.activeCount = static_cast<int64_t>(activeSegment_.size());
  s.decodedCount = lastDecodedCount_;
  s.pendingCount = pendingCountLocked();
  return s;
}

void QwenSegmentedDecodeEngine::emitResult(const std::string& text, bool isFinal) {
  if (p_.emitJsonFn) p_.emitJsonFn(protocol::resultEvent(text, isFinal));
}

bool QwenSegmentedDecodeEngine::runPass(bool isFinal, int64_t activeCount) {
  // The active segment changes only on this thread (takeSnapshot and the
  // segment roll-over in runLoop), so the pass reads it in place.
  std::span<const float> segment;
  std::vector<int32_t> prefix;
  int64_t previousDecodedCount;
  {
    std::lock_guard<std::mutex> g(lock_);
    segment = activeSegment_;
    prefix = confirmedTokens_;
    previousDecodedCount = lastDecodedCount_;
    // Set before decoding, so a pass that fails still counts and the next one waits for fresh
    // audio instead of retrying at once.
    lastDecodedCount_ = activeCount;
  }

  // A partial pass over a segment that is not full is superseded by the final
  // pass once the stream is finishing; over a full segment it must finish, as
  // its text is committed with the segment.
  const bool supersedable = !isFinal && activeCount < p_.maxSegmentSamples;
  auto superseded = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<QwenSegmentedDecodeEngine> weakSelf = weak_from_this();
  // The check takes lock_, so it must be called without that lock held, as decodeFn is below. It
  // holds the engine weakly and cancels if the engine is gone.
  runtime::CancellationCheck checkCancellation = [weakSelf, supersedable, superseded] {
    auto self = weakSelf.lock();
    if (!self) throw runtime::CancellationError();
    std::lock_guard<std::mutex> g(self->lock_);
    if (self->aborted_) throw runtime::CancellationError();
    if (supersedable && self->stopRequested_ && self->producerFinished_) {
      superseded->store(true);
      throw runtime::CancellationError();
    }
  };

  std::optional<QwenSegmentedDecodeResult> result;
  try {
    if (p_.decodeFn) result = p_.decodeFn(segment, prefix, checkCancellation);
  } catch (...) {
    result.reset();  // a failed pass is dropped; the next due pass tries again
  }
  if (superseded->load()) {
    // Whatever the recognizer returned, the final pass covers this audio:
    // the pass counts as not made.
    std::lock_guard<std::mutex> g(lock_);
    lastDecodedCount_ = previousDecodedCount;
    return false;
  }
  // A failed pass leaves activeText_ as it was, so a full segment is then committed with the text
  // of its last successful pass.
  if (!result) return true;

  std::string text = runtime::trimWhitespaceAndNewlines(result->text);
  std::string cleaned = sanitizeAsrRepetitionLoop(text);
  activeText_ = cleaned;
  std::vector<int32_t> nextPrefix;
  bool replacePrefix = false;
  // Compared with the trimmed text, so removed whitespace does not count as a loop. nextPrefix
  // stays empty here, which clears the confirmed tokens.
  if (cleaned != text) {
    replacePrefix = true;  // a loop was removed: its tokens must not steer the next pass
  } else if (!isFinal) {
    replacePrefix = true;
    if (p_.rollbackPrefixFn) {
      try {
        nextPrefix = p_.rollbackPrefixFn(result->tokens, p_.rollbackTokenCount, p_.expectLanguageHeader);
      } catch (...) {
        // When the rollback throws, the previous prefix stays in use.
        replacePrefix = false;
      }
    }
  }
  if (replacePrefix) {
    std::lock_guard<std::mutex> g(lock_);
    confirmedTokens_ = std::move(nextPrefix);
  }

  std::string joined = joinTranscriptSegments(committedText_, activeText_);
  if (!joined.empty() && (joined != lastEmittedText_ || isFinal)) {
    lastEmittedText_ = joined;
    emitResult(joined, isFinal);
  }
  return true;
}

void QwenSegmentedDecodeEngine::runLoop() {
  bool waitFirst = true;  // false: go straight to the snapshot (step B)
  for (;;) {
    if (waitFirst) (void)workSignal_.waitFor(p_.workWaitTimeout);

    const Snapshot s = takeSnapshot();
    if (s.aborted) break;

    const int64_t A = s.activeCount, D = s.decodedCount, P = s.pendingCount;
    const int64_t N = A - D;
    const bool finishing = s.stopRequested && s.producerFinished;
    // With the default strides, the first pass over a segment comes at 12800 samples and the next
    // once 28800 are active. A commit resets D to 0 and so brings the shorter stride back.
    const int64_t threshold = D == 0 ? p_.initialStrideSamples : p_.strideSamples;
    const bool ready = N >= threshold;
    const bool full = A >= p_.maxSegmentSamples;

    bool isFinal = false;
    if (!finishing) {
      if (ready) {
        isFinal = false;
      } else if (!full) {
        waitFirst = P == 0;
        // Pending audio cannot move until the full segment is committed, so a pass is made even
        // below the stride, for example with D at 215000 and A at 216000.
        continue;
      } else if (P > 0) {
        isFinal = false;
      } else {
        waitFirst = true;
        continue;
      }
    } else {
      // Everything held has been decoded, so the known text is repeated as the final result
      // without another pass. With audio but no text so far, one last pass is tried; with neither,
      // the loop ends without a result.
      if (P == 0 && N == 0) {
        if (!lastEmittedText_.empty() || !committedText_.empty()) {
          std::string closing;
          if (!committedText_.empty() && !activeText_.empty()) {
            closing = joinTranscriptSegments(committedText_, activeText_);
          } else if (!lastEmittedText_.empty()) {
            closing = lastEmittedText_;
          } else {
            closing = committedText_;
          }
          emitResult(closing, true);
          break;
        }
        if (A == 0) break;
        isFinal = true;
      } else if (ready) {
        // Final only when nothing is pending. With 216000 active and 5000 pending, this pass
        // commits the full segment and a later one over the 5000 closes the stream.
        isFinal = P == 0;
      } else if (P > 0) {
        if (!full) {
          waitFirst = false;
          continue;
        }
        isFinal = false;
      } else {
        isFinal = true;
      }
    }

    if (!runPass(isFinal, A)) {
      waitFirst = false;  // superseded: the final pass is due at once
      continue;
    }
    if (isFinal) break;

    // activeText_ is emptied once committed, or the next join would add it twice. The buffers are
    // cleared under lock_ because bufferedSampleCount reads activeSegment_ from other threads.
    if (full) {
      committedText_ = joinTranscriptSegments(committedText_, activeText_);
      activeText_.clear();
      std::lock_guard<std::mutex> g(lock_);
      confirmedTokens_.clear();
      activeSegment_.clear();
      lastDecodedCount_ = 0;
    }
    waitFirst = !(P > 0 || finishing);
  }
  if (p_.onLoopFinishedFn) p_.onLoopFinishedFn();
}

}  // namespace brintle::session
