// Reading files named by outside input (the model directory). Only regular
// files are opened (symbolic links are followed): a FIFO or a device under an
// expected name fails at once instead of blocking or never ending. The open
// itself never blocks, and the file's type is checked on the open descriptor,
// so a file swapped for a FIFO after a check is caught too. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

namespace brintle::runtime {

// A read-only, close-on-exec descriptor of the regular file at `path`.
// Throws std::filesystem::filesystem_error naming the path: the open's error,
// or "not a regular file" (invalid argument) for any other kind of file.
int openRegularFile(const std::filesystem::path& path);

// At most `limit` bytes of the regular file at `path`; `complete` (when
// given) tells whether that was the whole file. Throws like openRegularFile,
// and for read errors.
std::string readRegularFile(const std::filesystem::path& path, size_t limit = std::numeric_limits<size_t>::max(),
                            bool* complete = nullptr);

}  // namespace brintle::runtime
