// Qwen3Tokenizer: the byte-level byte-pair-encoding tokenizer of the Qwen3
// text vocabulary, loaded from a model directory's "vocab.json",
// "tokenizer_config.json" and "merges.txt".
//
// It encodes short prompt texts (context, language header) and decodes
// generated ids back into text. Special markers are never produced by
// encoding; the prompt builder inserts their ids itself.
//
// Thread-safety: load() once, then the tokenizer is only read and any thread
// may call encode()/decode(). The byte tables are process-wide, built once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brintle::asr {

// Errors of the tokenizer files' shape. Read errors (std::system_error /
// std::filesystem::filesystem_error) and JSON parse errors
// (nlohmann::json::exception) pass through load() unchanged.
class TokenizerError : public std::runtime_error {
 public:
  enum class Kind { invalidFormat };

  static TokenizerError invalidFormat(const std::string& message) {
    return TokenizerError(Kind::invalidFormat, message);
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "Invalid tokenizer format: " + message; also what().
  std::string description() const { return what(); }

 private:
  TokenizerError(Kind kind, const std::string& message)
      : std::runtime_error("Invalid tokenizer format: " + message), kind_(kind), message_(message) {}
  Kind kind_;
  std::string message_;
};

// Text to ids and back.
class TokenizerProtocol {
 public:
  virtual ~TokenizerProtocol() = default;
  virtual std::vector<int64_t> encode(std::string_view text) const = 0;
  virtual std::string decode(const std::vector<int64_t>& tokens) const = 0;
};

// GPT-2 byte-level tables: byte -> one character (UTF-8), and back.
const std::string& byteToUnicode(uint8_t byte);
// The byte of a character of the table, or no value (character given as a code point).
std::optional<uint8_t> unicodeToByte(char32_t codePoint);

class Qwen3Tokenizer : public TokenizerProtocol {
 public:
  Qwen3Tokenizer() = default;
  Qwen3Tokenizer(const Qwen3Tokenizer&) = delete;
  Qwen3Tokenizer& operator=(const Qwen3Tokenizer&) = delete;

  // Loads the vocabulary file and, from the same directory, the added tokens
  // of "tokenizer_config.json" and the merges of "merges.txt" (each only when
  // present). Writes the load summary lines to standard error.
  //
  // Every id must fit in a signed 32-bit integer (prompt and generated ids are
  // 32-bit); an id that does not is a TokenizerError naming the token, rather
  // than being changed silently on conversion.
  void load(const std::filesystem::path& vocabFile);

  std::vector<int64_t> encode(std::string_view text) const override;
  std::string decode(const std::vector<int64_t>& tokens) const override;

  std::optional<int64_t> getTokenId(std::string_view token) const;
  std::optional<std::string> getToken(int64_t id) const;

  size_t vocabularySize() const { return idCount_; }
  size_t mergeCount() const { return mergeEntries_.size(); }
  // Merge i (0-based, in file order, duplicates included): (left, right).
  std::pair<std::string_view, std::string_view> merge(size_t i) const;
  // Rank of the merge (left, right), or no value.
  std::optional<int64_t> mergeRank(std::string_view left, std::string_view right) const;

  int64_t eosTokenId = 151643;
  int64_t padTokenId = 151643;
  int64_t bosTokenId = 151644;

 private:
  // Strings kept in one arena with an open-addressing index (string -> value).
  // About 150 000 tokens and as many merges go in with one slot miss each,
  // overlapped by prefetching; node-based maps spent most of the load
  // allocating and missing cache.
  class StringTable {
   public:
    void reserve(size_t entries, size_t bytes);
    // Sets the value of s, replacing an earlier one; returns s's entry index.
    uint32_t assign(std::string_view s, int64_t value) { return assign(s, hashOf(s), value); }
    // The same with s's hash already known (hashOf): bulk loads hash the keys
    // ahead and prefetch their slots, so the slots' cache misses overlap.
    uint32_t assign(std::string_view s, uint32_t hash, int64_t value);
    void prefetchSlot(uint32_t hash) const {
      if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)], 1);
    }
    static uint32_t hashOf(std::string_view s) {
      const uint64_t h = std::hash<std::string_view>{}(s);
      return static_cast<uint32_t>(h ^ (h >> 32));
    }
    const int64_t* find(std::string_view s) const;
    std::string_view key(uint32_t entry) const {
      return std::string_view(arena_).substr(offsets_[entry], offsets_[entry + 1] - offsets_[entry]);
    }
    size_t size() const { return values_.size(); }

   private:
    void grow();
    std::string arena_;
    std::vector<uint32_t> offsets_{0};
    std::vector<int64_t> values_;
    std::vector<uint64_t> slots_;  // hash << 32 | (entry + 1); 0 is empty
  };

  // Calls insert(i, hash of keyAt(i)) for i < n in order, with the slot of a
  // key some places ahead prefetched; every key is hashed once.
  template <class KeyAt, class Insert>
  static void insertAll(const StringTable& table, size_t n, KeyAt&& keyAt, Insert&& insert);
  void setToken(int64_t id, std::string_view token) { setToken(id, token, StringTable::hashOf(token)); }
  void setToken(int64_t id, std::string_view token, uint32_t hash);
  // Entry of the token table holding id's token, or no value.
  std::optional<uint32_t> tokenEntry(int64_t id) const;
  void loadAddedTokens(const std::filesystem::path& file);
  void loadMerges(const std::filesystem::path& file);
  std::vector<std::string> preTokenize(std::string_view text) const;
  std::vector<std::string> bpe(const std::string& piece) const;

  StringTable tokens_;                             // token -> id
  std::vector<uint32_t> denseIds_;                 // id -> token entry + 1 for 0 <= id < kDenseIds
  std::unordered_map<int64_t, uint32_t> sparseIds_;  // other ids -> token entry
  size_t idCount_ = 0;
  StringTable mergeRanks_;                         // "left right" -> rank
  std::vector<uint32_t> mergeEntries_;             // entry of each merge line, file order
};

}  // namespace brintle::asr
