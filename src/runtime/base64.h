// Lenient base64 decoding: characters outside the base64 alphabet (line
// breaks, blanks, anything else) are skipped; what remains must be a whole
// number of 4-character groups with '=' padding only at the end. Returns
// nothing when the remaining text is not valid base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brintle::runtime {

std::optional<std::vector<uint8_t>> decodeBase64Lenient(std::string_view text);
std::string encodeBase64(const uint8_t* data, size_t size);

}  // namespace brintle::runtime
