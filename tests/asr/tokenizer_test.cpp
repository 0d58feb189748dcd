/*
 * Tests the tokenizer with a real vocabulary from disk and with tiny files written for each test,
 * and adds checks of the byte table and UTF-8 helpers. load takes the path of vocab.json and also
 * picks up merges.txt and tokenizer_config.json from the same directory when they are there. The
 * file tests steer it by what they write beside the vocabulary, then look at the log captured from
 * stderr, the lookups in both directions and the encoded ids. Tests on the real vocabulary share
 * one loaded instance and are skipped without it.
 */
#include "asr/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "runtime/unicode.h"
#include "support/temp_dir.h"

namespace brintle::asr {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

const std::string kReplacement = "\xEF\xBF\xBD";

// The directory named by the environment comes first, then the copy under the source tree. Each is
// accepted if vocab.json exists in it; an empty path means that neither was found.
fs::path realTokenizerDir() {
  const char* dir = std::getenv("BRINTLE_TOKENIZER_DIR");
  if (dir != nullptr && fs::exists(fs::path(dir) / "vocab.json")) return dir;
  const char* src = std::getenv("BRINTLE_SOURCE_DIR");
  if (src != nullptr && fs::exists(fs::path(src) / ".deps/qwen3-tokenizer/vocab.json")) {
    return fs::path(src) / ".deps/qwen3-tokenizer";
  }
  return {};
}

// The real Qwen3 tokenizer, loaded once for the whole suite.
class RealTokenizerTest : public ::testing::Test {
 protected:
  // Without a directory both pointers stay null and SetUp skips each test. The log has to be kept
  // here because the summary is written during this one load.
  static void SetUpTestSuite() {
    fs::path dir = realTokenizerDir();
    if (dir.empty()) return;
    tokenizer_ = new Qwen3Tokenizer();
    ::testing::internal::CaptureStderr();
    tokenizer_->load(dir / "vocab.json");
    loadLog_ = new std::string(::testing::internal::GetCapturedStderr());
  }
  static void TearDownTestSuite() {
    delete tokenizer_;
    delete loadLog_;
    tokenizer_ = nullptr;
    loadLog_ = nullptr;
  }
  void SetUp() override {
    if (tokenizer_ == nullptr) GTEST_SKIP() << "BRINTLE_TOKENIZER_DIR not available";
  }
  int64_t id(const std::string& token) {
    auto v = tokenizer_->getTokenId(token);
    EXPECT_TRUE(v.has_value()) << token;
    return v.value_or(-1);
  }
  static Qwen3Tokenizer* tokenizer_;
  static std::string* loadLog_;
};
Qwen3Tokenizer* RealTokenizerTest::tokenizer_ = nullptr;
std::string* RealTokenizerTest::loadLog_ = nullptr;

TEST_F(RealTokenizerTest, LoadSummaryLines) {
  // The expected text is built from the tokenizer's own counts, so it does not depend on the exact
  // size of the vocabulary.
  EXPECT_NE(loadLog_->find("Loaded tokenizer with " + std::to_string(tokenizer_->vocabularySize()) + " tokens, " +
                           std::to_string(tokenizer_->mergeCount()) + " merges\n"),
            std::string::npos)
      << *loadLog_;
  EXPECT_NE(loadLog_->find(" added tokens from tokenizer_config.json\n"), std::string::npos) << *loadLog_;
  EXPECT_GT(tokenizer_->mergeCount(), 150000u);
  // The header line "#version: ..." is line 0, so the first merge has rank 1.
  const auto first = tokenizer_->merge(0);
  EXPECT_EQ(tokenizer_->mergeRank(first.first, first.second), 1);
}

TEST_F(RealTokenizerTest, EncodesPromptTexts) {
  EXPECT_EQ(tokenizer_->encode("language English"), (std::vector<int64_t>{11528, 6364}));
  EXPECT_EQ(tokenizer_->encode("language English"),
            (std::vector<int64_t>{id("language"), id("\xC4\xA0" "English")}));
  EXPECT_TRUE(tokenizer_->encode("").empty());
  // Whitespace joins the following word; two spaces give a lone space piece.
  EXPECT_EQ(tokenizer_->encode("hello world"), (std::vector<int64_t>{id("hello"), id("\xC4\xA0world")}));
  EXPECT_EQ(tokenizer_->encode("a  b"), (std::vector<int64_t>{id("a"), id("\xC4\xA0"), id("\xC4\xA0" "b")}));
  EXPECT_EQ(tokenizer_->encode(" hello"), (std::vector<int64_t>{id("\xC4\xA0hello")}));
  // Special-marker texts are ordinary text to the encoder.
  auto ids = tokenizer_->encode("<|im_start|>");
  // Several ids mean that the text was split into ordinary pieces. Had it become the marker's own
  // id, decoding would drop it and return an empty string.
  EXPECT_GT(ids.size(), 1u);
  EXPECT_EQ(tokenizer_->decode(ids), "<|im_start|>");
}

TEST_F(RealTokenizerTest, RoundTripsMultilingualText) {
  const std::vector<std::string> texts = {
      "Hello, world! It's 3.14 today.", "Grüße aus Köln", "日本語のテキスト", "line one\nline two",
      "tab\tseparated", "emoji 👍🏽 and e\xCC\x81 combined", "Привет, мир",
  };
  // None of the samples starts with a space, because decoding trims a leading one and the round
  // trip would differ.
  for (const auto& text : texts) {
    EXPECT_EQ(tokenizer_->decode(tokenizer_->encode(text)), text) << text;
  }
}

TEST_F(RealTokenizerTest, DecodingRules) {
  // Chat markers vanish.
  EXPECT_EQ(tokenizer_->decode({151644, id("assistant"), 151645}), "assistant");
  // "<asr_text>" is kept verbatim, nothing inserted around it.
  EXPECT_EQ(tokenizer_->decode({id("language"), id("\xC4\xA0" "English"), 151704, id("Hello")}),
            "language English<asr_text>Hello");
  // A leading space is trimmed, a trailing line feed stays.
  EXPECT_EQ(tokenizer_->decode({id("\xC4\xA0hello"), 198}), "hello\n");
  // Unknown ids are skipped.
  EXPECT_EQ(tokenizer_->decode({id("hello"), 999999999, -5}), "hello");
  // Half of a two-byte character ends in U+FFFD.
  auto ue = tokenizer_->encode("\xC3\xBC");  // ü
  std::vector<int64_t> bytesOfUe;
  // byteToUnicode gives the vocabulary's spelling of a single byte, so the list holds one token
  // per byte of "ü".
  for (int b : {0xC3, 0xBC}) bytesOfUe.push_back(id(byteToUnicode(static_cast<uint8_t>(b))));
  // The bytes of neighbouring tokens are joined before they are read as UTF-8; converting token by
  // token would give replacement characters here.
  EXPECT_EQ(tokenizer_->decode(bytesOfUe), "\xC3\xBC");
  EXPECT_EQ(tokenizer_->decode({bytesOfUe[0]}), kReplacement);
  EXPECT_EQ(tokenizer_->decode({id("hello"), bytesOfUe[0]}), "hello" + kReplacement);
}

TEST(ByteTables, Gpt2Mapping) {
  // Remapped bytes get code points from U+0100 upward in byte order: 0x20 is preceded by 32 of
  // them and so becomes U+0120. Printable bytes such as 'A' keep their own code point.
  EXPECT_EQ(byteToUnicode(0x20), "\xC4\xA0");  // U+0120
  EXPECT_EQ(byteToUnicode(0x0A), "\xC4\x8A");  // U+010A
  EXPECT_EQ(byteToUnicode('A'), "A");
  EXPECT_EQ(byteToUnicode(0xAD), "\xC5\x83");  // last of the 68 remapped bytes: U+0143
  EXPECT_EQ(byteToUnicode(0xFF), "\xC3\xBF");
  // Both directions must agree for each of the 256 bytes, or encoded text could not be turned back
  // into the same bytes.
  for (int b = 0; b < 256; ++b) {
    auto cps = runtime::utf8Scalars(byteToUnicode(static_cast<uint8_t>(b)));
    ASSERT_EQ(cps.size(), 1u);
    EXPECT_EQ(unicodeToByte(cps[0]), static_cast<uint8_t>(b));
  }
  // U+0020 is not the image of a byte, since the space was remapped, and U+0144 is one past the
  // last remapped code point.
  EXPECT_FALSE(unicodeToByte(0x20).has_value());
  EXPECT_FALSE(unicodeToByte(0x144).has_value());
}

// Small fixtures written per test.
class TokenizerFilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path vocab() { return dir_.path() / "vocab.json"; }
  void writeVocab(const nlohmann::json& j) { writeFile(vocab(), j.dump()); }
  // The capture is ended before an exception goes on; left open, it would block the next capture.
  // The bare throw keeps the exception's type, which the callers check.
  std::string loadCapturing(Qwen3Tokenizer& t) {
    ::testing::internal::CaptureStderr();
    try {
      t.load(vocab());
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(TokenizerFilesTest, WithoutMergesEncodesSingleCharacters) {
  writeVocab({{"a", 1}, {"b", 2}, {"\xC4\xA0", 3}});
  Qwen3Tokenizer t;
  std::string log = loadCapturing(t);
  EXPECT_EQ(log, "Loaded tokenizer with 3 tokens, 0 merges\n");
  EXPECT_EQ(t.encode("ab"), (std::vector<int64_t>{1, 2}));
  // No byte-level conversion: a space is not "Ġ"; unknown characters dropped.
  EXPECT_EQ(t.encode("a b?"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(t.eosTokenId, 151643);
  EXPECT_EQ(t.padTokenId, 151643);
  EXPECT_EQ(t.bosTokenId, 151644);
}

TEST_F(TokenizerFilesTest, EscapesAndRepeatedKeysAndIds) {
  // Escapes, a surrogate pair, whitespace between members; a repeated key
  // keeps its last id, every id keeps the last token given to it.
  writeFile(vocab(), " {\"a\\u0120b\" : 1,\n\"a\": 2, \"a\": 3,\t\"c\": 3, \"\\ud83d\\ude00\": 4,"
                     " \"q\\\"\\\\/\\/\\n\": 70000000, \"neg\": -7} \n");
  Qwen3Tokenizer t;
  EXPECT_EQ(loadCapturing(t), "Loaded tokenizer with 6 tokens, 0 merges\n");
  EXPECT_EQ(t.getTokenId("a\xC4\xA0" "b"), 1);
  // "a" was given 2 and then 3, so it maps to 3, while id 3 went on to "c" and id 2 still names
  // "a". The two lookups are therefore not inverses of each other.
  EXPECT_EQ(t.getTokenId("a"), 3);
  EXPECT_EQ(t.getToken(2), "a");
  EXPECT_EQ(t.getToken(3), "c");
  EXPECT_EQ(t.getTokenId("\xF0\x9F\x98\x80"), 4);
  // Large and negative ids can be looked up too, so ids need not be dense or start at 0.
  EXPECT_EQ(t.getToken(70000000), "q\"\\//\n");
  EXPECT_EQ(t.getToken(-7), "neg");
  EXPECT_FALSE(t.getToken(5).has_value());
  EXPECT_FALSE(t.getTokenId("b").has_value());
}

TEST_F(TokenizerFilesTest, MergeRanksAreLineNumbers) {
  writeVocab({{"l", 0}, {"o", 1}, {"w", 2}, {"lo", 3}, {"low", 4}, {"ow", 5}, {"\xC4\xA0", 6},
              {"\xC4\xA0l", 7}});
  writeFile(dir_.path() / "merges.txt",
            "#version: 0.2\n"
            "l o\n"
            "\n"
            "a b c\n"
            "lo w\r\n"
            "o w\xE2\x80\xA8"
            "# comment\n"
            "onlyone\n");
  Qwen3Tokenizer t;
  std::string log = loadCapturing(t);
  // Three merges count: "a b c" has too many parts, "onlyone" too few, and the empty and comment
  // pieces are passed over, yet each still uses up a rank.
  EXPECT_EQ(log, "Loaded tokenizer with 8 tokens, 3 merges\n");
  EXPECT_EQ(t.mergeRank("l", "o"), 1);
  EXPECT_FALSE(t.mergeRank("a", "b c").has_value());
  EXPECT_EQ(t.mergeRank("lo", "w"), 4);
  // CR and LF are separate breaks, so "o w" is piece 6, after the empty piece 5.
  EXPECT_EQ(t.mergeRank("o", "w"), 6);
  ASSERT_EQ(t.mergeCount(), 3u);
  EXPECT_EQ(t.merge(2), (std::pair<std::string_view, std::string_view>{"o", "w"}));
  // "l o" (rank 1) merges first, then "lo w" (rank 4); "o w" at rank 6 comes too late.
  EXPECT_EQ(t.encode("low"), (std::vector<int64_t>{4}));
  // "Ġ l" has no merge: the leading space stays its own symbol.
  EXPECT_EQ(t.encode(" low"), (std::vector<int64_t>{6, 4}));
}

TEST_F(TokenizerFilesTest, LowestRankAndLeftmostPairMergeFirst) {
  // "abab": pairs (a b) rank 2 and (b a) rank 1 -> "a", "ba", "b"; then "a ba"? not a merge.
  writeVocab({{"a", 0}, {"b", 1}, {"ab", 2}, {"ba", 3}, {"aa", 4}, {"aaa", 5}});
  // The header has rank 0, so "b a" gets 1, "a b" 2 and "a a" 3. No merge leads to "aaa", so its
  // vocabulary entry is not used by the encoder.
  writeFile(dir_.path() / "merges.txt", "#h\nb a\na b\na a\n");
  Qwen3Tokenizer t;
  loadCapturing(t);
  // a b a b becomes a, ba, b. Neither remaining pair is a merge, which leaves the ids 0, 3 and 1.
  EXPECT_EQ(t.encode("abab"), (std::vector<int64_t>{0, 3, 1}));
  // Every non-overlapping occurrence merges in one pass, from the left.
  EXPECT_EQ(t.encode("aaa"), (std::vector<int64_t>{4, 0}));
  EXPECT_EQ(t.encode("aaaa"), (std::vector<int64_t>{4, 4}));
}

TEST_F(TokenizerFilesTest, AddedTokens) {
  writeVocab({{"x", 5}, {"<|im_start|>", 7}});
  // Keys are decimal ids with an optional sign. "abc" and "+" hold no number, 13 has no content
  // and 14 has content that is not a string, so these four are skipped one by one and the other
  // four are loaded.
  nlohmann::json config = {
      {"added_tokens_decoder",
       {{"151644", {{"content", "<|im_start|>"}, {"special", true}}},
        {"+12", {{"content", "<plus>"}}},
        {"-3", {{"content", "<minus>"}}},
        {"5", {{"content", "<five>"}}},
        {"abc", {{"content", "<skipped>"}}},
        {"+", {{"content", "<skipped2>"}}},
        {"13", nlohmann::json::object()},
        {"14", {{"content", 3}}}}}};
  writeFile(dir_.path() / "tokenizer_config.json", config.dump());
  Qwen3Tokenizer t;
  std::string log = loadCapturing(t);
  // Five tokens: "x", the start marker, whose id moved from 7 to 151644, and three new ones.
  EXPECT_EQ(log,
            "Loaded 4 added tokens from tokenizer_config.json\n"
            "Loaded tokenizer with 5 tokens, 0 merges\n");
  EXPECT_EQ(t.getTokenId("<|im_start|>"), 151644);
  EXPECT_EQ(t.getToken(151644), "<|im_start|>");
  EXPECT_EQ(t.getTokenId("<plus>"), 12);
  EXPECT_EQ(t.getTokenId("<minus>"), -3);
  EXPECT_EQ(t.getToken(5), "<five>");  // replaces the vocabulary's entry
  EXPECT_FALSE(t.getTokenId("<skipped>").has_value());
  EXPECT_FALSE(t.getTokenId("<skipped2>").has_value());
  EXPECT_FALSE(t.getToken(13).has_value());
}

TEST_F(TokenizerFilesTest, AddedTokensOfOtherShapesAreIgnoredQuietly) {
  const std::vector<std::string> configs = {
      R"({"eos_token": "<|im_end|>"})",
      R"([1, 2])",
      R"({"added_tokens_decoder": [1]})",
      R"({"added_tokens_decoder": {"1": {"content": "a"}, "2": "b"}})",
  };
  // In the last config one member is not an object, which rules out the whole section: id 1 keeps
  // "x" although its own entry is well formed. A missing content field, by contrast, costs just
  // that one entry.
  for (const auto& config : configs) {
    writeVocab({{"x", 1}});
    writeFile(dir_.path() / "tokenizer_config.json", config);
    Qwen3Tokenizer t;
    EXPECT_EQ(loadCapturing(t), "Loaded tokenizer with 1 tokens, 0 merges\n") << config;
    EXPECT_EQ(t.getToken(1), "x") << config;
  }
}

TEST_F(TokenizerFilesTest, VocabularyErrors) {
  struct Case {
    std::string content;
    std::string expected;  // substring of what()
  };
  // The range cases lie just outside 32 bits, except the last, the largest unsigned 64-bit value:
  // converted to a signed 64-bit number it would become -1 and pass a range check.
  const std::vector<Case> cases = {
      {R"(["a", 1])", "Invalid tokenizer format: Expected {token: id} dictionary"},
      {R"({"a": 1, "b": "2"})", "Invalid tokenizer format: Expected {token: id} dictionary"},
      {R"({"a": 1.5})", "Invalid tokenizer format: Expected {token: id} dictionary"},
      {R"({"a": true})", "Invalid tokenizer format: Expected {token: id} dictionary"},
      {R"(42)", "Invalid tokenizer format: Expected {token: id} dictionary"},
      {R"({"a": 4294967296})", "does not fit in 32 bits"},
      {R"({"a": -2147483649})", "does not fit in 32 bits"},
      {R"({"a": 18446744073709551615})", "does not fit in 32 bits"},
  };
  for (const auto& c : cases) {
    writeFile(vocab(), c.content);
    Qwen3Tokenizer t;
    try {
      loadCapturing(t);
      ADD_FAILURE() << "no error for " << c.content;
    } catch (const TokenizerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_EQ(e.description(), e.what());
    }
  }
  // Largest 32-bit id is fine.
  writeFile(vocab(), R"({"a": 2147483647, "b": -2147483648})");
  Qwen3Tokenizer ok;
  loadCapturing(ok);
  EXPECT_EQ(ok.getTokenId("a"), 2147483647);
}

TEST_F(TokenizerFilesTest, AddedTokenIdOutside32BitsFailsLoad) {
  writeVocab({{"x", 1}});
  writeFile(dir_.path() / "tokenizer_config.json",
            R"({"added_tokens_decoder": {"99999999999999999999999": {"content": "<big>"}}})");
  Qwen3Tokenizer t;
  // A key that is a number but too big fails the load, unlike a key without a number, which is
  // skipped.
  EXPECT_THROW(loadCapturing(t), TokenizerError);
}

TEST_F(TokenizerFilesTest, ReadAndParseErrorsPassThrough) {
  {
    Qwen3Tokenizer t;
    EXPECT_THROW(loadCapturing(t), std::filesystem::filesystem_error);  // missing
  }
  {
    fs::create_directory(vocab());
    Qwen3Tokenizer t;
    EXPECT_THROW(loadCapturing(t), std::filesystem::filesystem_error);  // a directory
    // The directory has to go before vocab.json can be written as a file.
    fs::remove(vocab());
  }
  for (const std::string bad : {"", "{", "{\"a\": 1,}", "\xFF\xFE"}) {
    writeFile(vocab(), bad);
    Qwen3Tokenizer t;
    EXPECT_THROW(loadCapturing(t), nlohmann::json::exception) << bad;
  }
  // From here on the vocabulary is valid, so an error has to stem from the file written beside it.
  writeVocab({{"x", 1}});
  writeFile(dir_.path() / "tokenizer_config.json", "{not json");
  {
    Qwen3Tokenizer t;
    EXPECT_THROW(loadCapturing(t), nlohmann::json::exception);
  }
  // Removed so that its parse error does not hide the one expected from merges.txt.
  fs::remove(dir_.path() / "tokenizer_config.json");
  writeFile(dir_.path() / "merges.txt", "a b\n\xC3\n");
  {
    Qwen3Tokenizer t;
    try {
      loadCapturing(t);
      ADD_FAILURE() << "invalid UTF-8 merges accepted";
    } catch (const std::filesystem::filesystem_error& e) {
      EXPECT_NE(std::string(e.what()).find("merges.txt"), std::string::npos) << e.what();
    }
  }
}

TEST(Utf8Text, RepairReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string R = kReplacement;
  // A maximal subpart is the longest start of a valid sequence. E2 82 is one and gives a single
  // replacement; ED may not be followed by A0, so each of the surrogate's three bytes is replaced
  // separately.
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"\xC3", R},                     // incomplete two-byte
      {"\xE2\x82", R},                 // incomplete three-byte: one replacement
      {"a\xE2\x82" "b", "a" + R + "b"},
      {"\xC0\x80", R + R},             // overlong lead is never valid
      {"\xED\xA0\x80", R + R + R},     // surrogate
      {"\xF0\x9F\x91", R},             // incomplete four-byte
      {"\xF0\x9F\x91\x8D", "\xF0\x9F\x91\x8D"},
      {"\xFF" "a", R + "a"},
      {"\x80\x80", R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::repairUtf8(c.in), c.out);
}

TEST(Utf8Text, TrimSets) {
  // U+00A0 and U+3000 count as horizontal whitespace; the space between a and b is not at an end
  // and stays.
  EXPECT_EQ(runtime::trimIf(" \t\xC2\xA0" "a b\xE3\x80\x80 ", runtime::isHorizontalWhitespace), "a b");
  // A newline is outside this set and stops the trimming at both ends, so the spaces behind it
  // stay.
  EXPECT_EQ(runtime::trimIf("\n a \n", runtime::isHorizontalWhitespace), "\n a \n");
  EXPECT_EQ(runtime::trimIf("\n a \r\n\xE2\x80\xA8", runtime::isWhitespaceOrNewline), "a");
  EXPECT_EQ(runtime::trimIf("   ", runtime::isWhitespaceOrNewline), "");
}

TEST(Utf8Text, GraphemeClusters) {
  auto c = runtime::graphemeClusterViews("a\r\nb e\xCC\x81\xFF");
  // The clusters are a, CR LF, b, a space, e with its combining accent, and the stray byte. The
  // size is asserted first because the checks below index up to 5.
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[1], "\r\n");
  EXPECT_EQ(c[4], "e\xCC\x81");
  EXPECT_EQ(c[5], "\xFF");
}

}  // namespace
}  // namespace brintle::asr
