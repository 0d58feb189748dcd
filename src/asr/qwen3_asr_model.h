// Qwen3ASRModel: the loaded recognizer. Owns the log-mel feature extractor,
// the audio encoder, the quantized text decoder, the tokenizer and a buffer
// cache lease; turns one buffer of mono samples into transcript text and
// tokens.
//
// Between calls it keeps two key/value prefix caches of the text decoder:
//  - the prompt cache, keyed by the prompt prefix ids (system turn with the
//    context, user-turn opening, audio start): refilled on every greedy-path
//    miss, it saves re-running the fixed text before the audio;
//  - the audio cache, keyed by (prefix ids, encoder leading-block identity):
//    the prefix plus the first 104 audio positions (800 mel frames), reused
//    while a growing segment keeps its first eight seconds unchanged.
// A different context changes the prefix ids and defeats both; language and
// rollback prefix tokens only change the suffix. The slow path (penalties,
// n-gram ban, temperature; by default audio longer than 15 s) bypasses both.
//
// The decoder's key/value storage itself (one cache per layer) is kept from
// pass to pass and reset at the start of each, so a pass allocates no
// key/value buffers; they grow only when a pass outgrows them, and stay
// grown. unload() frees them.
//
// Not thread-safe: load, every transcription and unload of one model run on
// one serial queue. Only the cancellation check may be triggered elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr/diagnostic_settings.h"
#include "asr/generation.h"
#include "asr/recognizer.h"
#include "asr/tokenizer.h"
#include "qwen3asr/audio_encoder.h"
#include "qwen3asr/config.h"
#include "qwen3asr/features.h"
#include "qwen3asr/text_decoder.h"

namespace brintle::asr {

class CacheLimitLeaseHolder;

// Model errors; what() is the description shown to the user.
class AudioModelError : public std::runtime_error {
 public:
  enum class Kind { modelLoadFailed, weightLoadingFailed, inferenceFailed, invalidConfiguration, voiceNotFound };

  // "Failed to load model '<id>': <reason>[ (<underlying>)]"
  static AudioModelError modelLoadFailed(const std::string& modelId, const std::string& reason,
                                         const std::optional<std::string>& underlying = std::nullopt);
  // "Failed to load weights from '<path>'[: <underlying>]"
  static AudioModelError weightLoadingFailed(const std::string& path,
                                             const std::optional<std::string>& underlying = std::nullopt);
  // "Inference failed during <operation>: <reason>"
  static AudioModelError inferenceFailed(const std::string& operation, const std::string& reason);
  // "Invalid configuration for '<model>': <reason>"
  static AudioModelError invalidConfiguration(const std::string& model, const std::string& reason);
  // "Voice preset '<voice>' not found at '<searchPath>'"
  static AudioModelError voiceNotFound(const std::string& voice, const std::string& searchPath);

  Kind kind() const { return kind_; }
  std::string description() const { return what(); }

 private:
  AudioModelError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

// Model size and decoder bit width named by a model identifier.
qwen3asr::ASRModelSize detectModelSize(const std::string& modelId);
int64_t detectBits(const std::string& modelId);

// What the last transcriptions did with the prefix caches (for tests and
// diagnostics). Positions count the vectors run through the decoder before
// generation started.
struct InferenceCacheStats {
  uint64_t misses = 0;
  uint64_t promptHits = 0;
  uint64_t audioBlockHits = 0;
  uint64_t slowPathDecodes = 0;
  uint64_t audioBlockCaptures = 0;
  int64_t lastPrefillPositions = 0;
  int64_t lastAudioPositions = 0;
};

class Qwen3ASRModel : public SpeechRecognizer {
 public:
  static constexpr const char* defaultModelId = "morvick/Qwen3-ASR-0.6B-MLX-4bit";
  static constexpr const char* largeModelId = "morvick/Qwen3-ASR-1.7B-MLX-8bit";
  static constexpr const char* coreMLModelId = "morvick/Qwen3-ASR-CoreML";
  static constexpr int inputSampleRate = 16000;

  Qwen3ASRModel(const qwen3asr::Qwen3AudioEncoderConfig& audioConfig, const qwen3asr::TextDecoderConfig& textConfig);
  ~Qwen3ASRModel() override;
  Qwen3ASRModel(const Qwen3ASRModel&) = delete;
  Qwen3ASRModel& operator=(const Qwen3ASRModel&) = delete;

  // Loads the model of the identifier's size and bit width from `dir`:
  // "vocab.json" must be a readable file (else modelLoadFailed "Missing
  // vocab.json at <dir>"), then the tokenizer, the encoder and the decoder
  // weights (their errors pass through unchanged). Throws; what() is the
  // description to show.
  static std::shared_ptr<Qwen3ASRModel> loadLocal(const std::filesystem::path& dir, const std::string& modelId);
  // The same with explicit architecture records instead of the presets
  // (reduced test models); `size` selects the buffer cache ceiling.
  static std::shared_ptr<Qwen3ASRModel> loadLocal(const std::filesystem::path& dir, const std::string& modelId,
                                                  const qwen3asr::Qwen3AudioEncoderConfig& audioConfig,
                                                  const qwen3asr::TextDecoderConfig& textConfig,
                                                  qwen3asr::ASRModelSize size);

  // The streaming engine's entry point: features, encoder, prompt with the
  // prefix tokens, decoder with the prefix caches, generation, text.
  SegmentTranscription transcribeSegmentWithCancellation(std::span<const float> audio, int sampleRate,
                                                         const Qwen3DecodingOptions& options,
                                                         const std::vector<int32_t>& prefixTokens,
                                                         const runtime::CancellationCheck& checkCancellation) override;
  // Text of one buffer, without prefix tokens.
  std::string transcribeWithCancellation(std::span<const float> audio, int sampleRate,
                                         const Qwen3DecodingOptions& options,
                                         const runtime::CancellationCheck& checkCancellation);

  std::vector<int32_t> safePrefixTokensForRollback(const std::vector<int32_t>& tokens, int64_t rollbackCount,
                                                   bool expectLanguageHeader) override;

  // Frees the weights and returns the cache lease; later transcriptions fail
  // with "Model is not loaded". Idempotent.
  void unload() override;
  bool isLoaded() const { return loaded_; }
  // Parameter bytes of encoder and decoder; 0 when unloaded.
  size_t memoryFootprint();
  // Empties the prompt and audio caches and the encoder's leading-block cache.
  void clearInferenceCaches();

  const InferenceCacheStats& cacheStats() const { return stats_; }
  // The decoder's kept per-layer key/value storage (empty before the first
  // greedy or slow pass and after unload).
  const qwen3asr::KVCacheList& decoderCaches() const { return decoderCaches_; }
  const Qwen3Tokenizer* tokenizer() const { return tokenizer_.get(); }
  qwen3asr::Qwen3AudioEncoder& audioEncoder() { return audioEncoder_; }
  qwen3asr::QuantizedTextModel* textDecoder() { return textDecoder_.get(); }
  const qwen3asr::TextDecoderConfig& textConfig() const { return textConfig_; }
  // Positions of the encoder's cached leading block: nWindowInfer / (2 nWindow) * 13.
  int64_t leadingBlockPositions() const;

 private:
  SegmentTranscription transcribeSegment(std::span<const float> audio, int sampleRate,
                                         const Qwen3DecodingOptions& options, const std::vector<int32_t>& prefixTokens,
                                         const runtime::CancellationCheck& checkCancellation);
  SegmentTranscription generateTextSegment(const compute::Tensor& audioEmbeddings,
                                           const Qwen3DecodingOptions& options,
                                           const std::vector<int32_t>& prefixTokens,
                                           std::optional<uint64_t> blockId,
                                           const runtime::CancellationCheck& checkCancellation,
                                           diagnostics::PhaseTimer* timer = nullptr);
  compute::Tensor embedIds(const std::vector<int32_t>& ids) const;
  compute::Tensor lastPositionLogits(const compute::Tensor& hidden) const;
  DecodeStep makeStep(const qwen3asr::KVCacheList& caches) const;
  // The kept per-layer caches, reset for a new pass, with room for
  // `positions` positions, and preloaded with `prefix` (one pair per layer)
  // when given.
  const qwen3asr::KVCacheList& resetDecoderCaches(const std::vector<qwen3asr::KVPair>* prefix, int64_t positions);

  qwen3asr::Qwen3AudioEncoder audioEncoder_;
  qwen3asr::WhisperFeatureExtractor featureExtractor_;
  std::unique_ptr<qwen3asr::QuantizedTextModel> textDecoder_;
  std::unique_ptr<Qwen3Tokenizer> tokenizer_;
  qwen3asr::TextDecoderConfig textConfig_;
  bool loaded_ = true;
  std::optional<std::vector<int32_t>> cachedPromptPrefixIds_;
  std::optional<std::vector<qwen3asr::KVPair>> cachedPromptKV_;
  std::optional<std::vector<int32_t>> cachedAudioPrefixIds_;
  std::optional<uint64_t> cachedAudioBlockId_;
  std::optional<std::vector<qwen3asr::KVPair>> cachedAudioKV_;
  qwen3asr::KVCacheList decoderCaches_;  // reused by every pass; see above
  std::unique_ptr<CacheLimitLeaseHolder> cacheLimitLease_;
  InferenceCacheStats stats_;
};

}  // namespace brintle::asr
