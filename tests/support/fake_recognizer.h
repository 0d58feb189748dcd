// ScriptedRecognizer: a SpeechRecognizer for tests of the streaming layer.
// Each transcription call takes the next reply of the script (or the fallback
// reply when the script is empty), records what it was given, and signals
// `passStarted`. A reply can return text and tokens, throw, or block until the
// pass is cancelled (or `release` is signalled). Header-only; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asr/recognizer.h"
#include "runtime/semaphore.h"

namespace brintle::testing {

struct RecognizerReply {
  enum class Kind { Text, Fail, BlockUntilCancelled };
  Kind kind = Kind::Text;
  std::string text;
  std::vector<int32_t> tokens;

  static RecognizerReply Text(std::string t, std::vector<int32_t> tok = {}) {
    return {Kind::Text, std::move(t), std::move(tok)};
  }
  static RecognizerReply Fail() { return {Kind::Fail, {}, {}}; }
  // Blocks, checking cancellation, until cancelled (the call then throws what
  // the check threw) or until `release` is signalled (then returns text).
  static RecognizerReply BlockUntilCancelled(std::string t = {}) { return {Kind::BlockUntilCancelled, std::move(t), {}}; }
};

struct RecognizerCall {
  std::vector<float> audio;
  int sampleRate = 0;
  asr::Qwen3DecodingOptions options;
  std::vector<int32_t> prefixTokens;
  bool cancelled = false;  // the call ended in a cancellation
};

class ScriptedRecognizer : public asr::SpeechRecognizer {
 public:
  void push(RecognizerReply r) {
    std::lock_guard g(m_);
    script_.push_back(std::move(r));
  }
  void setFallback(RecognizerReply r) {
    std::lock_guard g(m_);
    fallback_ = std::move(r);
  }
  // When set, replies are computed from the call instead of the script.
  void setResponder(std::function<RecognizerReply(const RecognizerCall&)> f) {
    std::lock_guard g(m_);
    responder_ = std::move(f);
  }
  std::vector<RecognizerCall> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  size_t callCount() const {
    std::lock_guard g(m_);
    return calls_.size();
  }
  int unloadCount() const { return unloads_.load(); }
  // True when a transcription ran at the same time as another (never allowed).
  bool sawConcurrentUse() const { return concurrent_.load(); }

  runtime::Semaphore passStarted;  // signalled as each call begins
  runtime::Semaphore release;      // lets a blocking reply return

  asr::SegmentTranscription transcribeSegmentWithCancellation(
      std::span<const float> audio, int sampleRate, const asr::Qwen3DecodingOptions& options,
      const std::vector<int32_t>& prefixTokens, const runtime::CancellationCheck& checkCancellation) override {
    if (inUse_.exchange(true)) concurrent_ = true;
    struct Reset {
      std::atomic<bool>& f;
      ~Reset() { f = false; }
    } reset{inUse_};

    RecognizerCall call{{audio.begin(), audio.end()}, sampleRate, options, prefixTokens, false};
    RecognizerReply reply;
    size_t index;
    {
      std::lock_guard g(m_);
      if (responder_) {
        reply = responder_(call);
      } else if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else {
        reply = fallback_;
      }
      calls_.push_back(call);
      index = calls_.size() - 1;
    }
    passStarted.signal();
    if (unloads_.load() > 0) throw std::runtime_error("model unloaded");
    switch (reply.kind) {
      case RecognizerReply::Kind::Fail:
        throw std::runtime_error("scripted failure");
      case RecognizerReply::Kind::BlockUntilCancelled:
        for (;;) {
          try {
            checkCancellation();
          } catch (...) {
            std::lock_guard g(m_);
            calls_[index].cancelled = true;
            throw;
          }
          if (release.waitFor(std::chrono::milliseconds(1))) break;
        }
        break;
      case RecognizerReply::Kind::Text:
        checkCancellation();
        break;
    }
    asr::SegmentTranscription t;
    t.text = reply.text;
    t.tokens = prefixTokens;
    t.tokens.insert(t.tokens.end(), reply.tokens.begin(), reply.tokens.end());
    return t;
  }

  // Keeps all but the last `rollbackCount` tokens.
  std::vector<int32_t> safePrefixTokensForRollback(const std::vector<int32_t>& tokens, int64_t rollbackCount,
                                                   bool expectLanguageHeader) override {
    lastExpectLanguageHeader = expectLanguageHeader;
    if (static_cast<int64_t>(tokens.size()) <= rollbackCount) return {};
    return std::vector<int32_t>(tokens.begin(), tokens.end() - rollbackCount);
  }

  void unload() override { ++unloads_; }

  std::atomic<bool> lastExpectLanguageHeader{false};

 private:
  mutable std::mutex m_;
  std::deque<RecognizerReply> script_;
  RecognizerReply fallback_ = RecognizerReply::Text("");
  std::function<RecognizerReply(const RecognizerCall&)> responder_;
  std::vector<RecognizerCall> calls_;
  std::atomic<int> unloads_{0};
  std::atomic<bool> inUse_{false};
  std::atomic<bool> concurrent_{false};
};

}  // namespace brintle::testing
