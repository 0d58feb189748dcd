/*
 * Converts between bytes and base64 through one alphabet string, from which the decoder builds its
 * reverse table on first use. Both directions shift 24 bits at a time: three bytes against four
 * 6-bit characters.
 */
#include "runtime/base64.h"

#include <array>

namespace brintle::runtime {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const std::array<int8_t, 256>& decodeTable() {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table;
}
}  // namespace

std::optional<std::vector<uint8_t>> decodeBase64Lenient(std::string_view text) {
  const auto& table = decodeTable();
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int inGroup = 0;
  // Counts the '=' of the current group, then stays at 3 as a marker once a padded group has
  // ended.
  int padding = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      ++padding;
      ++inGroup;
      group <<= 6;
    } else {
      int8_t v = table[c];
      if (v < 0) continue;      // not part of the alphabet: skipped
      if (padding) return std::nullopt;  // data after padding
      group = (group << 6) | static_cast<uint32_t>(v);
      ++inGroup;
    }
    if (inGroup == 4) {
      if (padding > 2) return std::nullopt;
      // For "QQ==" the two values are 16 and 16, so group is 0x410000 and only its top byte, 0x41,
      // is kept; leftover low bits are not checked.
      out.push_back(static_cast<uint8_t>(group >> 16));
      if (padding < 2) out.push_back(static_cast<uint8_t>(group >> 8));
      if (padding < 1) out.push_back(static_cast<uint8_t>(group));
      group = 0;
      inGroup = 0;
      if (padding) padding = 3;  // nothing may follow a padded group
    }
  }
  // A cut-off group fails the whole decode; empty text gives an empty vector, not nullopt.
  if (inGroup != 0) return std::nullopt;
  return out;
}

std::string encodeBase64(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    uint32_t g = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[g >> 18];
    out += kAlphabet[(g >> 12) & 63];
    out += kAlphabet[(g >> 6) & 63];
    out += kAlphabet[g & 63];
  }
  // One or two bytes remain: one gives two characters and two '=', two give three characters and
  // one '='.
  if (i < size) {
    uint32_t g = data[i] << 16;
    if (i + 1 < size) g |= data[i + 1] << 8;
    out += kAlphabet[g >> 18];
    out += kAlphabet[(g >> 12) & 63];
    out += (i + 1 < size) ? kAlphabet[(g >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace brintle::runtime
