// Diagnostic dump of the Qwen3-ASR network for one audio file.
//
//   qwen3asr_dump MODEL_DIR AUDIO_FILE [--out DIR] [--model-id ID | --test-config]
//                 [--language NAME] [--context TEXT] [--prefix-tokens 1,2,3]
//
// Writes, as float32 .npy files in DIR (default "."):
//   mel.npy      log-mel features [128, T] (resampled to 16 kHz first if needed)
//   encoder.npy  audio tokens [N, outputDim]
//   logits.npy   the decoder's logits [vocab] at the last position of the full
//                prompt (prefix ids, audio tokens, suffix ids)
//   prompt.npy   the prompt ids as int32: prefix, then -1 per audio position, then suffix
// The architecture comes from the model identifier (size "1.7B" -> large, "8bit"/
// "5bit"/"4bit" marks; default the 0.6B 4-bit model), or with --test-config from
// the "brintle_test_config.json" a generated test model carries.
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "asr/prompt.h"
#include "asr/tokenizer.h"
#include "compute/ops.h"
#include "qwen3asr/audio_encoder.h"
#include "qwen3asr/diagnostics_io.h"
#include "qwen3asr/features.h"
#include "qwen3asr/text_decoder.h"
#include "qwen3asr/weight_loader.h"

using namespace brintle;
using namespace brintle::qwen3asr;
using compute::Tensor;

namespace {

// Returns 2 so that main can pass it on as the exit status for a bad command line, distinct from 1
// for a failure while loading or running the model.
int usage() {
  std::fprintf(stderr,
               "usage: qwen3asr_dump MODEL_DIR AUDIO_FILE [--out DIR] [--model-id ID | --test-config]\n"
               "                     [--language NAME] [--context TEXT] [--prefix-tokens 1,2,3]\n");
  return 2;
}

// Averages the channels of each frame and reports the file's own sample rate through rate; nothing
// is resampled here, so the caller has to hand samples and rate on together.
std::vector<float> readMono(const std::string& path, int& rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  // No handle exists after a failed open, so sf_strerror takes null and reports the library's last
  // open error.
  if (!f) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
  std::vector<float> inter(static_cast<size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_float(f, inter.data(), info.frames);
  sf_close(f);
  // Sized by the frames really read, not by the header's count, so a short read gives shorter
  // audio rather than trailing silence.
  std::vector<float> mono(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; ++i) {
    float s = 0;
    // Samples are interleaved: with 2 channels, frame 3 is inter[6] and inter[7], and values 0.2
    // and 0.6 give 0.4.
    for (int c = 0; c < info.channels; ++c) s += inter[i * info.channels + c];
    mono[i] = s / static_cast<float>(info.channels);
  }
  rate = info.samplerate;
  return mono;
}

// Works from substrings of the id alone and never opens the model directory. An id with "1.7B" but
// no bit mark gives large with 8 bits; one with neither gives small with 4 bits.
std::pair<Qwen3AudioEncoderConfig, TextDecoderConfig> configsForModelId(const std::string& id) {
  const bool large = id.find("1.7B") != std::string::npos || id.find("1.7b") != std::string::npos;
  std::string lower = id;
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto has = [&](const char* s) { return lower.find(s) != std::string::npos; };
  int64_t bits = large ? 8 : 4;
  // An explicit mark overrides the default for the size, so "1.7B-4bit" is large with 4 bits. If
  // an id holds several marks, the first test that matches wins.
  if (has("8bit") || has("8-bit")) bits = 8;
  else if (has("5bit") || has("5-bit")) bits = 5;
  else if (has("4bit") || has("4-bit")) bits = 4;
  const auto size = large ? ASRModelSize::large : ASRModelSize::small;
  return {audioConfig(size), textConfig(size, bits)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string modelDir = argv[1], audioPath = argv[2];
  std::string out = ".", modelId = "morvick/Qwen3-ASR-0.6B-MLX-4bit";
  bool testConfig = false;
  std::optional<std::string> language, context;
  std::vector<int32_t> prefixTokens;
  // Both positional arguments must come first, as options are read from index 3 on. A repeated
  // option replaces its earlier value, except --prefix-tokens, which appends.
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference and advances it, so the loop does not read an option's value as the
    // next option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
      return argv[++i];
    };
    try {
      if (a == "--out") out = next();
      else if (a == "--model-id") modelId = next();
      else if (a == "--test-config") testConfig = true;
      else if (a == "--language") language = next();
      else if (a == "--context") context = next();
      else if (a == "--prefix-tokens") {
        std::stringstream ss(next());
        std::string tok;
        // Empty pieces are skipped: "1,,3" gives 1 and 3. A piece that std::stoi cannot convert
        // throws, and the catch below ends with the usage text.
        while (std::getline(ss, tok, ','))
          if (!tok.empty()) prefixTokens.push_back(std::stoi(tok));
      } else return usage();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qwen3asr_dump: %s\n", e.what());
      return usage();
    }
  }

  try {
    std::filesystem::create_directories(out);
    // --test-config takes precedence: modelId is then ignored, even if --model-id was given.
    auto [audioCfg, textCfg] = testConfig ? diag::readTestConfig(modelDir) : configsForModelId(modelId);

    int rate = 16000;
    const std::vector<float> samples = readMono(audioPath, rate);
    WhisperFeatureExtractor features;
    Tensor mel = features.process(samples, rate);
    // Each result is written before the next stage is built, so if the encoder or decoder fails to
    // load, the files of the earlier stages are still there to inspect.
    diag::writeNpy(out + "/mel.npy", mel);

    Qwen3AudioEncoder encoder(audioCfg);
    WeightLoader::loadWeights(encoder, modelDir);
    // The encoder gets a leading batch axis, [128, T] becoming [1, 128, T]. With no mel frames it
    // is not run; a tensor of zero rows stands in, so dim(0) is 0 audio tokens in all the code
    // below.
    Tensor audio = mel.numel() > 0 ? encoder(mel.reshape({1, mel.dim(0), mel.dim(1)}))
                                   : Tensor::zeros(compute::DType::Float32, {0, audioCfg.outputDim});
    diag::writeNpy(out + "/encoder.npy", audio);

    QuantizedTextModel decoder(textCfg);
    WeightLoader::loadTextDecoderWeights(decoder, modelDir);
    asr::Qwen3Tokenizer tokenizer;
    const auto vocab = std::filesystem::path(modelDir) / "vocab.json";
    // The vocabulary is optional: without vocab.json the prompt builder gets a null tokenizer and
    // has to manage with the prefix ids.
    const bool haveTokenizer = std::filesystem::is_regular_file(vocab);
    if (haveTokenizer) tokenizer.load(vocab);
    const auto prompt = asr::buildPromptTokenIds(language, context, haveTokenizer ? &tokenizer : nullptr, prefixTokens);

    auto idsTensor = [](const std::vector<int32_t>& ids) {
      return Tensor::fromInts(ids, {1, static_cast<int64_t>(ids.size())});
    };
    // The prompt is assembled as embeddings, since audio positions have no token id. Each part is
    // [1, positions, width] and they are joined along axis 1: 9 prefix ids, 50 audio tokens and 5
    // suffix ids give 64 positions.
    std::vector<Tensor> parts{decoder.embeddings(idsTensor(prompt.prefix))};
    if (audio.dim(0) > 0) parts.push_back(audio.reshape({1, audio.dim(0), audio.dim(1)}));
    parts.push_back(decoder.embeddings(idsTensor(prompt.suffix)));
    Tensor input = compute::concatenate(parts, 1);
    auto caches = decoder.makeKVCache(256);
    Tensor hidden = decoder.callWithKVCache(std::nullopt, input, std::nullopt, caches);
    const int64_t l = hidden.dim(1);
    // Only the last position is projected to the vocabulary: with l = 64 the slice is 63 to 64.
    // The token embedding serves as the output layer through asLinear.
    Tensor logits = decoder.embedTokens.asLinear(hidden.slice(1, l - 1, l).reshape({1, hidden.dim(2)}));
    diag::writeNpy(out + "/logits.npy", logits.reshape({-1}));

    // Must follow the same order as parts above, so that index i in prompt.npy is position i of
    // the decoder input.
    std::vector<int32_t> ids = prompt.prefix;
    ids.insert(ids.end(), static_cast<size_t>(audio.dim(0)), -1);
    ids.insert(ids.end(), prompt.suffix.begin(), prompt.suffix.end());
    diag::writeNpy(out + "/prompt.npy", Tensor::fromInts(ids, {static_cast<int64_t>(ids.size())}));
    // An empty mel is reported as 0 frames without asking for its second dimension.
    std::fprintf(stderr, "qwen3asr_dump: %lld mel frames, %lld audio tokens, prompt of %zu positions, top token %d\n",
                 static_cast<long long>(mel.numel() > 0 ? mel.dim(1) : 0), static_cast<long long>(audio.dim(0)),
                 ids.size(), compute::argmax(logits).toInts()[0]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qwen3asr_dump: %s\n", e.what());
    return 1;
  }
}
