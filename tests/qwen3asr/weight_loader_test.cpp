/*
 * Writes the parameters of small random networks to safetensors files, loads them into fresh
 * networks and compares tensors, types, printed lines and errors. The LoaderTest fixture holds the
 * source encoder, the source decoder and a temporary directory; tests derive a checkpoint map from
 * the sources, often alter it, and write it out as shards before loading. Standard output is
 * captured around the loads because the loader reports its progress there, and some tests check
 * that text exactly. The LoaderSteps test calls single loading steps on maps in memory and needs
 * no files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "compute/safetensors.h"
#include "qwen3asr/weight_loader.h"
#include "support/temp_dir.h"
#include "tiny_network.h"

namespace brintle::qwen3asr {
namespace {

namespace fs = std::filesystem;
using compute::saveSafetensors;

// Names the weight-loader tests' folders.
struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("q3wl") {}
};

// Rounds float32 values to bfloat16's shorter mantissa; converting an already rounded value again
// changes nothing.
Tensor bf16(const Tensor& t) { return t.astype(DType::BFloat16); }

// The tiny networks' checkpoint in file form (dense tensors in bfloat16).
std::map<std::string, Tensor> checkpoint(Qwen3AudioEncoder& enc, QuantizedTextModel& dec) {
  auto all = testing::checkpointOf(enc, "audio_tower.");
  for (auto& [k, v] : all) v = bf16(v);
  // The decoder's packed weights are uint32 words and must stay as they are; only its float
  // tensors, including scales and biases, are converted.
  for (auto& [k, v] : testing::checkpointOf(dec, "model.")) all[k] = v.dtype() == DType::Float32 ? bf16(v) : v;
  return all;
}

// Splits a checkpoint over `n` files in key order.
void writeShards(const TempDir& dir, const std::map<std::string, Tensor>& all, int n) {
  std::vector<std::map<std::string, Tensor>> parts(static_cast<size_t>(n));
  size_t i = 0;
  // Since i stays below the size, the index stays below n and the parts are contiguous runs of
  // keys. With 10 keys and n = 3, keys 0-3 go to part 0, 4-6 to part 1 and 7-9 to part 2. With
  // more files than keys, some files are written empty.
  for (const auto& kv : all) parts[i++ * n / all.size()].insert(kv);
  for (int s = 0; s < n; ++s) saveSafetensors((dir / ("part-" + std::to_string(s) + ".safetensors")).string(), parts[s]);
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    // Without a final newline the search gives npos, and substr then takes the rest of the text. A
    // final newline adds no empty entry, but a blank line in the middle does: "a\n\nb" gives "a",
    // "" and "b".
    size_t nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    pos = nl == std::string::npos ? s.size() : nl + 1;
  }
  return out;
}

class LoaderTest : public ::testing::Test {
 protected:
  // The decoder uses 8 bits instead of the default 4, so networks that load its checkpoint must be
  // built with tinyTextConfig(8) for the packed shapes to match.
  LoaderTest() : srcEnc(testing::tinyAudioConfig()), srcDec(testing::tinyTextConfig(8)) {
    testing::randomizeEncoder(srcEnc, 1);
    testing::randomizeDecoder(srcDec, 2);
    // Dense values exactly representable in bfloat16, so loaded == source.
    srcEnc.visitParameters([](const std::string&, Tensor& t) { t = bf16(t).astype(DType::Float32); });
    srcDec.visitParameters([](const std::string&, Tensor& t) {
      // Rounds the norms, scales and biases; the packed uint32 words are skipped.
      if (t.dtype() == DType::Float32) t = bf16(t).astype(DType::Float32);
    });
  }
  Qwen3AudioEncoder srcEnc;
  QuantizedTextModel srcDec;
  TempDir dir;
};

// Both entry forms: one network at a time (each maps the directory), and
// both networks from one mapping of it; same lines, same tensors.
TEST_F(LoaderTest, LoadsBothNetworksFromShardsWithProgressLines) {
  writeShards(dir, checkpoint(srcEnc, srcDec), 3);
  // This key has neither network's prefix, so the file appears in the found and loading lines but
  // adds nothing to the tensor counts.
  saveSafetensors((dir / "zz-other.safetensors").string(), {{"lm_head.weight", Tensor::zeros(DType::Float32, {2, 2})}});
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "loadModelWeights" : "loadWeights + loadTextDecoderWeights");
    // Fresh networks for each pass, so the second entry form can't succeed on tensors left by the
    // first.
    Qwen3AudioEncoder enc(testing::tinyAudioConfig());
    QuantizedTextModel dec(testing::tinyTextConfig(8));
    ::testing::internal::CaptureStdout();
    if (together) {
      WeightLoader::loadModelWeights(enc, dec, dir.str());
    } else {
      WeightLoader::loadWeights(enc, dir.str());
      // The second load prints only its own "Applied" line, without listing the files again, which
      // is why both forms give the same output.
      WeightLoader::loadTextDecoderWeights(dec, dir.str());
    }
    const auto out = lines(::testing::internal::GetCapturedStdout());
    size_t encTensors = 0, decTensors = 0;
    // The expected counts come from visiting the source networks, so they follow the configuration
    // if it changes.
    srcEnc.visitParameters([&](const std::string&, Tensor&) { ++encTensors; });
    srcDec.visitParameters([&](const std::string&, Tensor&) { ++decTensors; });
    const std::vector<std::string> want{
        "Found 4 safetensor files", "Loading: part-0.safetensors", "Loading: part-1.safetensors",
        "Loading: part-2.safetensors", "Loading: zz-other.safetensors",
        "Applied weights to audio encoder (2 layers, " + std::to_string(encTensors) + " tensors)",
        "Applied weights to text decoder (2 layers, " + std::to_string(decTensors) + " tensors)"};
    EXPECT_EQ(out, want);

    // Same outputs as the networks the files were written from.
    std::mt19937 rng(4);
    Tensor mel = testing::randomMel(rng, 230);
    // The difference can be exactly zero although enc keeps bfloat16 matrices where srcEnc has
    // float32, because the fixture already rounded the source values.
    EXPECT_EQ(compute::maxAbsDiff(enc(mel), srcEnc(mel)), 0.0f);
    Tensor ids = Tensor::fromInts({1, 2, 3, 40}, {1, 4});
    EXPECT_EQ(compute::maxAbsDiff(dec(ids, std::nullopt).first, srcDec(ids, std::nullopt).first), 0.0f);
    // Dense matrices stay in their stored 16-bit form; vectors and convolutions become float32.
    EXPECT_EQ(enc.layers[0].fc1.weight.dtype(), DType::BFloat16);
    EXPECT_EQ(enc.layers[0].fc1.bias.dtype(), DType::Float32);
    EXPECT_EQ(enc.conv2d2.weight.dtype(), DType::Float32);
    EXPECT_EQ(dec.layers[0].mlp.upProj.matrix.weight.dtype(), DType::UInt32);  // packed words
    // Quantization scales and biases keep their stored bfloat16 form.
    EXPECT_EQ(dec.layers[0].mlp.upProj.matrix.scales.dtype(), DType::BFloat16);
    EXPECT_EQ(dec.layers[0].mlp.upProj.matrix.biases.dtype(), DType::BFloat16);
    EXPECT_EQ(dec.embedTokens.table.scales.dtype(), DType::BFloat16);
  }
}

TEST_F(LoaderTest, LaterFileWinsAndCountsIncludeEveryPrefixedKey) {
  auto all = checkpoint(srcEnc, srcDec);
  writeShards(dir, all, 1);
  // 64 is the decoder's hidden size, and 1.5 is exact in bfloat16, so the comparison at the end
  // needs no tolerance.
  Tensor ones = bf16(Tensor::fromFloats(std::vector<float>(64, 1.5f), {64}));
  // "second" sorts after "part-0", so its model.norm.weight replaces the one in the first file.
  saveSafetensors((dir / "second.safetensors").string(),
                  {{"model.norm.weight", ones}, {"model.unused.extra", ones}, {"other.x", ones}});
  QuantizedTextModel dec(testing::tinyTextConfig(8));
  ::testing::internal::CaptureStdout();
  WeightLoader::loadTextDecoderWeights(dec, dir.str());
  const auto out = lines(::testing::internal::GetCapturedStdout());
  size_t decTensors = 0;
  srcDec.visitParameters([&](const std::string&, Tensor&) { ++decTensors; });
  ASSERT_EQ(out.size(), 1u);
  // The two extra tensors are the repeated model.norm.weight, counted once per file, and
  // model.unused.extra, which has the prefix but no place in the network. other.x is not counted.
  EXPECT_EQ(out[0], "Applied weights to text decoder (2 layers, " + std::to_string(decTensors + 2) + " tensors)");
  for (float v : dec.norm.weight.toFloats()) ASSERT_EQ(v, 1.5f);
}

TEST_F(LoaderTest, FileSelectionAndOrder) {
  // b is written before a so that the result shows sorting, not creation order. The other names
  // show that the ending must match completely and in lower case.
  for (const char* name : {"b.safetensors", "a.safetensors", "c.safetensors.bak", "d.SAFETENSORS", "e.Safetensors",
                           "notes.txt"}) {
    saveSafetensors((dir / name).string(), {{"x", Tensor::zeros(DType::Float32, {1})}});
  }
  fs::create_directory(dir / "sub");
  // Would sort first if subdirectories were searched.
  saveSafetensors((dir / "sub" / "0.safetensors").string(), {{"x", Tensor::zeros(DType::Float32, {1})}});
  const auto files = WeightLoader::safetensorFiles(dir.str());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(fs::path(files[0]).filename(), "a.safetensors");
  EXPECT_EQ(fs::path(files[1]).filename(), "b.safetensors");
}

TEST_F(LoaderTest, EmptyDirectoryAndUnlistableDirectory) {
  try {
    WeightLoader::safetensorFiles(dir.str());
    FAIL() << "no error";
  } catch (const WeightLoadingError& e) {
    EXPECT_EQ(e.kind(), WeightLoadingError::Kind::noWeightsFound);
    EXPECT_EQ(e.description(), "No safetensors files found in: " + dir.str());
  }
  Qwen3AudioEncoder enc(testing::tinyAudioConfig());
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(WeightLoader::loadWeights(enc, dir.str()), WeightLoadingError);
  // The error comes before the first progress line, so nothing is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // A directory that can't be listed gives the filesystem library's own error, not a
  // WeightLoadingError.
  EXPECT_THROW(WeightLoader::safetensorFiles((dir / "missing").string()), fs::filesystem_error);
}

TEST_F(LoaderTest, OnlyUnprefixedKeysReportsZeroTensorsThenFailsAsIncomplete) {
  saveSafetensors((dir / "w.safetensors").string(), {{"lm_head.weight", Tensor::zeros(DType::Float32, {2})}});
  Qwen3AudioEncoder enc(testing::tinyAudioConfig());
  // The default 4 bits do no harm here, since no decoder tensor is found to compare with.
  QuantizedTextModel dec(testing::tinyTextConfig());
  ::testing::internal::CaptureStdout();
  try {
    WeightLoader::loadWeights(enc, dir.str());
    FAIL() << "no error";
  } catch (const WeightLoadingError& e) {
    EXPECT_EQ(e.kind(), WeightLoadingError::Kind::missingRequiredWeight);
    // rfind with position 0 tests for a leading match. Only the start is checked, so the test
    // doesn't depend on which encoder key is reported first.
    EXPECT_EQ(e.description().rfind("Missing required weight: audio_tower.", 0), 0u) << e.description();
  }
  EXPECT_THROW(WeightLoader::loadTextDecoderWeights(dec, dir.str()), WeightLoadingError);
  const auto out = lines(::testing::internal::GetCapturedStdout());
  // Both "Applied" lines appear although both loads throw: the count is printed before the missing
  // tensor is reported.
  EXPECT_EQ(out, (std::vector<std::string>{"Found 1 safetensor files", "Loading: w.safetensors",
                                           "Applied weights to audio encoder (2 layers, 0 tensors)",
                                           "Applied weights to text decoder (2 layers, 0 tensors)"}));
}

// Scales and biases of one matrix in different float types: the pair is made
// float32 (the kernels take one type per matrix), values unchanged.
TEST_F(LoaderTest, ScalePairOfMixedTypesBecomesFloat32) {
  auto all = checkpoint(srcEnc, srcDec);
  const std::string key = "model.layers.0.mlp.down_proj";
  // The cast to float16 may change values, so the result goes back into the map and the checks
  // below compare with what was actually written.
  all[key + ".biases"] = all[key + ".biases"].astype(DType::Float32).astype(DType::Float16);
  writeShards(dir, all, 2);
  QuantizedTextModel dec(testing::tinyTextConfig(8));
  ::testing::internal::CaptureStdout();
  WeightLoader::loadTextDecoderWeights(dec, dir.str());
  ::testing::internal::GetCapturedStdout();
  const auto& m = dec.layers[0].mlp.downProj.matrix;
  EXPECT_EQ(m.scales.dtype(), DType::Float32);
  EXPECT_EQ(m.biases.dtype(), DType::Float32);
  // Widening to float32 is exact for both stored types, so no tolerance is needed.
  EXPECT_EQ(compute::maxAbsDiff(m.scales, all[key + ".scales"].astype(DType::Float32)), 0.0f);
  EXPECT_EQ(compute::maxAbsDiff(m.biases, all[key + ".biases"].astype(DType::Float32)), 0.0f);
  // the other matrices keep the stored bfloat16
  EXPECT_EQ(dec.layers[0].mlp.upProj.matrix.biases.dtype(), DType::BFloat16);
}

TEST_F(LoaderTest, MissingTensorIsNamed) {
  auto all = checkpoint(srcEnc, srcDec);
  all.erase("model.layers.1.mlp.down_proj.scales");
  writeShards(dir, all, 2);
  QuantizedTextModel dec(testing::tinyTextConfig(8));
  ::testing::internal::CaptureStdout();
  try {
    WeightLoader::loadTextDecoderWeights(dec, dir.str());
    FAIL() << "no error";
  } catch (const WeightLoadingError& e) {
    // The name in the message carries the full "model." prefix, as in the file, not the stripped
    // key.
    EXPECT_EQ(e.description(), "Missing required weight: model.layers.1.mlp.down_proj.scales");
  }
  ::testing::internal::GetCapturedStdout();
}

TEST_F(LoaderTest, TensorsThatDoNotFitTheirPlaceholderAreRejected) {
  struct Case {
    std::string key;
    Tensor value;
    std::string message;
  };
  // The first two cases fail on shape alone, since bfloat16 is accepted where float32 is expected;
  // the convolution case has its input channels in second place instead of last. The last two have
  // the right shape but the wrong kind of type: floats for packed words, and integers for a dense
  // vector.
  const std::vector<Case> cases{
      {"audio_tower.layers.0.fc1.weight", bf16(Tensor::zeros(DType::Float32, {32, 48})),
       "Incompatible weights: audio_tower.layers.0.fc1.weight is bfloat16 [32, 48], expected float32 [48, 32]"},
      {"audio_tower.conv2d1.weight", bf16(Tensor::zeros(DType::Float32, {4, 1, 3, 3})),
       "Incompatible weights: audio_tower.conv2d1.weight is bfloat16 [4, 1, 3, 3], expected float32 [4, 3, 3, 1]"},
      {"model.layers.0.self_attn.k_proj.weight", Tensor::zeros(DType::Float32, {32, 16}),
       "Incompatible weights: model.layers.0.self_attn.k_proj.weight is float32 [32, 16], expected uint32 [32, 16]"},
      {"model.norm.weight", Tensor::zeros(DType::UInt32, {64}),
       "Incompatible weights: model.norm.weight is uint32 [64], expected float32 [64]"},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case so that exactly one tensor is wrong.
    auto all = checkpoint(srcEnc, srcDec);
    all[c.key] = c.value;
    TempDir d;
    writeShards(d, all, 1);
    Qwen3AudioEncoder enc(testing::tinyAudioConfig());
    QuantizedTextModel dec(testing::tinyTextConfig(8));
    ::testing::internal::CaptureStdout();
    try {
      // This load takes only "audio_tower." keys, so it succeeds in the "model." cases and leaves
      // the error to the decoder load.
      WeightLoader::loadWeights(enc, d.str());
      WeightLoader::loadTextDecoderWeights(dec, d.str());
      // Unlike FAIL, this doesn't return from the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.key;
    } catch (const WeightLoadingError& e) {
      EXPECT_EQ(e.kind(), WeightLoadingError::Kind::incompatibleWeights);
      EXPECT_EQ(e.description(), c.message);
    }
    ::testing::internal::GetCapturedStdout();
  }
}

TEST(LoaderSteps, StripPrefixAndConvolutionTransposition) {
  WeightMap m{{"audio_tower.a", Tensor::zeros(DType::Float32, {1})},
              {"model.b", Tensor::zeros(DType::Float32, {1})}};
  // With false, keys without the prefix are dropped; with true, as below, they stay under their
  // full names.
  auto dropped = WeightLoader::stripPrefix(m, "audio_tower.", false);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(dropped.count("a"));
  auto kept = WeightLoader::stripPrefix(m, "audio_tower.", true);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept.count("model.b"));

  // [out, in, rows, cols] -> [out, rows, cols, in].
  std::vector<float> v(2 * 3 * 3 * 3);
  // Each element holds its own index, so any misplaced value shows up.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  Conv2d conv(3, 2);
  WeightLoader::applyConv2dWeights(conv, "c", {{"c.weight", Tensor::fromFloats(v, {2, 3, 3, 3})}}, true);
  const auto w = conv.weight.toFloats();
  // For o = 1, i = 2, r = 0, s = 1 the source index is ((1*3+2)*3+0)*3+1 = 46 and the target index
  // is ((1*3+0)*3+1)*3+2 = 32, so w[32] must be 46.
  for (int o = 0; o < 2; ++o)
    for (int i = 0; i < 3; ++i)
      for (int r = 0; r < 3; ++r)
        for (int s = 0; s < 3; ++s) EXPECT_EQ(w[((o * 3 + r) * 3 + s) * 3 + i], v[((o * 3 + i) * 3 + r) * 3 + s]);
  // Nothing found: the layer is left untouched.
  const void* before = conv.bias.raw();
  // An empty map only has to be accepted here without an error.
  CommonWeightLoader::applyLayerNormWeights(*std::make_unique<LayerNorm>(3, 1e-5f), "n", {});
  WeightLoader::applyConv2dWeights(conv, "other", {}, false);
  EXPECT_EQ(conv.bias.raw(), before);
}

// Every file's header is read and checked before anything is installed: a
// broken file that sorts last leaves both networks as they were.
TEST_F(LoaderTest, ABrokenLastFileFailsBeforeAnyTensorIsInstalled) {
  writeShards(dir, checkpoint(srcEnc, srcDec), 2);
  // The first 8 bytes are the little-endian header length, 8, and the header is {"a":1} plus a
  // space. It is readable JSON, but the entry is a number instead of a tensor description. The
  // explicit length 16 is needed because the string contains zero bytes, and the temporary stream
  // closes, and so flushes, at the end of the statement.
  std::ofstream(dir / "zz-broken.safetensors", std::ios::binary) << std::string("\x08\0\0\0\0\0\0\0{\"a\":1} ", 16);
  Qwen3AudioEncoder enc(testing::tinyAudioConfig());
  QuantizedTextModel dec(testing::tinyTextConfig(8));
  // Lists the data pointers of both networks in visiting order, so replacing even one tensor's
  // buffer makes the lists differ.
  auto buffers = [&] {
    std::vector<const void*> out;
    enc.visitParameters([&](const std::string&, Tensor& t) { out.push_back(t.raw()); });
    dec.visitParameters([&](const std::string&, Tensor& t) { out.push_back(t.raw()); });
    return out;
  };
  const auto before = buffers();
  ::testing::internal::CaptureStdout();
  try {
    WeightLoader::loadModelWeights(enc, dec, dir.str());
    ADD_FAILURE() << "no error";
  } catch (const compute::SafetensorsError& e) {
    // The error must name the broken file, so that it can be found among several shards.
    EXPECT_NE(std::string(e.what()).find("zz-broken.safetensors"), std::string::npos) << e.what();
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(buffers(), before);
}

}  // namespace
}  // namespace brintle::qwen3asr
