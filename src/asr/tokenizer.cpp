// Qwen3Tokenizer: vocabulary loading, byte-level pre-tokenization, BPE merges
// and decoding.
#include "asr/tokenizer.h"

#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "runtime/unicode.h"
#include "runtime/diagnostics.h"
#include "runtime/regular_file.h"

namespace brintle::asr {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct ByteTables {
  std::array<std::string, 256> toChar;
  std::array<int16_t, 0x144> fromCodePoint;  // code points 0 .. 0x143 -> byte or -1
};

const ByteTables& byteTables() {
  static const ByteTables tables = [] {
    ByteTables t;
    t.fromCodePoint.fill(-1);
    int next = 0x100;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(next++);
      t.toChar[b] = runtime::encodeUtf8(cp);
      t.fromCodePoint[cp] = static_cast<int16_t>(b);
    }
    return t;
  }();
  return tables;
}

// Whole file as bytes (regular files only); failures are filesystem errors
// naming the file.
std::string readWholeFile(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::is_a_directory));
  }
  return runtime::readRegularFile(path);
}

std::string describeId(const std::string& token) {
  std::string shown = token.size() > 64 ? token.substr(0, 64) + "..." : token;
  return "'" + shown + "'";
}

int64_t checkedTokenId(const json& value, const std::string& token) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      throw TokenizerError::invalidFormat("token id " + std::to_string(u) + " of " + describeId(token) +
                                          " does not fit in 32 bits");
    }
    return static_cast<int64_t>(u);
  }
  int64_t v = value.get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw TokenizerError::invalidFormat("token id " + std::to_string(v) + " of " + describeId(token) +
                                        " does not fit in 32 bits");
  }
  return v;
}

// Key of "added_tokens_decoder": optional sign and at least one decimal digit.
// Returns false for keys that are not integers (they are skipped); an integer
// outside the 32-bit range is a load error.
bool parseAddedTokenKey(const std::string& key, int64_t& id) {
  size_t i = 0;
  bool negative = false;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) {
    negative = key[i] == '-';
    ++i;
  }
  if (i == key.size()) return false;
  for (size_t k = i; k < key.size(); ++k) {
    if (key[k] < '0' || key[k] > '9') return false;
  }
  // Too many digits for any 32-bit value (leading zeros aside) is caught by the range check.
  uint64_t magnitude = 0;
  bool overflow = false;
  for (size_t k = i; k < key.size(); ++k) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(key[k] - '0');
    if (magnitude > (1ull << 32)) {
      overflow = true;
      break;
    }
  }
  int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (overflow || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw TokenizerError::invalidFormat("added token id " + describeId(key) + " does not fit in 32 bits");
  }
  id = value;
  return true;
}

// SAX reader of "vocab.json": collects the members of a top-level object
// whose values are integers; anything else makes the shape invalid (parsing
// continues so that syntax errors still surface).
class VocabularyReader {
 public:
  explicit VocabularyReader(std::vector<std::pair<std::string, json>>& out) : out_(out) {}
  bool shapeOk() const { return sawTopObject_ && shapeOk_; }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t v) { return integer(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return integer(json(v)); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      sawTopObject_ = true;
    } else if (depth_ == 1) {
      shapeOk_ = false;
    }
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ <= 1) shapeOk_ = false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  bool scalar() {
    if (depth_ <= 1) shapeOk_ = false;
    return true;
  }
  bool integer(json value) {
    if (depth_ == 0) {
      shapeOk_ = false;
    } else if (depth_ == 1 && shapeOk_) {
      out_.emplace_back(std::move(key_), std::move(value));
    }
    return true;
  }

  std::vector<std::pair<std::string, json>>& out_;
  std::string key_;
  int depth_ = 0;
  bool sawTopObject_ = false;
  bool shapeOk_ = true;
};

}  // namespace

const std::string& byteToUnicode(uint8_t byte) { return byteTables().toChar[byte]; }

std::optional<uint8_t> unicodeToByte(char32_t codePoint) {
  if (codePoint >= 0x144) return std::nullopt;
  int16_t b = byteTables().fromCodePoint[codePoint];
  if (b < 0) return std::nullopt;
  return static_cast<uint8_t>(b);
}

void Qwen3Tokenizer::load(const fs::path& vocabFile) {
  // One streaming pass over the vocabulary: a syntax error anywhere is
  // reported as such; the shape is judged only for a well-formed document.
  std::vector<std::pair<std::string, json>> entries;
  bool shapeOk = true;
  {
    std::string text = readWholeFile(vocabFile);
    VocabularyReader reader(entries);
    json::sax_parse(text, &reader);
    shapeOk = reader.shapeOk();
  }
  if (!shapeOk) throw TokenizerError::invalidFormat("Expected {token: id} dictionary");
  idToToken_.reserve(idToToken_.size() + entries.size());
  tokenToId_.reserve(tokenToId_.size() + entries.size());
  for (auto& [token, value] : entries) {
    int64_t id = checkedTokenId(value, token);
    idToToken_[id] = token;
    tokenToId_[std::move(token)] = id;
  }
  entries = {};

  fs::path dir = vocabFile.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::path config = dir / "tokenizer_config.json";
  if (fs::exists(config, ec)) loadAddedTokens(config);
  fs::path merges = dir / "merges.txt";
  if (fs::exists(merges, ec)) loadMerges(merges);

  runtime::writeStderrLine("", "Loaded tokenizer with " + std::to_string(idToToken_.size()) + " tokens, " +
                  std::to_string(bpeMerges_.size()) + " merges");
}

void Qwen3Tokenizer::loadAddedTokens(const fs::path& file) {
  json config = json::parse(readWholeFile(file));
  if (!config.is_object()) return;
  auto it = config.find("added_tokens_decoder");
  if (it == config.end() || !it->is_object()) return;
  for (const auto& [key, entry] : it->items()) {
    if (!entry.is_object()) return;
  }
  int count = 0;
  for (const auto& [key, entry] : it->items()) {
    int64_t id = 0;
    if (!parseAddedTokenKey(key, id)) continue;
    if (entry.empty()) continue;
    auto content = entry.find("content");
    if (content == entry.end() || !content->is_string()) continue;
    const std::string& text = content->get_ref<const std::string&>();
    idToToken_[id] = text;
    tokenToId_[text] = id;
    ++count;
  }
  runtime::writeStderrLine("", "Loaded " + std::to_string(count) + " added tokens from tokenizer_config.json");
}

void Qwen3Tokenizer::loadMerges(const fs::path& file) {
  std::string text = readWholeFile(file);
  if (!runtime::isValidUtf8(text)) {
    throw fs::filesystem_error("file is not valid UTF-8 text", file,
                               std::make_error_code(std::errc::illegal_byte_sequence));
  }
  // Pieces end at every newline character: LF, VT, FF, CR, NEL, LS, PS.
  int64_t lineNumber = 0;
  size_t start = 0;
  std::string key;
  auto handlePiece = [&](std::string_view piece) {
    int64_t rank = lineNumber++;
    if (piece.empty() || piece.front() == '#') return;
    size_t space = piece.find(' ');
    if (space == std::string_view::npos) return;
    if (piece.find(' ', space + 1) != std::string_view::npos) return;
    std::string_view left = piece.substr(0, space);
    std::string_view right = piece.substr(space + 1);
    if (left.empty() || right.empty()) return;
    bpeMerges_.emplace_back(std::string(left), std::string(right));
    key.assign(left);
    key.push_back(' ');
    key.append(right);
    bpeMergeRanks_[key] = rank;
  };
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t sepLen = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      sepLen = 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      sepLen = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      sepLen = 3;
    }
    if (sepLen > 0) {
      handlePiece(std::string_view(text).substr(start, i - start));
      i += sepLen;
      start = i;
    } else {
      ++i;
    }
  }
  handlePiece(std::string_view(text).substr(start));
}

std::vector<std::string> Qwen3Tokenizer::preTokenize(std::string_view text) const {
  std::vector<std::string> pieces;
  std::string current;
  auto close = [&] {
    if (current.empty()) return;
    std::string converted;
    converted.reserve(current.size() * 2);
    for (unsigned char b : current) converted += byteToUnicode(b);
    pieces.push_back(std::move(converted));
    current.clear();
  };
  for (std::string_view cluster : runtime::graphemeClusterViews(text)) {
    if (cluster == " " || cluster == "\n" || cluster == "\t") {
      close();
      current.assign(cluster);
    } else {
      current.append(cluster);
    }
  }
  close();
  return pieces;
}

std::vector<std::string> Qwen3Tokenizer::bpe(const std::string& piece) const {
  std::vector<std::string> symbols;
  for (char32_t cp : runtime::utf8Scalars(piece)) symbols.push_back(runtime::encodeUtf8(cp));
  std::string key;
  while (symbols.size() > 1) {
    int64_t bestRank = std::numeric_limits<int64_t>::max();
    size_t bestIndex = symbols.size();
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      key.assign(symbols[i]);
      key.push_back(' ');
      key.append(symbols[i + 1]);
      auto it = bpeMergeRanks_.find(std::string_view(key));
      if (it != bpeMergeRanks_.end() && (bestIndex == symbols.size() || it->second < bestRank)) {
        bestRank = it->second;
        bestIndex = i;
      }
    }
    if (bestIndex == symbols.size()) break;
    const std::string left = symbols[bestIndex];
    const std::string right = symbols[bestIndex + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    size_t i = 0;
    while (i < symbols.size()) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        i += 2;
      } else {
        merged.push_back(std::move(symbols[i]));
        i += 1;
      }
    }
    symbols = std::move(merged);
  }
  return symbols;
}

std::vector<int64_t> Qwen3Tokenizer::encode(std::string_view text) const {
  std::vector<int64_t> ids;
  if (bpeMerges_.empty()) {
    for (std::string_view cluster : runtime::graphemeClusterViews(text)) {
      auto it = tokenToId_.find(cluster);
      if (it != tokenToId_.end()) ids.push_back(it->second);
    }
    return ids;
  }
  for (const std::string& piece : preTokenize(text)) {
    for (const std::string& symbol : bpe(piece)) {
      auto it = tokenToId_.find(std::string_view(symbol));
      if (it != tokenToId_.end()) ids.push_back(it->second);
    }
  }
  return ids;
}

std::string Qwen3Tokenizer::decode(const std::vector<int64_t>& tokens) const {
  std::string bytes;
  for (int64_t id : tokens) {
    auto it = idToToken_.find(id);
    if (it == idToToken_.end()) continue;
    const std::string& token = it->second;
    std::string_view tv(token);
    if (tv.size() >= 2 && tv.starts_with("<|") && tv.ends_with("|>")) continue;
    if (tv.starts_with("<") && tv.ends_with(">") && tv.find('|') == std::string_view::npos) {
      bytes += token;
      continue;
    }
    for (std::string_view cluster : runtime::graphemeClusterViews(tv)) {
      std::optional<uint8_t> b;
      char32_t cp = 0;
      if (runtime::singleScalar(cluster, cp)) b = unicodeToByte(cp);
      if (b) {
        bytes.push_back(static_cast<char>(*b));
      } else {
        bytes.append(cluster);
      }
    }
  }
  std::string text = runtime::repairUtf8(bytes);
  return runtime::trimIf(text, runtime::isHorizontalWhitespace);
}

std::optional<int64_t> Qwen3Tokenizer::getTokenId(std::string_view token) const {
  auto it = tokenToId_.find(token);
  if (it == tokenToId_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Qwen3Tokenizer::getToken(int64_t id) const {
  auto it = idToToken_.find(id);
  if (it == idToToken_.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> Qwen3Tokenizer::mergeRank(std::string_view left, std::string_view right) const {
  std::string key;
  key.reserve(left.size() + right.size() + 1);
  key.append(left);
  key.push_back(' ');
  key.append(right);
  auto it = bpeMergeRanks_.find(std::string_view(key));
  if (it == bpeMergeRanks_.end()) return std::nullopt;
  return it->second;
}

}  // namespace brintle::asr
