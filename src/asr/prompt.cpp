/*
 * Builds the token sequences placed before and after the audio embeddings, turns generated ids
 * back into text, and cuts a finished decode down to a prefix that can be fed into the next one.
 * That prefix returns through buildPromptTokenIds, which appends it to the suffix so generation
 * continues from it. The "<asr_text>" marker links the steps: it separates the language header
 * from the transcript in prompts, decoding and rollback alike.
 */
#include "asr/prompt.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "asr/language.h"
#include "asr/tokenizer.h"
#include "runtime/unicode.h"

namespace brintle::asr {

int32_t toPromptTokenId(int64_t id) {
  if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
    std::fprintf(stderr, "Fatal error: token id %lld does not fit in 32 bits\n", static_cast<long long>(id));
    std::abort();
  }
  return static_cast<int32_t>(id);
}

namespace {

void appendEncoded(std::vector<int32_t>& out, const Qwen3Tokenizer& tokenizer, const std::string& text) {
  for (int64_t id : tokenizer.encode(text)) out.push_back(toPromptTokenId(id));
}

// Copies the half-open range [begin, end) for the tokenizer's 64-bit interface; callers must keep
// begin <= end <= ids.size().
std::vector<int64_t> widen(const std::vector<int32_t>& ids, size_t begin, size_t end) {
  return std::vector<int64_t>(ids.begin() + static_cast<ptrdiff_t>(begin), ids.begin() + static_cast<ptrdiff_t>(end));
}

}  // namespace

PromptTokenIds buildPromptTokenIds(const std::optional<std::string>& language,
                                   const std::optional<std::string>& context, const Qwen3Tokenizer* tokenizer,
                                   const std::vector<int32_t>& prefixTokens) {
  using T = Qwen3ASRTokens;
  PromptTokenIds prompt;
  auto& p = prompt.prefix;
  p = {T::imStartTokenId, T::systemTokenId, T::newlineTokenId};
  if (context && !context->empty() && tokenizer != nullptr) appendEncoded(p, *tokenizer, *context);
  p.insert(p.end(), {T::imEndTokenId, T::newlineTokenId, T::imStartTokenId, T::userTokenId, T::newlineTokenId,
                     T::audioStartTokenId});

  auto& s = prompt.suffix;
  s = {T::audioEndTokenId, T::imEndTokenId, T::newlineTokenId, T::imStartTokenId, T::assistantTokenId,
       T::newlineTokenId};
  if (auto name = resolveLanguage(language)) {
    if (tokenizer != nullptr) appendEncoded(s, *tokenizer, "language " + *name);
    // Added even without a tokenizer, when the header words before it are left out.
    s.push_back(T::asrTextTokenId);
  }
  s.insert(s.end(), prefixTokens.begin(), prefixTokens.end());
  return prompt;
}

std::vector<std::string> decodeTokenBatch(const std::vector<std::vector<int32_t>>& allTokens,
                                          const Qwen3Tokenizer* tokenizer, bool expectLanguageHeader) {
  static const std::string kMarker = "<asr_text>";
  std::vector<std::string> texts;
  texts.reserve(allTokens.size());
  for (const auto& tokens : allTokens) {
    if (tokenizer == nullptr) {
      std::string joined;
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += std::to_string(tokens[i]);
      }
      texts.push_back(std::move(joined));
      continue;
    }
    std::string decoded = tokenizer->decode(widen(tokens, 0, tokens.size()));
    size_t at = decoded.rfind(kMarker);
    if (at != std::string::npos) {
      texts.push_back(runtime::trimIf(std::string_view(decoded).substr(at + kMarker.size()), runtime::isWhitespaceOrNewline));
    } else if (expectLanguageHeader) {
      // An empty entry keeps results aligned with the inputs, one text per token list.
      texts.emplace_back();
    } else {
      texts.push_back(std::move(decoded));
    }
  }
  return texts;
}

std::vector<int32_t> safePrefixTokensForRollback(const std::vector<int32_t>& tokens, int64_t rollbackCount,
                                                 const Qwen3Tokenizer* tokenizer, bool expectLanguageHeader) {
  using T = Qwen3ASRTokens;
  size_t n = tokens.size();
  while (n > 0 && (tokens[n - 1] == T::imEndTokenId || tokens[n - 1] == T::padTokenId)) --n;
  const uint64_t r = rollbackCount < 0 ? 0 : static_cast<uint64_t>(rollbackCount);

  // Index just past the last marker, so 0 can only mean that no marker was found; a marker at
  // index 0 gives 1.
  size_t j = 0;
  for (size_t i = n; i > 0; --i) {
    if (tokens[i - 1] == T::asrTextTokenId) {
      j = i;
      break;
    }
  }
  if (j == 0 && expectLanguageHeader) return {};
  // Also covers an empty list, and ensures that e below starts above j. With n = 6, j = 3 and r =
  // 1, e is 5: the header and two transcript tokens stay.
  if (r >= n - j) return {};
  size_t e = n - static_cast<size_t>(r);

  if (tokenizer != nullptr) {
    while (e > j) {
      // Decodes from j so that header text cannot hide an incomplete character. One character may
      // span several tokens, so the shortened range is decoded again after each step back.
      std::string text = runtime::trimIf(tokenizer->decode(widen(tokens, j, e)), runtime::isWhitespaceOrNewline);
      if (!runtime::endsWithReplacementCharacter(text)) break;
      --e;
    }
  }
  // Reached only when backing off used up the whole transcript.
  if (e <= j) return {};
  if (e == tokens.size()) return tokens;
  return std::vector<int32_t>(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(e));
}

}  // namespace brintle::asr
