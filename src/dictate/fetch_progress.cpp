/*
 * Turns one progress report into a single line of text, with a bar, percentage and byte counts
 * when a size is known, and otherwise only the bytes so far and the file name.
 */
#include "dictate/fetch_progress.h"

#include <algorithm>
#include <cstdio>

#include "dictate/fetch_support.h"

namespace brintle::dictate {

std::string progressLine(const FetchProgress& p) {
  const uint64_t done = p.totalSize ? p.totalDone : p.fileDone;
  const std::optional<uint64_t> size = p.totalSize ? p.totalSize : p.fileSize;
  std::string line;
  if (size && *size > 0) {
    const double f = std::min(1.0, double(done) / double(*size));
    // The casts round down: 1 of 4 bytes gives 7 of 30 cells and 25%.
    const int width = 30, filled = int(f * width);
    line.assign(1, '[');
    line.append(size_t(filled), '#');
    line.append(size_t(width - filled), '.');
    line += "] ";
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", int(f * 100));
    line += pct;
    line += "  " + byteText(done) + " / " + byteText(*size);
  } else {
    line = byteText(done);
  }
  return line + "  " + printable(p.file);
}

}  // namespace brintle::dictate
