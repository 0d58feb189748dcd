// Malformed model directories: every one must end in a load error whose
// text says what is wrong, never in a crash or a half-loaded model.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "asr/qwen3_asr_model.h"
#include "support/temp_dir.h"
#include "support/asr_test_model.h"

namespace brintle::asr {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

class BadModelDirTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new TempDir();
    try {
      model_ = testsupport::generateModel(source_->path(), testsupport::kTinyModelArgs);
    } catch (const std::exception& e) {
      generationError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  void SetUp() override {
    if (!generationError_.empty()) FAIL() << generationError_;
    if (!model_) GTEST_SKIP() << "test model generator or tokenizer not available";
    fs::copy(model_->dir, work_.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  fs::path file(const std::string& name) const { return work_.path() / name; }
  fs::path weights() const {
    for (const auto& e : fs::directory_iterator(work_.path()))
      if (e.path().extension() == ".safetensors") return e.path();
    return {};
  }

  // The error text of a load with the generated architecture, or "" on success.
  std::string loadError(std::shared_ptr<Qwen3ASRModel>* loaded = nullptr) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    std::string error;
    try {
      auto m = Qwen3ASRModel::loadLocal(work_.path(), "test-0.6B-4bit", model_->audio, model_->text,
                                        qwen3asr::ASRModelSize::small);
      if (loaded != nullptr) *loaded = m;
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "(empty message)";
    }
    lastStderr_ = ::testing::internal::GetCapturedStderr();
    lastStdout_ = ::testing::internal::GetCapturedStdout();
    return error;
  }

  static TempDir* source_;
  static std::optional<testsupport::GeneratedModel> model_;
  static std::string generationError_;
  TempDir work_;
  std::string lastStderr_;
  std::string lastStdout_;
};
TempDir* BadModelDirTest::source_ = nullptr;
std::optional<testsupport::GeneratedModel> BadModelDirTest::model_;
std::string BadModelDirTest::generationError_;

TEST_F(BadModelDirTest, IntactDirectoryLoads) {
  std::shared_ptr<Qwen3ASRModel> m;
  EXPECT_EQ(loadError(&m), "");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->isLoaded());
  // The weights' progress lines, whole and in order (they are held back while
  // the tokenizer loads beside them).
  const size_t found = lastStdout_.find("Found 1 safetensor files\nLoading: " + weights().filename().string() + "\n");
  const size_t encoder = lastStdout_.find("\nApplied weights to audio encoder (");
  const size_t decoder = lastStdout_.find("\nApplied weights to text decoder (");
  EXPECT_EQ(found, 0u) << lastStdout_;
  EXPECT_LT(found, encoder) << lastStdout_;
  EXPECT_LT(encoder, decoder) << lastStdout_;
  EXPECT_NE(decoder, std::string::npos) << lastStdout_;
  EXPECT_NE(lastStderr_.find("Loaded tokenizer with "), std::string::npos) << lastStderr_;
}

TEST_F(BadModelDirTest, BrokenVocabulary) {
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "parse_error"},
      {"{\"a\": 1", "parse_error"},
      {std::string("\x00\x01\x02garbage", 10), "parse_error"},
      {"[\"a\", \"b\"]", "Invalid tokenizer format: Expected {token: id} dictionary"},
      {"{\"a\": {\"b\": 1}}", "Invalid tokenizer format: Expected {token: id} dictionary"},
      {"{\"a\": 3000000000}", "Invalid tokenizer format: token id 3000000000 of 'a' does not fit in 32 bits"},
  };
  for (const auto& c : cases) {
    writeFile(file("vocab.json"), c.content);
    std::string error = loadError();
    EXPECT_NE(error.find(c.expected), std::string::npos) << "vocab " << c.content << " -> " << error;
    // The weights load beside the tokenizer, but a failed tokenizer load
    // reports nothing of them.
    EXPECT_EQ(lastStdout_.find("safetensor"), std::string::npos) << lastStdout_;
    EXPECT_EQ(lastStdout_.find("Applied weights"), std::string::npos) << lastStdout_;
  }
  // Both broken: the tokenizer's error comes first, as in a load one after the other.
  writeFile(file("vocab.json"), cases[0].content);
  const fs::path w = weights();
  writeFile(w, "short");
  EXPECT_NE(loadError().find("parse_error"), std::string::npos);
  fs::remove(w);
  fs::remove(file("vocab.json"));
  EXPECT_EQ(loadError(), "Failed to load model 'test-0.6B-4bit': Missing vocab.json at " + work_.path().string());
}

TEST_F(BadModelDirTest, OddMergesAndConfigShapesAreTolerated) {
  writeFile(file("merges.txt"), "#version\nĠ t\n\n a b c\nonly\r\nh e\u2028\n\n");
  writeFile(file("tokenizer_config.json"), R"({"added_tokens_decoder": ["not", "an", "object"]})");
  std::shared_ptr<Qwen3ASRModel> m;
  EXPECT_EQ(loadError(&m), "");
  ASSERT_TRUE(m);
  EXPECT_NE(lastStderr_.find(" tokens, 2 merges"), std::string::npos) << lastStderr_;
  EXPECT_EQ(lastStderr_.find("added tokens"), std::string::npos) << lastStderr_;

  // Invalid UTF-8 in merges.txt and a malformed config JSON are read errors.
  writeFile(file("merges.txt"), "a b\n\xFF\xFE\n");
  EXPECT_NE(loadError().find("merges.txt"), std::string::npos);
  writeFile(file("merges.txt"), "a b\n");
  writeFile(file("tokenizer_config.json"), "{\"added_tokens_decoder\": {");
  EXPECT_NE(loadError().find("parse_error"), std::string::npos);
}

TEST_F(BadModelDirTest, BrokenWeightFiles) {
  const fs::path w = weights();
  ASSERT_FALSE(w.empty());
  const auto size = fs::file_size(w);

  // Truncated inside the data, inside the header, and before the length field.
  for (uintmax_t keep : {size - 1000, uintmax_t{100}, uintmax_t{5}, uintmax_t{0}}) {
    fs::copy_file(model_->dir / w.filename(), w, fs::copy_options::overwrite_existing);
    fs::resize_file(w, keep);
    std::string error = loadError();
    EXPECT_NE(error, "") << "truncated to " << keep;
  }

  // A header length far beyond the file.
  {
    fs::copy_file(model_->dir / w.filename(), w, fs::copy_options::overwrite_existing);
    std::fstream f(w, std::ios::in | std::ios::out | std::ios::binary);
    const char huge[8] = {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\x7f'};
    f.write(huge, 8);
  }
  EXPECT_NE(loadError(), "");
  fs::copy_file(model_->dir / w.filename(), w, fs::copy_options::overwrite_existing);

  // A broken file that sorts last fails the load before any tensor of the
  // files before it is installed (no summary line is printed).
  writeFile(file("zz-last.safetensors"), std::string("\x08\0\0\0\0\0\0\0{\"a\":1} ", 16));
  const std::string error = loadError();
  EXPECT_NE(error.find("zz-last.safetensors"), std::string::npos) << error;
  EXPECT_EQ(lastStdout_.find("Applied weights"), std::string::npos) << lastStdout_;
  fs::remove(file("zz-last.safetensors"));

  // Entries under the name that are not regular files are never opened: a
  // FIFO without a writer and a device without an end are passed over.
  ASSERT_EQ(::mkfifo(file("fifo.safetensors").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", file("zero.safetensors"));
  EXPECT_EQ(loadError(), "");

  // No weight file at all.
  fs::remove(w);
  EXPECT_EQ(loadError(), "No safetensors files found in: " + work_.path().string());
}

TEST_F(BadModelDirTest, CheckpointOfAnotherSizeIsRefusedNamingBoth) {
  // The same directory loaded with a wider decoder than the weights were made
  // for: refused before any tensor is installed, naming both sizes.
  auto wider = model_->text;
  wider.hiddenSize = 128;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::string error;
  try {
    Qwen3ASRModel::loadLocal(work_.path(), "x", model_->audio, wider, qwen3asr::ASRModelSize::small);
  } catch (const std::exception& e) {
    error = e.what();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "Failed to load model 'x': the checkpoint in " + work_.path().string() +
                       " is a model (text hidden size 64), but the variant selects a model (text hidden size 128)");
  EXPECT_EQ(out.find("Applied weights"), std::string::npos) << out;

  // The production presets of the identifier do not fit the reduced weights.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  error.clear();
  try {
    Qwen3ASRModel::loadLocal(work_.path(), Qwen3ASRModel::defaultModelId);
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(error.find("is a model (text hidden size 64), but the variant selects the 0.6B model (text hidden size "
                       "1024)"),
            std::string::npos)
      << error;
}

TEST_F(BadModelDirTest, BitWidthComesFromTheCheckpoint) {
  // A configuration of another bit width loads the 4-bit weights as 4-bit:
  // from their packed widths, or from config.json when it says so.
  auto eightBit = model_->text;
  eightBit.bits = 8;
  struct Case {
    const char* name;
    std::optional<std::string> configJson;
    std::string expectedError;  // empty: loads as 4-bit
  };
  const Case cases[] = {
      {"packed widths", std::nullopt, ""},
      {"config.json", R"({"model_type":"qwen3_asr","quantization":{"group_size":64,"bits":4}})", ""},
      {"config.json without quantization", R"({"model_type":"qwen3_asr"})", ""},
      {"malformed config.json", "{", ""},
      {"config.json that contradicts the tensors", R"({"quantization":{"group_size":64,"bits":5}})",
       "Incompatible weights: model.embed_tokens.weight"},
      {"unsupported bit width", R"({"quantization":{"group_size":64,"bits":3}})",
       "is quantized to 3 bits in groups of 64; supported are 4, 5 or 8 bits in groups of 32, 64 or 128"},
  };
  for (const Case& c : cases) {
    fs::remove(work_.path() / "config.json");
    if (c.configJson) std::ofstream(work_.path() / "config.json") << *c.configJson;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::string error;
    std::shared_ptr<Qwen3ASRModel> m;
    try {
      m = Qwen3ASRModel::loadLocal(work_.path(), "x", model_->audio, eightBit, qwen3asr::ASRModelSize::small);
    } catch (const std::exception& e) {
      error = e.what();
    }
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    if (c.expectedError.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << error;
      EXPECT_EQ(m->textConfig().bits, 4) << c.name;
      EXPECT_EQ(m->textConfig().groupSize, 64) << c.name;
    } else {
      EXPECT_NE(error.find(c.expectedError), std::string::npos) << c.name << ": " << error;
    }
  }
  fs::remove(work_.path() / "config.json");
}

}  // namespace
}  // namespace brintle::asr
