#include "runtime/diagnostics.h"

#include <cstdio>
#include <string>

namespace brintle::runtime {

void writeStderrLine(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace brintle::runtime
