/*
 * Checks how the ids around the audio are assembled, how generated ids become text, and how a
 * token list is cut back for reuse as rollback tokens. Prompt building yields a prefix and a
 * suffix, and the asr_text marker (151704) separates the language header from the spoken text in
 * the decoding and rollback tests. Cases that need no vocabulary pass a null tokenizer and run
 * everywhere. The others share one tokenizer, loaded on first use, and are skipped when the
 * environment does not supply it.
 */
#include "asr/prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "asr/language.h"
#include "asr/tokenizer.h"

namespace brintle::asr {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<int32_t>;

// The lambda runs once per process, so its outcome, a null result included, is kept for every
// later caller. The tokenizer is not deleted, and callers get a borrowed pointer.
const Qwen3Tokenizer* realTokenizer() {
  static const Qwen3Tokenizer* tokenizer = []() -> const Qwen3Tokenizer* {
    fs::path dir;
    if (const char* d = std::getenv("BRINTLE_TOKENIZER_DIR")) dir = d;
    if (dir.empty() || !fs::exists(dir / "vocab.json")) return nullptr;
    auto* t = new Qwen3Tokenizer();
    ::testing::internal::CaptureStderr();
    t->load(dir / "vocab.json");
    ::testing::internal::GetCapturedStderr();
    return t;
  }();
  return tokenizer;
}

// Must stand directly in a test body: it declares tok there, and GTEST_SKIP returns from the
// function that contains it.
#define REQUIRE_TOKENIZER()                                                   \
  const Qwen3Tokenizer* tok = realTokenizer();                                \
  if (tok == nullptr) GTEST_SKIP() << "BRINTLE_TOKENIZER_DIR not available"

// ASSERT_TRUE needs a void function, so an unknown token is reported without stopping the test and
// yields -1.
int32_t idOf(const Qwen3Tokenizer* tok, const std::string& token) {
  auto id = tok->getTokenId(token);
  EXPECT_TRUE(id.has_value()) << token;
  return static_cast<int32_t>(id.value_or(-1));
}

TEST(Prompt, PlainPromptWithoutLanguageOrContext) {
  auto p = buildPromptTokenIds(std::nullopt, std::nullopt, nullptr, {});
  EXPECT_EQ(p.prefix, (Ids{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669}));
  EXPECT_EQ(p.suffix, (Ids{151670, 151645, 198, 151644, 77091, 198}));
  // An empty context adds nothing, with or without a tokenizer.
  EXPECT_EQ(buildPromptTokenIds(std::nullopt, std::string(), nullptr, {}).prefix, p.prefix);
  if (const Qwen3Tokenizer* tok = realTokenizer()) {
    EXPECT_EQ(buildPromptTokenIds(std::nullopt, std::string(), tok, {}).prefix, p.prefix);
    // An unresolvable language leaves the assistant turn open.
    EXPECT_EQ(buildPromptTokenIds(std::string("auto"), std::nullopt, tok, {}).suffix, p.suffix);
  }
}

// Neither "hotwords" nor the language name can be encoded without a tokenizer, so the prefix
// equals the plain one. The marker has a fixed id and is still added, followed by the rollback
// tokens 7 and 8.
TEST(Prompt, LanguageWithoutTokenizerKeepsOnlyTheMarker) {
  auto p = buildPromptTokenIds(std::string("en"), std::string("hotwords"), nullptr, {7, 8});
  EXPECT_EQ(p.prefix, (Ids{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669}));
  EXPECT_EQ(p.suffix, (Ids{151670, 151645, 198, 151644, 77091, 198, 151704, 7, 8}));
}

TEST(Prompt, ForcedLanguageContextAndPrefixTokens) {
  REQUIRE_TOKENIZER();
  auto contextIds = tok->encode("Brintle, Qwen");
  ASSERT_FALSE(contextIds.empty());
  auto p = buildPromptTokenIds(std::string("en_US"), std::string("Brintle, Qwen"), tok, {100, 200});
  Ids expectedPrefix = {151644, 8948, 198};
  for (auto id : contextIds) expectedPrefix.push_back(static_cast<int32_t>(id));
  expectedPrefix.insert(expectedPrefix.end(), {151645, 198, 151644, 872, 198, 151669});
  EXPECT_EQ(p.prefix, expectedPrefix);
  // 11528 and 6364 encode "language English", the name that "en_US" resolves to.
  EXPECT_EQ(p.suffix, (Ids{151670, 151645, 198, 151644, 77091, 198, 11528, 6364, 151704, 100, 200}));
  // Language and rollback tokens change only the suffix.
  auto q = buildPromptTokenIds(std::string("de"), std::string("Brintle, Qwen"), tok, {});
  EXPECT_EQ(q.prefix, p.prefix);
  EXPECT_NE(q.suffix, p.suffix);
}

TEST(DecodeTokenBatch, TextAfterTheLastMarker) {
  REQUIRE_TOKENIZER();
  // \xC4\xA0 is U+0120, the vocabulary's spelling of a leading space. The literal is split because
  // E is a hex digit and would be read as part of the escape.
  Ids header = {idOf(tok, "language"), idOf(tok, "\xC4\xA0" "English"), 151704};
  Ids withText = header;
  for (auto id : tok->encode(" Hello world")) withText.push_back(static_cast<int32_t>(id));
  withText.push_back(151645);
  Ids noMarker;
  for (auto id : tok->encode("Hello there")) noMarker.push_back(static_cast<int32_t>(id));
  Ids twoMarkers = withText;
  twoMarkers.insert(twoMarkers.end() - 1, {151704, idOf(tok, "\xC4\xA0" "again")});

  // The last argument says whether a header is expected. If so, noMarker gives an empty string; in
  // the second call, without that expectation, its whole text is returned.
  auto expected = decodeTokenBatch({withText, noMarker, twoMarkers}, tok, true);
  EXPECT_EQ(expected, (std::vector<std::string>{"Hello world", "", "again"}));
  auto notExpected = decodeTokenBatch({withText, noMarker, {}}, tok, false);
  EXPECT_EQ(notExpected, (std::vector<std::string>{"Hello world", "Hello there", ""}));
}

TEST(DecodeTokenBatch, WithoutTokenizerListsIds) {
  EXPECT_EQ(decodeTokenBatch({{1, 22, -3}, {}}, nullptr, true), (std::vector<std::string>{"1 22 -3", ""}));
}

// Trailing end ids are removed before r is applied. tokens then has 10 ids, so r = 5 keeps 5:
// three header ids plus 21 and 22. With r = 7 just the header would remain, which counts as
// nothing to reuse, so the result is empty. A negative r acts like 0.
TEST(Rollback, StructuralCases) {
  // h1 h2 <asr_text> t1..t7 <|im_end|>
  const Ids tokens = {11, 12, 151704, 21, 22, 23, 24, 25, 26, 27, 151645};
  struct Case {
    Ids tokens;
    int64_t r;
    bool expectHeader;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {tokens, 5, true, {11, 12, 151704, 21, 22}},
      {tokens, 6, true, {11, 12, 151704, 21}},
      {tokens, 7, true, {}},
      {tokens, 100, false, {}},
      {tokens, 0, true, {11, 12, 151704, 21, 22, 23, 24, 25, 26, 27}},
      {tokens, -4, true, {11, 12, 151704, 21, 22, 23, 24, 25, 26, 27}},
      // Nothing dropped and r = 0: the list as given.
      {{11, 151704, 21, 22}, 0, true, {11, 151704, 21, 22}},
      // Trailing end-of-turn and padding ids, any mix.
      {{11, 151704, 21, 22, 23, 151643, 151645, 151643}, 1, true, {11, 151704, 21, 22}},
      // No header: empty when one is expected, otherwise cut at n - R.
      {{21, 22, 23, 24, 25, 26}, 2, true, {}},
      {{21, 22, 23, 24, 25, 26}, 2, false, {21, 22, 23, 24}},
      {{21, 22, 151645}, 2, false, {}},
      // The last marker counts.
      {{151704, 21, 151704, 22, 23}, 1, true, {151704, 21, 151704, 22}},
      {{151704, 21, 151704, 22, 23}, 2, true, {}},
      {{}, 0, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safePrefixTokensForRollback(c.tokens, c.r, nullptr, c.expectHeader), c.expected)
        << "r=" << c.r << " header=" << c.expectHeader << " size=" << c.tokens.size();
  }
}

TEST(Rollback, BacksOffOutOfMultiByteCharacters) {
  REQUIRE_TOKENIZER();
  // Each byte of "ü" (0xC3 0xBC) is a token of its own here, so a cut by token count can fall
  // inside the character.
  const int32_t c3 = idOf(tok, byteToUnicode(0xC3));
  const int32_t bc = idOf(tok, byteToUnicode(0xBC));
  const int32_t hello = idOf(tok, "\xC4\xA0hello");
  const int32_t world = idOf(tok, "\xC4\xA0world");
  const Ids header = {idOf(tok, "language"), idOf(tok, "\xC4\xA0" "German"), 151704};
  Ids tokens = header;
  // Without the closing 151645 there are 8 ids. R = 3 keeps 5, ending in c3; R = 2 keeps 6, ending
  // in bc.
  tokens.insert(tokens.end(), {hello, c3, bc, world, world, 151645});
  // R = 3 cuts between the two bytes of "ü": back off to "hello".
  Ids expected = header;
  expected.push_back(hello);
  EXPECT_EQ(safePrefixTokensForRollback(tokens, 3, tok, true), expected);
  // R = 2 keeps the whole character.
  expected.insert(expected.end(), {c3, bc});
  EXPECT_EQ(safePrefixTokensForRollback(tokens, 2, tok, true), expected);
  // Only a broken character left: nothing usable.
  Ids broken = header;
  // Four ids remain after R = 1. Dropping the half character leaves the bare header, hence the
  // empty result.
  broken.insert(broken.end(), {c3, world});
  EXPECT_TRUE(safePrefixTokensForRollback(broken, 1, tok, true).empty());
  // Without a tokenizer there is no back-off.
  Ids cut = header;
  cut.insert(cut.end(), {hello, c3});
  EXPECT_EQ(safePrefixTokensForRollback(tokens, 3, nullptr, true), cut);
}

// Resolving must be idempotent: a name that was resolved once and is passed in again has to come
// back unchanged.
TEST(Language, ResolvedNamesResolveToThemselves) {
  for (const char* input : {"en-US", "zh-Hant-TW", "pt_BR", "fil", "jp", "mk", "yue"}) {
    auto name = resolveLanguage(std::string(input));
    ASSERT_TRUE(name.has_value()) << input;
    EXPECT_EQ(resolveLanguage(*name), name);
  }
}

}  // namespace
}  // namespace brintle::asr
