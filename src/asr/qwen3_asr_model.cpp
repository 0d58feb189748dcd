// Qwen3ASRModel: model loading, the transcription entry points and the
// prompt and audio caches of the greedy path.
#include "asr/qwen3_asr_model.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <future>
#include <system_error>

#include "asr/diagnostic_settings.h"
#include "asr/language.h"
#include "asr/memory_budget.h"
#include "asr/prompt.h"
#include "audio/resampler.h"
#include "compute/buffer_cache.h"
#include "compute/ops.h"
#include "qwen3asr/weight_loader.h"

namespace brintle::asr {

namespace fs = std::filesystem;
using compute::Tensor;
using qwen3asr::ASRModelSize;
using qwen3asr::KVCacheList;
using qwen3asr::KVPair;

// The model's buffer cache ceiling. Replacing the holder's lease takes the
// new lease before the old one is returned.
class CacheLimitLeaseHolder {
 public:
  std::shared_ptr<MLXCacheLimitCoordinator::Lease> lease;
};

namespace {

constexpr int64_t kCacheStep = 256;
constexpr int64_t kGiB = 1024ll * 1024 * 1024;

std::string lowercase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool isReadableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0;
}

// The prefix of a list of 32-bit ids as a [1, n] int32 tensor.
Tensor idTensor(const std::vector<int32_t>& ids) {
  return Tensor::fromInts(ids, {1, static_cast<int64_t>(ids.size())});
}

// Contiguous copies of positions 0..length-1 of every layer, or nothing when
// some layer has fewer positions.
// "the 0.6B model (text hidden size 1024)" for a preset's hidden size.
std::string describeHiddenSize(int64_t hiddenSize) {
  std::string name = "a model";
  if (hiddenSize == qwen3asr::textConfig(ASRModelSize::small).hiddenSize) name = "the 0.6B model";
  if (hiddenSize == qwen3asr::textConfig(ASRModelSize::large).hiddenSize) name = "the 1.7B model";
  return name + " (text hidden size " + std::to_string(hiddenSize) + ")";
}

// The decoder configuration for the checkpoint at hand. The identifier picks
// the architecture; a checkpoint of the other size is refused before anything
// is installed. The bit width and group size are the checkpoint's own (its
// config.json, else its packed tensor widths), so any quantized checkpoint of
// the chosen size loads whatever bit width the identifier names.
qwen3asr::TextDecoderConfig checkpointTextConfig(const fs::path& dir, const std::string& modelId,
                                                 const qwen3asr::Checkpoint& checkpoint,
                                                 qwen3asr::TextDecoderConfig config) {
  if (const Tensor* norm = checkpoint.find("model.norm.weight");
      norm && norm->ndim() == 1 && norm->dim(0) != config.hiddenSize) {
    throw AudioModelError::modelLoadFailed(modelId, "the checkpoint in " + dir.string() + " is " +
                                                        describeHiddenSize(norm->dim(0)) + ", but the variant selects " +
                                                        describeHiddenSize(config.hiddenSize));
  }
  const std::optional<qwen3asr::QuantizationParameters> q =
      qwen3asr::WeightLoader::checkpointQuantization(dir.string(), checkpoint, config.hiddenSize);
  if (!q) return config;
  const bool bitsOk = q->bits == 4 || q->bits == 5 || q->bits == 8;
  const bool groupOk = q->groupSize == 32 || q->groupSize == 64 || q->groupSize == 128;
  if (!bitsOk || !groupOk || config.hiddenSize % q->groupSize != 0) {
    throw AudioModelError::modelLoadFailed(
        modelId, "the checkpoint in " + dir.string() + " is quantized to " + std::to_string(q->bits) +
                     " bits in groups of " + std::to_string(q->groupSize) +
                     "; supported are 4, 5 or 8 bits in groups of 32, 64 or 128");
  }
  config.bits = q->bits;
  config.groupSize = q->groupSize;
  return config;
}

}  // namespace

// ---- errors and identifiers ----

AudioModelError AudioModelError::modelLoadFailed(const std::string& modelId, const std::string& reason,
                                                 const std::optional<std::string>& underlying) {
  std::string d = "Failed to load model '" + modelId + "': " + reason;
  if (underlying) d += " (" + *underlying + ")";
  return AudioModelError(Kind::modelLoadFailed, d);
}

AudioModelError AudioModelError::weightLoadingFailed(const std::string& path,
                                                     const std::optional<std::string>& underlying) {
  std::string d = "Failed to load weights from '" + path + "'";
  if (underlying) d += ": " + *underlying;
  return AudioModelError(Kind::weightLoadingFailed, d);
}

AudioModelError AudioModelError::inferenceFailed(const std::string& operation, const std::string& reason) {
  return AudioModelError(Kind::inferenceFailed, "Inference failed during " + operation + ": " + reason);
}

AudioModelError AudioModelError::invalidConfiguration(const std::string& model, const std::string& reason) {
  return AudioModelError(Kind::invalidConfiguration, "Invalid configuration for '" + model + "': " + reason);
}

AudioModelError AudioModelError::voiceNotFound(const std::string& voice, const std::string& searchPath) {
  return AudioModelError(Kind::voiceNotFound, "Voice preset '" + voice + "' not found at '" + searchPath + "'");
}

ASRModelSize detectModelSize(const std::string& modelId) {
  return contains(modelId, "1.7B") || contains(modelId, "1.7b") ? ASRModelSize::large : ASRModelSize::small;
}

int64_t detectBits(const std::string& modelId) {
  std::string id = lowercase(modelId);
  if (contains(id, "8bit") || contains(id, "8-bit")) return 8;
  if (contains(id, "5bit") || contains(id, "5-bit")) return 5;
  if (contains(id, "4bit") || contains(id, "4-bit")) return 4;
  return detectModelSize(modelId) == ASRModelSize::large ? 8 : 4;
}

// ---- construction and loading ----

Qwen3ASRModel::Qwen3ASRModel(const qwen3asr::Qwen3AudioEncoderConfig& audioConfig,
                             const qwen3asr::TextDecoderConfig& textConfig)
    : audioEncoder_(audioConfig), textConfig_(textConfig), cacheLimitLease_(std::make_unique<CacheLimitLeaseHolder>()) {
  cacheLimitLease_->lease = MLXCacheLimitCoordinator::shared()->acquireDefault(physicalMemoryBytes());
}

Qwen3ASRModel::~Qwen3ASRModel() = default;

std::shared_ptr<Qwen3ASRModel> Qwen3ASRModel::loadLocal(const fs::path& dir, const std::string& modelId) {
  ASRModelSize size = detectModelSize(modelId);
  int64_t bits = detectBits(modelId);
  return loadLocal(dir, modelId, qwen3asr::audioConfig(size), qwen3asr::textConfig(size, bits), size);
}

std::shared_ptr<Qwen3ASRModel> Qwen3ASRModel::loadLocal(const fs::path& dir, const std::string& modelId,
                                                        const qwen3asr::Qwen3AudioEncoderConfig& audioConfig,
                                                        const qwen3asr::TextDecoderConfig& textConfig,
                                                        ASRModelSize size) {
  const compute::MemorySnapshot preLoad = compute::memorySnapshot();
  auto model = std::make_shared<Qwen3ASRModel>(audioConfig, textConfig);

  const fs::path vocab = dir / "vocab.json";
  if (!isReadableFile(vocab)) {
    throw AudioModelError::modelLoadFailed(modelId, "Missing vocab.json at " + dir.string());
  }
  // Fresh memory for the first pass, as much as its key/value caches and
  // their snapshots take: faulted in on a background thread while the
  // model loads, as far as an idle CPU gets. The pass's first large blocks
  // come from it (the encoder's, then the caches'); the caches fault in
  // what is still untouched on the pool (reserveKVCache).
  const auto& tc = textConfig;
  compute::prepareBuffers(static_cast<uint64_t>(tc.numLayers * 2 * tc.numKVHeads * kCacheStep * tc.headDim) *
                          sizeof(float) * 3 / 2);
  diagnostics::PhaseTimer timer("load");
  using Clock = std::chrono::steady_clock;
  const auto msSince = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  // The tokenizer loads on a second thread while this one maps and installs
  // the weights. The result is that of the tokenizer first, then the
  // weights: a tokenizer failure wins, and the weights' progress lines are
  // held back until the tokenizer has loaded, as if one ran after the other.
  auto tokenizerLoad = std::async(std::launch::async, [vocab, msSince] {
    const Clock::time_point t0 = Clock::now();
    auto tokenizer = std::make_unique<Qwen3Tokenizer>();
    tokenizer->load(vocab);
    return std::make_pair(std::move(tokenizer), msSince(t0));
  });
  std::exception_ptr weightsFailure;
  qwen3asr::ProgressCapture progress;
  const Clock::time_point weightsStart = Clock::now();
  try {
    // Every file is mapped and its header checked before any tensor is
    // installed; the decoder is built for the checkpoint's own quantization.
    const qwen3asr::Checkpoint checkpoint = qwen3asr::Checkpoint::open(dir.string(), /*announce=*/true);
    model->textConfig_ = checkpointTextConfig(dir, modelId, checkpoint, textConfig);
    qwen3asr::WeightLoader::loadWeights(model->audioEncoder_, checkpoint);
    model->textDecoder_ = std::make_unique<qwen3asr::QuantizedTextModel>(model->textConfig_);
    qwen3asr::WeightLoader::loadTextDecoderWeights(*model->textDecoder_, checkpoint);
  } catch (...) {
    weightsFailure = std::current_exception();
  }
  const double weightsMs = msSince(weightsStart);
  auto [tokenizer, tokenizerMs] = tokenizerLoad.get();
  model->tokenizer_ = std::move(tokenizer);
  progress.replay();
  if (weightsFailure) std::rethrow_exception(weightsFailure);
  timer.note("tokenizer", tokenizerMs, "ms");
  timer.note("weights", weightsMs, "ms");
  timer.lap("ready");
  timer.flush();
  // Dense weights are converted to the compute type as they are installed, so
  // nothing is left to convert here.

  const uint64_t physical = physicalMemoryBytes();
  const int64_t ceiling = size == ASRModelSize::large
                              ? static_cast<int64_t>(std::min<uint64_t>(physical, 16 * kGiB) / 4)
                              : static_cast<int64_t>(std::min<uint64_t>(physical, 8 * kGiB) / 8);
  auto loadLease = MLXCacheLimitCoordinator::shared()->acquire(ceiling);
  model->cacheLimitLease_->lease = std::move(loadLease);

  const compute::MemorySnapshot postLoad = compute::memorySnapshot();
  Qwen3ASRMemory::logLoadReport(preLoad, postLoad);
  return model;
}

// ---- transcription ----

int64_t Qwen3ASRModel::leadingBlockPositions() const {
  const auto& c = audioEncoder_.config();
  return c.nWindowInfer / (2 * c.nWindow) * 13;
}

SegmentTranscription Qwen3ASRModel::transcribeSegmentWithCancellation(
    std::span<const float> audio, int sampleRate, const Qwen3DecodingOptions& options,
    const std::vector<int32_t>& prefixTokens, const runtime::CancellationCheck& checkCancellation) {
  return transcribeSegment(audio, sampleRate, options, prefixTokens, checkCancellation);
}

std::string Qwen3ASRModel::transcribeWithCancellation(std::span<const float> audio, int sampleRate,
                                                      const Qwen3DecodingOptions& options,
                                                      const runtime::CancellationCheck& checkCancellation) {
  return transcribeSegment(audio, sampleRate, options, {}, checkCancellation).text;
}

SegmentTranscription Qwen3ASRModel::transcribeSegment(std::span<const float> audio, int sampleRate,
                                                      const Qwen3DecodingOptions& requested,
                                                      const std::vector<int32_t>& prefixTokens,
                                                      const runtime::CancellationCheck& checkCancellation) {
  if (!loaded_ || !textDecoder_ || !tokenizer_) {
    throw AudioModelError::inferenceFailed("transcribe", "Model is not loaded");
  }
  if (checkCancellation) checkCancellation();
  if (audio.empty()) return {};

  const Qwen3DecodingOptions options = applyLongInputRule(requested, audio.size(), static_cast<double>(sampleRate));
  std::vector<float> resampled;
  std::span<const float> samples = audio;
  if (sampleRate != inputSampleRate) {
    resampled = audio::AudioFileLoader::resample(audio, sampleRate, inputSampleRate,
                                                 audio::AudioFileLoader::ResampleQuality::standard);
    samples = resampled;
  }

  compute::stopPreparingBuffers();  // memory prepared since the load is used now or never
  // The check is also consulted between the layers of the encoder and of a
  // prefill, so a pass superseded at "stop" ends within one layer.
  const runtime::CancellationScope cancellationScope(checkCancellation);
  diagnostics::PhaseTimer timer("pass");
  timer.note("audio", 1000.0 * static_cast<double>(samples.size()) / inputSampleRate, "ms");
  if (timer.enabled()) compute::resetPeakMemory();
  Tensor features = featureExtractor_.extractFeatures(samples);
  timer.lap("features");
  if (checkCancellation) checkCancellation();
  if (features.ndim() < 2 || features.dim(-1) == 0) return {};

  Tensor encoded = audioEncoder_(features.expandDims(0));
  timer.lap("encoder");
  if (encoded.ndim() < 1 || encoded.dim(0) == 0) return {};
  const std::optional<uint64_t> blockId = audioEncoder_.lastLeadingBlockCacheId();
  Tensor audioEmbeddings = encoded.expandDims(0);

  try {
    SegmentTranscription result = generateTextSegment(audioEmbeddings, options, prefixTokens, blockId,
                                                      checkCancellation, &timer);
    compute::dropPreparedBuffers();  // its part: the first pass after the load
    if (timer.enabled()) {
      // Tensor buffers of this pass: the most live at once, and what the
      // buffer cache keeps for the next pass.
      const compute::MemorySnapshot m = compute::memorySnapshot();
      timer.note("buffers peak", static_cast<double>(m.peakBytes) / (1 << 20), "MiB");
      timer.note("buffers cached", static_cast<double>(m.cacheBytes) / (1 << 20), "MiB");
    }
    timer.flush();
    compute::synchronize();
    return result;
  } catch (...) {
    compute::synchronize();
    throw;
  }
}

Tensor Qwen3ASRModel::embedIds(const std::vector<int32_t>& ids) const {
  return textDecoder_->embeddings(idTensor(ids));
}

Tensor Qwen3ASRModel::lastPositionLogits(const Tensor& hidden) const {
  const int64_t length = hidden.dim(1);
  return textDecoder_->embedTokens.asLinear(hidden.slice(1, length - 1, length));
}

DecodeStep Qwen3ASRModel::makeStep(const KVCacheList& caches) const {
  return [this, caches](int32_t token) {
    Tensor embedded = textDecoder_->embeddings(Tensor::fromInts({token}, {1, 1}));
    Tensor hidden = textDecoder_->callWithKVCache(std::nullopt, embedded, std::nullopt, caches);
    return lastPositionLogits(hidden);
  };
}

const KVCacheList& Qwen3ASRModel::resetDecoderCaches(const std::vector<KVPair>* prefix, int64_t positions) {
  if (decoderCaches_.size() != textDecoder_->layers.size()) decoderCaches_ = textDecoder_->makeKVCache(kCacheStep);
  for (const auto& cache : decoderCaches_) cache->reset();
  // Room for the whole prompt before its first write: a cache that grew
  // layer by layer in the prefill took the page faults of its fresh buffers
  // on this thread while the pool waited.
  textDecoder_->reserveKVCache(decoderCaches_, positions);
  if (prefix && prefix->size() == decoderCaches_.size()) {
    for (size_t i = 0; i < decoderCaches_.size(); ++i) decoderCaches_[i]->reset((*prefix)[i].first, (*prefix)[i].second);
  }
  return decoderCaches_;
}

SegmentTranscription Qwen3ASRModel::generateTextSegment(const Tensor& audioEmbeddingsIn,
                                                        const Qwen3DecodingOptions& options,
                                                        const std::vector<int32_t>& prefixTokens,
                                                        std::optional<uint64_t> blockId,
                                                        const runtime::CancellationCheck& checkCancellation,
                                                        diagnostics::PhaseTimer* timer) {
  auto& decoder = *textDecoder_;
  diagnostics::PhaseTimer ownTimer("pass", timer == nullptr && diagnostics::phaseTimesEnabled());
  if (!timer) timer = &ownTimer;
  // Benchmark-only cap on top of the options' own limit.
  int64_t maxTokens = options.maxTokens;
  if (auto cap = diagnostics::generationCap()) maxTokens = std::min(maxTokens, *cap);
  const PromptTokenIds prompt = buildPromptTokenIds(options.language, options.context, tokenizer_.get(), prefixTokens);
  if (checkCancellation) checkCancellation();

  Tensor suffixEmbeddings = embedIds(prompt.suffix);
  Tensor audioEmbeddings = audioEmbeddingsIn;
  if (audioEmbeddings.dtype() != suffixEmbeddings.dtype()) audioEmbeddings = audioEmbeddings.astype(suffixEmbeddings.dtype());
  const int64_t A = audioEmbeddings.dim(1);
  stats_.lastAudioPositions = A;
  // The prompt and the first generated token, whose step writes after it.
  const int64_t passPositions =
      static_cast<int64_t>(prompt.prefix.size()) + A + static_cast<int64_t>(prompt.suffix.size()) + 1;

  std::vector<int32_t> generated;
  if (!usesGreedyPath(options)) {
    // Slow path: the whole prompt from scratch; the prefix caches are neither
    // used nor changed.
    ++stats_.slowPathDecodes;
    const KVCacheList& caches = resetDecoderCaches(nullptr, passPositions);
    Tensor input = compute::concatenate({embedIds(prompt.prefix), audioEmbeddings, suffixEmbeddings}, 1);
    stats_.lastPrefillPositions = input.dim(1);
    Tensor hidden = decoder.callWithKVCache(std::nullopt, input, std::nullopt, caches);
    Tensor first = lastPositionLogits(hidden);
    timer->lap("prefill");
    timer->note("prefill positions", static_cast<double>(stats_.lastPrefillPositions), "");
    generated = generateSlow(first, makeStep(caches), maxTokens, options, checkCancellation);
  } else {
    const int64_t B = leadingBlockPositions();
    const bool audioCacheValidForBlock =
        blockId.has_value() && A >= B && cachedAudioBlockId_ == blockId && cachedAudioPrefixIds_ == prompt.prefix;

    KVCacheList caches;
    Tensor input;
    int64_t prefixPositionsRun = 0;
    if (audioCacheValidForBlock && cachedAudioKV_) {
      ++stats_.audioBlockHits;
      caches = resetDecoderCaches(&*cachedAudioKV_, passPositions);
      input = A == B ? suffixEmbeddings
                     : compute::concatenate({audioEmbeddings.slice(1, B, A), suffixEmbeddings}, 1);
    } else if (cachedPromptPrefixIds_ == prompt.prefix && cachedPromptKV_) {
      ++stats_.promptHits;
      caches = resetDecoderCaches(&*cachedPromptKV_, passPositions);
      input = compute::concatenate({audioEmbeddings, suffixEmbeddings}, 1);
    } else {
      ++stats_.misses;
      caches = resetDecoderCaches(nullptr, passPositions);
      decoder.callWithKVCache(std::nullopt, embedIds(prompt.prefix), std::nullopt, caches);
      prefixPositionsRun = static_cast<int64_t>(prompt.prefix.size());
      if (auto snapshot = qwen3asr::snapshotKVCaches(caches, caches.empty() ? 0 : caches.front()->offset())) {
        cachedPromptPrefixIds_ = prompt.prefix;
        cachedPromptKV_ = std::move(snapshot);
      }
      input = compute::concatenate({audioEmbeddings, suffixEmbeddings}, 1);
    }
    stats_.lastPrefillPositions = prefixPositionsRun + input.dim(1);
    Tensor hidden = decoder.callWithKVCache(std::nullopt, input, std::nullopt, caches);

    std::optional<std::vector<KVPair>> audioSnapshot;
    if (blockId.has_value() && A >= B && !audioCacheValidForBlock) {
      audioSnapshot = qwen3asr::snapshotKVCaches(caches, B + static_cast<int64_t>(prompt.prefix.size()));
    }
    Tensor first = lastPositionLogits(hidden);
    timer->lap("prefill");
    timer->note("prefill positions", static_cast<double>(stats_.lastPrefillPositions), "");
    generated = generateGreedy(first, makeStep(caches), maxTokens, checkCancellation);
    if (audioSnapshot) {
      ++stats_.audioBlockCaptures;
      cachedAudioPrefixIds_ = prompt.prefix;
      cachedAudioBlockId_ = blockId;
      cachedAudioKV_ = std::move(audioSnapshot);
    }
  }

  // The first token comes from the prefill's logits; every further one is a step.
  const double generateMs = timer->lap("generate");
  timer->note("tokens", static_cast<double>(generated.size()), "");
  if (generated.size() > 1) timer->note("per step", generateMs / static_cast<double>(generated.size() - 1), "ms");
  while (!generated.empty() &&
         (generated.back() == Qwen3ASRTokens::eosTokenId || generated.back() == Qwen3ASRTokens::padTokenId)) {
    generated.pop_back();
  }
  SegmentTranscription result;
  result.tokens = prefixTokens;
  result.tokens.insert(result.tokens.end(), generated.begin(), generated.end());
  const bool expectHeader = !resolveLanguage(options.language).has_value();
  result.text = decodeTokenBatch({result.tokens}, tokenizer_.get(), expectHeader).front();
  timer->lap("detokenise");
  ownTimer.flush();
  return result;
}

std::vector<int32_t> Qwen3ASRModel::safePrefixTokensForRollback(const std::vector<int32_t>& tokens,
                                                                int64_t rollbackCount, bool expectLanguageHeader) {
  return asr::safePrefixTokensForRollback(tokens, rollbackCount, tokenizer_.get(), expectLanguageHeader);
}

// ---- lifecycle ----

void Qwen3ASRModel::unload() {
  if (!loaded_) return;
  decoderCaches_.clear();  // before the parameters, whose release empties the buffer cache
  audioEncoder_.clearParameters();
  if (textDecoder_) textDecoder_->clearParameters();
  if (cacheLimitLease_->lease) cacheLimitLease_->lease->release();
  cacheLimitLease_->lease.reset();
  compute::dropPreparedBuffers();
  loaded_ = false;
}

size_t Qwen3ASRModel::memoryFootprint() {
  if (!loaded_) return 0;
  size_t bytes = audioEncoder_.parameterMemoryBytes();
  if (textDecoder_) bytes += textDecoder_->parameterMemoryBytes();
  return bytes;
}

void Qwen3ASRModel::clearInferenceCaches() {
  cachedPromptPrefixIds_.reset();
  cachedPromptKV_.reset();
  cachedAudioPrefixIds_.reset();
  cachedAudioBlockId_.reset();
  cachedAudioKV_.reset();
  audioEncoder_.clearWindowCache();
}

}  // namespace brintle::asr
