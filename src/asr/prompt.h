// The chat-style prompt around the audio, the special token ids, the
// transcript text of generated ids, and the rollback prefix that a streaming
// caller feeds back into the next decode of the same segment.
//
// Token ids in prompts, generated sequences and rollback prefixes are 32-bit.
// The tokenizer's ids are 64-bit; its loader guarantees that every id fits in
// 32 bits, so the conversion here is exact. All functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brintle::asr {

class Qwen3Tokenizer;

struct Qwen3ASRTokens {
  static constexpr int64_t audioTokenId = 151676;       // "<|audio_pad|>" (not used by the prompt)
  static constexpr int64_t audioStartTokenId = 151669;  // "<|audio_start|>"
  static constexpr int64_t audioEndTokenId = 151670;    // "<|audio_end|>"
  static constexpr int64_t eosTokenId = 151645;         // end of turn
  static constexpr int64_t padTokenId = 151643;         // "<|endoftext|>"
  static constexpr int64_t imStartTokenId = 151644;     // "<|im_start|>"
  static constexpr int64_t imEndTokenId = 151645;       // "<|im_end|>"
  static constexpr int64_t timestampTokenId = 151705;   // not used by recognition
  static constexpr int64_t asrTextTokenId = 151704;     // "<asr_text>"
  static constexpr int64_t newlineTokenId = 198;
  static constexpr int64_t systemTokenId = 8948;
  static constexpr int64_t userTokenId = 872;
  static constexpr int64_t assistantTokenId = 77091;
};

struct PromptTokenIds {
  std::vector<int32_t> prefix;  // before the audio embeddings
  std::vector<int32_t> suffix;  // after them
};

// Prefix: system turn (with the tokenized context when present, non-empty and
// a tokenizer is given), user-turn opening, audio start. Suffix: audio end,
// end of user turn, assistant-turn opening, then for a resolvable language the
// header "language <Name>" (only with a tokenizer) and "<asr_text>", then the
// prefix tokens.
PromptTokenIds buildPromptTokenIds(const std::optional<std::string>& language,
                                   const std::optional<std::string>& context,
                                   const Qwen3Tokenizer* tokenizer,
                                   const std::vector<int32_t>& prefixTokens);

// One transcript text per token list. Without a tokenizer: the ids in decimal
// joined with spaces. With one: the text after the last "<asr_text>", trimmed;
// without that marker the empty text when a header is expected, otherwise the
// whole decoded text.
std::vector<std::string> decodeTokenBatch(const std::vector<std::vector<int32_t>>& allTokens,
                                          const Qwen3Tokenizer* tokenizer, bool expectLanguageHeader);

// The tokens of a decode minus the last `rollbackCount` transcript tokens
// (after dropping trailing end-of-turn/padding ids), backed off further while
// the kept transcript would end inside a multi-byte character. Empty when no
// header has been produced although one is expected, or when nothing of the
// transcript would remain.
std::vector<int32_t> safePrefixTokensForRollback(const std::vector<int32_t>& tokens, int64_t rollbackCount,
                                                 const Qwen3Tokenizer* tokenizer, bool expectLanguageHeader);

// Exact conversion of a tokenizer id to a prompt id; stops the program when
// the id does not fit (the tokenizer loader rejects such vocabularies).
int32_t toPromptTokenId(int64_t id);

}  // namespace brintle::asr
