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

  size_t vocabularySize() const { return idToToken_.size(); }
  size_t mergeCount() const { return bpeMerges_.size(); }
  const std::vector<std::pair<std::string, std::string>>& merges() const { return bpeMerges_; }
  // Rank of the merge (left, right), or no value.
  std::optional<int64_t> mergeRank(std::string_view left, std::string_view right) const;

  int64_t eosTokenId = 151643;
  int64_t padTokenId = 151643;
  int64_t bosTokenId = 151644;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using StringMap = std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>>;

  void loadAddedTokens(const std::filesystem::path& file);
  void loadMerges(const std::filesystem::path& file);
  std::vector<std::string> preTokenize(std::string_view text) const;
  std::vector<std::string> bpe(const std::string& piece) const;

  std::unordered_map<int64_t, std::string> idToToken_;
  StringMap tokenToId_;
  std::vector<std::pair<std::string, std::string>> bpeMerges_;
  StringMap bpeMergeRanks_;  // key: left + " " + right
};

}  // namespace brintle::asr
