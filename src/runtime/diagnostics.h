// Human-readable diagnostic lines on standard error. The host does not parse
// them. Thread-safe (one fprintf per line).
#pragma once

#include <string_view>

namespace brintle::runtime {

// Writes prefix + text + line feed to standard error in one call.
void writeStderrLine(std::string_view prefix, std::string_view text);

}  // namespace brintle::runtime
