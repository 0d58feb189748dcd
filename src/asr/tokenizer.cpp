// Qwen3Tokenizer: vocabulary loading, byte-level pre-tokenization, BPE merges
// and decoding.
#include "asr/tokenizer.h"

#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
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

// Two-way mapping between raw bytes and the visible characters that stand for them in the
// vocabulary. A byte outside the printable ranges gets the next free code point from 0x100 on;
// there are 68 such bytes, so the highest is 0x143 and the reverse array has 0x144 slots.
struct ByteTables {
  std::array<std::string, 256> toChar;
  std::array<int16_t, 0x144> fromCodePoint;  // code points 0 .. 0x143 -> byte or -1
};

// The static local is built once, on first use, and the language makes that initialization
// thread-safe.
const ByteTables& byteTables() {
  static const ByteTables tables = [] {
    ByteTables t;
    // Code points with no byte keep -1. The space character itself is one of them, since byte 0x20
    // is represented by 0x120.
    t.fromCodePoint.fill(-1);
    int next = 0x100;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // next advances only for the remapped bytes, in byte order: 0x00 gives 0x100, 0x0A gives
      // 0x10A, 0x20 gives 0x120, 0x7F gives 0x121 and 0xAD gives 0x143. Changing the ranges or the
      // order would break the match with the vocabulary's spelling.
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
  // The error code overload keeps a failed query from throwing here; such a path falls through to
  // the read, which reports the problem.
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::is_a_directory));
  }
  return runtime::readRegularFile(path);
}

// Quotes a token for an error message and cuts it after 64 bytes, so a huge key cannot flood the
// message.
std::string describeId(std::string_view token) {
  std::string shown = token.size() > 64 ? std::string(token.substr(0, 64)) + "..." : std::string(token);
  return "'" + shown + "'";
}

// Takes ids from the general JSON reader; the value must be an integer. Unsigned values are tested
// before any signed conversion, because one above the signed 64-bit maximum would turn negative
// and could slip through the range check.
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
  // The whole key is checked for digits before any arithmetic, so a key such as "99999999999x" is
  // skipped as a non-integer and not reported as out of range.
  for (size_t k = i; k < key.size(); ++k) {
    if (key[k] < '0' || key[k] > '9') return false;
  }
  // Too many digits for any 32-bit value (leading zeros aside) is caught by the range check.
  uint64_t magnitude = 0;
  bool overflow = false;
  for (size_t k = i; k < key.size(); ++k) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(key[k] - '0');
    // Stopping above 2^32 keeps the next multiplication by ten far from 64-bit overflow. Leading
    // zeros leave the magnitude at 0 and cost nothing: "0000000000007" gives 7, while "4294967297"
    // stops here and "2147483648" is rejected by the range test below.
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

// Counterpart for ids the fast reader has already parsed. The loader calls it just for the
// exception and ignores the result.
int64_t checkedTokenId(int64_t v, std::string_view token) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw TokenizerError::invalidFormat("token id " + std::to_string(v) + " of " + describeId(token) +
                                        " does not fit in 32 bits");
  }
  return v;
}

// Fast reader of the common form of "vocab.json": one flat object of string
// keys and integer values of at most 18 digits, valid UTF-8. Returns false as
// soon as the text is anything else (syntax errors, other value types, big
// numbers, unpaired surrogates); the general JSON reader then decides what the
// text is, so both readers accept and reject exactly the same documents.
class FlatVocabularyReader {
 public:
  // The text must outlive the entries, because unescaped keys point straight into it.
  explicit FlatVocabularyReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Keys without escapes are views of the text; the others are decoded into
  // `decoded` (whose elements never move) and viewed there.
  bool read(std::vector<std::pair<std::string_view, int64_t>>& out, std::deque<std::string>& decoded) {
    // On failure, out and decoded may already hold entries from the valid beginning of the text,
    // so the caller has to clear both. Repeated keys are reported each time, in file order.
    skipSpace();
    if (!take('{')) return false;
    skipSpace();
    // An empty object is accepted, but only if nothing except whitespace follows. A comma must be
    // followed by another key, so a trailing comma fails.
    if (take('}')) return atEnd();
    for (;;) {
      std::string_view key;
      if (!string(key, decoded)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      int64_t value = 0;
      if (!integer(value)) return false;
      out.emplace_back(key, value);
      skipSpace();
      if (take('}')) return atEnd();
      if (!take(',')) return false;
      skipSpace();
    }
  }

 private:
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Builds the value one hex digit at a time: "00e9" goes 0, 0, 0xE, 0xE9. A failure may leave
  // some digits consumed, which is harmless because the whole fast read is then abandoned.
  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else return false;
      v = v << 4 | d;
    }
    return true;
  }
  bool string(std::string_view& view, std::deque<std::string>& decoded) {
    if (!take('"')) return false;
    // The scan below compares bytes as unsigned: where char is signed, UTF-8 bytes from 0x80 up
    // would be negative and would end the run as if they were control characters.
    const char* start = p_;
    // Plain run first: most keys have no escapes.
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (p_ < end_ && *p_ == '"') {
      view = std::string_view(start, static_cast<size_t>(p_ - start));
      ++p_;
      return true;
    }
    // The run scanned so far is copied and decoding goes on from the byte that stopped it. A deque
    // is needed since a growing vector would move short strings, and the views into them would
    // dangle.
    std::string& out = decoded.emplace_back(start, p_);
    if (!unescape(out)) return false;
    // The view is taken only after decoding has finished, because appending may reallocate the
    // string.
    view = out;
    return true;
  }
  bool unescape(std::string& out) {
    for (;;) {
      if (p_ >= end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      // JSON forbids raw control characters inside strings; they have to be escaped.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, so it fails when it comes
          // first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Combines the ten payload bits of each half: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          out += runtime::encodeUtf8(static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
  }
  bool integer(int64_t& v) {
    bool negative = take('-');
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const ptrdiff_t n = p_ - digits;
    // Eighteen digits stay below the signed 64-bit maximum, so the sum below cannot overflow. A
    // leading zero as in "01" is not valid JSON, but a single "0" is.
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    // A fraction or exponent makes this a non-integer, and the general reader has to judge it.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    int64_t m = 0;
    for (const char* d = digits; d < p_; ++d) m = m * 10 + (*d - '0');
    v = negative ? -m : m;
    return true;
  }

  const char* p_;
  const char* end_;
};

// SAX reader of "vocab.json": collects the members of a top-level object
// whose values are integers; anything else makes the shape invalid (parsing
// continues so that syntax errors still surface).
class VocabularyReader {
 public:
  // The callbacks return true even for a wrong shape, which keeps the parser going to the end of
  // the text. The caller must check shapeOk() before it uses what was collected.
  explicit VocabularyReader(std::vector<std::pair<std::string, json>>& out) : out_(out) {}
  bool shapeOk() const { return sawTopObject_ && shapeOk_; }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t v) { return integer(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return integer(json(v)); }
  // An integer too large for 64 bits also arrives here as a floating-point number, so it spoils
  // the shape instead of being rounded.
  bool number_float(json::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool start_object(std::size_t) {
    // Depth counts the open containers: 0 is the document itself and 1 the members of the top
    // object. Anything deeper lies inside a container whose start has already cleared shapeOk_, so
    // it needs no test.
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
    // Keys of nested objects are ignored; just the key of a top-level member is kept until its
    // value arrives.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    // Throwing here means the caller need not look at the parser's return value.
    throw ex;
  }

 private:
  bool scalar() {
    if (depth_ <= 1) shapeOk_ = false;
    return true;
  }
  bool integer(json value) {
    if (depth_ == 0) {
      // A bare number as the whole document is not a vocabulary.
      shapeOk_ = false;
    } else if (depth_ == 1 && shapeOk_) {
      // key_ may be moved out, since the next member's key callback fills it again before it is
      // read.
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

// The reference points into the static table and stays valid for the rest of the program.
const std::string& byteToUnicode(uint8_t byte) { return byteTables().toChar[byte]; }

// Returns nothing for characters that stand for no byte, either beyond the table or unmapped
// inside it. decode() then copies such characters unchanged.
std::optional<uint8_t> unicodeToByte(char32_t codePoint) {
  if (codePoint >= 0x144) return std::nullopt;
  int16_t b = byteTables().fromCodePoint[codePoint];
  if (b < 0) return std::nullopt;
  return static_cast<uint8_t>(b);
}

void Qwen3Tokenizer::load(const fs::path& vocabFile) {
  // One streaming pass over the vocabulary: a syntax error anywhere is
  // reported as such; the shape is judged only for a well-formed document.
  // The merges file is read on a second thread while the vocabulary is
  // parsed (the two fill separate tables). Its errors are reported after the
  // vocabulary's and the added tokens' own, as in a sequential load; the
  // future's destructor waits for the thread on every path.
  fs::path dir = vocabFile.parent_path();
  // A bare file name has an empty parent path, so the sibling files are looked up in the current
  // directory.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  const fs::path merges = dir / "merges.txt";
  std::future<void> mergesLoaded;
  // Without a merges file no task starts and the merge tables stay as they are; encode() looks up
  // whole grapheme clusters when no merges are loaded. The path is captured by value because the
  // task runs on its own thread.
  if (fs::exists(merges, ec)) mergesLoaded = std::async(std::launch::async, [this, merges] { loadMerges(merges); });

  // Tokens as views of the file's text, or of `decoded` where the file
  // escapes them; both live until the table holds its copies.
  std::vector<std::pair<std::string_view, int64_t>> entries;
  std::deque<std::string> decoded;
  std::string text = readWholeFile(vocabFile);
  // A rough guess of one entry per 16 bytes of JSON; a wrong guess costs only memory or a
  // reallocation.
  entries.reserve(text.size() / 16);
  // The fast reader does not check the encoding itself, so this test has to come first.
  bool fast = runtime::isValidUtf8(text) && FlatVocabularyReader(text).read(entries, decoded);
  if (fast) {
    // Ids are all checked before the first one is stored, so a bad id is reported before the token
    // table is touched.
    for (auto& [token, id] : entries) checkedTokenId(id, token);
  } else {
    // Drops what the fast reader collected before it gave up; otherwise those entries would appear
    // twice.
    entries.clear();
    decoded.clear();
    std::vector<std::pair<std::string, json>> general;
    VocabularyReader reader(general);
    json::sax_parse(text, &reader);
    if (!reader.shapeOk()) throw TokenizerError::invalidFormat("Expected {token: id} dictionary");
    for (auto& [token, value] : general) {
      int64_t id = checkedTokenId(value, token);
      // The deque takes ownership of the token and the entry views it there, so both readers hand
      // the same form to the insertion below.
      entries.emplace_back(decoded.emplace_back(std::move(token)), id);
    }
  }
  // The summed key length sizes the arena up front, so the bulk insertion does not reallocate it.
  size_t bytes = 0;
  for (const auto& e : entries) bytes += e.first.size();
  tokens_.reserve(entries.size(), bytes);
  insertAll(
      tokens_, entries.size(), [&](size_t i) { return entries[i].first; },
      [&](size_t i, uint32_t h) { setToken(entries[i].second, entries[i].first, h); });
  entries = {};
  decoded = {};
  text = {};

  fs::path config = dir / "tokenizer_config.json";
  // Added tokens come after the vocabulary so that they win when a text or an id occurs in both.
  if (fs::exists(config, ec)) loadAddedTokens(config);
  // Waits for the merges thread and rethrows its exception. It must precede the log line, which
  // reads the merge count.
  if (mergesLoaded.valid()) mergesLoaded.get();

  runtime::writeStderrLine("", "Loaded tokenizer with " + std::to_string(vocabularySize()) + " tokens, " +
                  std::to_string(mergeCount()) + " merges");
}

void Qwen3Tokenizer::loadAddedTokens(const fs::path& file) {
  json config = json::parse(readWholeFile(file));
  // A missing or differently shaped section leaves the vocabulary as it is; broken JSON still
  // throws.
  if (!config.is_object()) return;
  auto it = config.find("added_tokens_decoder");
  if (it == config.end() || !it->is_object()) return;
  for (const auto& [key, entry] : it->items()) {
    // This first pass rejects the whole section if one entry is not an object, before any token
    // has been stored.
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
    // If the text already exists, its lookup now yields the new id while the old id still decodes
    // to it: with "a" at 5 and then at 9, getTokenId gives 9 and both ids give "a".
    setToken(id, text);
    ++count;
  }
  runtime::writeStderrLine("", "Loaded " + std::to_string(count) + " added tokens from tokenizer_config.json");
}

void Qwen3Tokenizer::loadMerges(const fs::path& file) {
  std::string text = readWholeFile(file);
  // The separator scan below relies on valid UTF-8, where a lead byte cannot occur inside another
  // character.
  if (!runtime::isValidUtf8(text)) {
    throw fs::filesystem_error("file is not valid UTF-8 text", file,
                               std::make_error_code(std::errc::illegal_byte_sequence));
  }
  // Pieces end at every newline character: LF, VT, FF, CR, NEL, LS, PS.
  int64_t lineNumber = 0;
  size_t start = 0;
  mergeRanks_.reserve(text.size() / 8, text.size());
  mergeEntries_.reserve(text.size() / 8);
  // The merge lines with their ranks, inserted together afterwards.
  std::vector<std::pair<std::string_view, int64_t>> pieces;
  pieces.reserve(text.size() / 8);
  auto handlePiece = [&](std::string_view piece) {
    // The rank is the piece's position in the file, and skipped pieces use one up too. With CR LF
    // endings an empty piece sits between the two characters: "#v", "", "a b" get 0, 1, 2. Only
    // the order matters to bpe(), so gaps do no harm.
    int64_t rank = lineNumber++;
    if (piece.empty() || piece.front() == '#') return;
    size_t space = piece.find(' ');
    if (space == std::string_view::npos) return;
    // Exactly one space is allowed, which lets merge() split the stored key at the first one.
    if (piece.find(' ', space + 1) != std::string_view::npos) return;
    std::string_view left = piece.substr(0, space);
    std::string_view right = piece.substr(space + 1);
    if (left.empty() || right.empty()) return;
    // The piece is a view of the file's text, which lives until the insertion at the end of this
    // function has copied it.
    pieces.emplace_back(piece, rank);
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
  // The last line may lack a newline. If the file does end in one, this piece is empty and is
  // skipped.
  handlePiece(std::string_view(text).substr(start));
  // mergeEntries_ records table entries in file order. A repeated line adds the same entry again
  // and leaves it with the later rank.
  insertAll(
      mergeRanks_, pieces.size(), [&](size_t i) { return pieces[i].first; },
      [&](size_t i, uint32_t h) { mergeEntries_.push_back(mergeRanks_.assign(pieces[i].first, h, pieces[i].second)); });
}

// Splits before each space, newline or tab, and that character stays at the head of the new piece:
// "hi there" gives "hi" and " there", and "a  b" gives "a", " " and " b". The bytes of a piece are
// then mapped to their visible characters, the form the vocabulary and merges use.
std::vector<std::string> Qwen3Tokenizer::preTokenize(std::string_view text) const {
  std::vector<std::string> pieces;
  std::string current;
  auto close = [&] {
    if (current.empty()) return;
    std::string converted;
    // The mapped code points are all below 0x144 and take at most two UTF-8 bytes, so this is
    // enough for the longest result.
    converted.reserve(current.size() * 2);
    for (unsigned char b : current) converted += byteToUnicode(b);
    pieces.push_back(std::move(converted));
    current.clear();
  };
  for (std::string_view cluster : runtime::graphemeClusterViews(text)) {
    // CR LF forms a single cluster that equals none of these, so it stays inside the current
    // piece.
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

// Starts with one symbol per mapped byte and keeps joining the adjacent pair of lowest rank until
// no pair has one. With "l l" at 3, "h e" at 5 and "he ll" at 9, "hello" becomes h e ll o, then he
// ll o, then hell o. The result may contain symbols the vocabulary lacks.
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
      const int64_t* rank = mergeRanks_.find(key);
      // The strict comparison keeps the leftmost pair on equal ranks; bestIndex equal to the size
      // means none has been found yet.
      if (rank && (bestIndex == symbols.size() || *rank < bestRank)) {
        bestRank = *rank;
        bestIndex = i;
      }
    }
    if (bestIndex == symbols.size()) break;
    // Copies are needed because the loop below moves symbols out of the old list while it still
    // compares against this pair.
    const std::string left = symbols[bestIndex];
    const std::string right = symbols[bestIndex + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    size_t i = 0;
    while (i < symbols.size()) {
      // Every occurrence of the pair is joined in one pass, left to right and without overlap: a a
      // a with the pair "a a" becomes aa a.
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

// Symbols without an id are dropped silently, so the result can be shorter than the text. Added
// tokens get no special treatment here; getTokenId() finds them by their exact text.
std::vector<int64_t> Qwen3Tokenizer::encode(std::string_view text) const {
  std::vector<int64_t> ids;
  // Without merges, clusters are looked up as they are, without the byte mapping.
  if (mergeEntries_.empty()) {
    for (std::string_view cluster : runtime::graphemeClusterViews(text)) {
      if (const int64_t* id = tokens_.find(cluster)) ids.push_back(*id);
    }
    return ids;
  }
  for (const std::string& piece : preTokenize(text)) {
    for (const std::string& symbol : bpe(piece)) {
      if (const int64_t* id = tokens_.find(symbol)) ids.push_back(*id);
    }
  }
  return ids;
}

// Unknown ids are skipped. Bytes are gathered over all tokens before the UTF-8 repair, because one
// character can be split between tokens: the bytes C3 and A9 from two tokens form a single letter
// only once joined.
std::string Qwen3Tokenizer::decode(const std::vector<int64_t>& tokens) const {
  std::string bytes;
  for (int64_t id : tokens) {
    std::optional<uint32_t> entry = tokenEntry(id);
    if (!entry) continue;
    std::string_view tv = tokens_.key(*entry);
    // Control markers of the form <|...|> produce no text.
    if (tv.size() >= 2 && tv.starts_with("<|") && tv.ends_with("|>")) continue;
    // Tags in plain angle brackets, such as "<x>", are copied literally and bypass the byte
    // mapping.
    if (tv.starts_with("<") && tv.ends_with(">") && tv.find('|') == std::string_view::npos) {
      bytes += tv;
      continue;
    }
    for (std::string_view cluster : runtime::graphemeClusterViews(tv)) {
      std::optional<uint8_t> b;
      char32_t cp = 0;
      if (runtime::singleScalar(cluster, cp)) b = unicodeToByte(cp);
      if (b) {
        bytes.push_back(static_cast<char>(*b));
      } else {
        // Clusters that stand for no byte, for example text of added tokens, keep their own UTF-8
        // bytes.
        bytes.append(cluster);
      }
    }
  }
  std::string text = runtime::repairUtf8(bytes);
  // Trimming comes last, when mapped spaces have become real ones again.
  return runtime::trimIf(text, runtime::isHorizontalWhitespace);
}

std::optional<int64_t> Qwen3Tokenizer::getTokenId(std::string_view token) const {
  if (const int64_t* id = tokens_.find(token)) return *id;
  return std::nullopt;
}

// Returns the stored spelling, not decoded text, so a leading space still shows as code point
// 0x120. It is a copy and stays valid when the table grows.
std::optional<std::string> Qwen3Tokenizer::getToken(int64_t id) const {
  std::optional<uint32_t> entry = tokenEntry(id);
  if (!entry) return std::nullopt;
  return std::string(tokens_.key(*entry));
}

// Both halves must be in mapped form; joined by a space they equal the line of the merges file
// that serves as key.
std::optional<int64_t> Qwen3Tokenizer::mergeRank(std::string_view left, std::string_view right) const {
  std::string key;
  key.reserve(left.size() + right.size() + 1);
  key.append(left);
  key.push_back(' ');
  key.append(right);
  if (const int64_t* rank = mergeRanks_.find(key)) return *rank;
  return std::nullopt;
}

// Counts only the lines that were kept, in file order, and throws when i is out of range. The
// views point into the table's storage, so they must not outlive a later change to it.
std::pair<std::string_view, std::string_view> Qwen3Tokenizer::merge(size_t i) const {
  std::string_view key = mergeRanks_.key(mergeEntries_.at(i));
  size_t space = key.find(' ');
  return {key.substr(0, space), key.substr(space + 1)};
}

namespace {
// Ids below this are indexed by a flat array (the vocabulary's ids are dense
// from 0); others by a map.
constexpr int64_t kDenseIds = int64_t{1} << 22;

// How far ahead bulk loads prefetch the table slot of a key.
constexpr size_t kPrefetchAhead = 8;
}  // namespace

// Inserts n keys in order while fetching slots eight keys ahead, which hides memory latency on
// large tables. The table should be reserved beforehand, since a growing slot array makes earlier
// prefetches useless.
template <class KeyAt, class Insert>
void Qwen3Tokenizer::insertAll(const StringTable& table, size_t n, KeyAt&& keyAt, Insert&& insert) {
  uint32_t ring[kPrefetchAhead];
  for (size_t i = 0; i < std::min(n, kPrefetchAhead); ++i) {
    ring[i] = StringTable::hashOf(keyAt(i));
    table.prefetchSlot(ring[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    // The hash is read before its ring position is reused for key i + 8. Each key is thus hashed
    // once here, and with fewer than eight keys the ring is never refilled.
    const uint32_t h = ring[i % kPrefetchAhead];
    if (i + kPrefetchAhead < n) {
      ring[i % kPrefetchAhead] = StringTable::hashOf(keyAt(i + kPrefetchAhead));
      table.prefetchSlot(ring[i % kPrefetchAhead]);
    }
    insert(i, h);
  }
}

// Keeps both directions in step: the text leads to its newest id, and the id to its newest text.
// idCount_ counts distinct ids, so reassigning one does not raise it.
void Qwen3Tokenizer::setToken(int64_t id, std::string_view token, uint32_t hash) {
  const uint32_t entry = tokens_.assign(token, hash, id);
  if (id >= 0 && id < kDenseIds) {
    if (static_cast<size_t>(id) >= denseIds_.size()) {
      // At least doubling keeps growth cheap for ascending ids: with 100 slots, id 100 extends the
      // array to 200. New slots are zero, meaning unused.
      denseIds_.resize(std::max<size_t>(static_cast<size_t>(id) + 1, denseIds_.size() * 2), 0);
    }
    uint32_t& slot = denseIds_[static_cast<size_t>(id)];
    if (slot == 0) ++idCount_;
    // Stored plus one so that entry 0 differs from an unused slot; tokenEntry() subtracts it
    // again.
    slot = entry + 1;
  } else {
    if (sparseIds_.insert_or_assign(id, entry).second) ++idCount_;
  }
}

// The range test must match the one in setToken(), or ids would be looked up in the wrong
// container.
std::optional<uint32_t> Qwen3Tokenizer::tokenEntry(int64_t id) const {
  if (id >= 0 && id < kDenseIds) {
    if (static_cast<size_t>(id) < denseIds_.size() && denseIds_[static_cast<size_t>(id)] != 0)
      return denseIds_[static_cast<size_t>(id)] - 1;
    return std::nullopt;
  }
  auto it = sparseIds_.find(id);
  if (it == sparseIds_.end()) return std::nullopt;
  return it->second;
}

void Qwen3Tokenizer::StringTable::reserve(size_t entries, size_t bytes) {
  arena_.reserve(arena_.size() + bytes);
  offsets_.reserve(offsets_.size() + entries);
  values_.reserve(values_.size() + entries);
  // The slot count is a power of two, so a mask can replace the modulo, and at least twice the
  // entries: ten entries need 20 and get 32.
  size_t want = 16;
  while (want < (values_.size() + entries) * 2) want *= 2;
  if (want > slots_.size()) {
    // Slot positions depend on the size, so the entries are placed anew. Their keys are already
    // distinct, so finding an empty slot suffices, and entry numbers do not change.
    slots_.assign(want, 0);
    const uint64_t mask = want - 1;
    for (uint32_t e = 0; e < values_.size(); ++e) {
      const uint32_t h = hashOf(key(e));
      for (uint64_t i = h & mask;; i = (i + 1) & mask)
        if (slots_[i] == 0) {
          slots_[i] = uint64_t{h} << 32 | (e + 1);
          break;
        }
    }
  }
}

// Asks for room for as many entries again, at least eight: an empty table gets 16 slots, and one
// with 8 entries goes to 32.
void Qwen3Tokenizer::StringTable::grow() { reserve(std::max<size_t>(values_.size(), 8), 0); }

uint32_t Qwen3Tokenizer::StringTable::assign(std::string_view s, uint32_t h, int64_t value) {
  // Keeps at least half of the slots empty, which guarantees that the probing here and in find()
  // ends.
  if ((values_.size() + 1) * 2 > slots_.size()) grow();
  const uint64_t mask = slots_.size() - 1;
  for (uint64_t i = h & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) {
      // Entry numbers follow insertion order and stay fixed, so the id maps and mergeEntries_ can
      // store them.
      const uint32_t e = static_cast<uint32_t>(values_.size());
      arena_.append(s);
      offsets_.push_back(static_cast<uint32_t>(arena_.size()));
      values_.push_back(value);
      // The upper half holds the hash and the lower half the entry plus one, so an occupied slot
      // is nonzero even for hash 0.
      slots_[i] = uint64_t{h} << 32 | (e + 1);
      return e;
    }
    const uint32_t e = static_cast<uint32_t>(slot) - 1;
    // Comparing the stored hash first avoids reading the key's text for most mismatches.
    if (static_cast<uint32_t>(slot >> 32) == h && key(e) == s) {
      values_[e] = value;
      return e;
    }
  }
}

const int64_t* Qwen3Tokenizer::StringTable::find(std::string_view s) const {
  // An empty table has no slot to probe, and the mask below would wrap around to the largest
  // value.
  if (slots_.empty()) return nullptr;
  const uint32_t h = hashOf(s);
  const uint64_t mask = slots_.size() - 1;
  for (uint64_t i = h & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    // Entries are never removed, so an empty slot proves the key is absent.
    if (slot == 0) return nullptr;
    const uint32_t e = static_cast<uint32_t>(slot) - 1;
    // The pointer refers into values_ and holds only until the table next grows.
    if (static_cast<uint32_t>(slot >> 32) == h && key(e) == s) return &values_[e];
  }
}

}  // namespace brintle::asr
