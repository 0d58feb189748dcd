// LineReader: reads a byte stream line by line. A line ends at a line feed;
// the terminator (and a carriage return just before it) is removed, nothing
// else. The last line may end without a terminator. A line longer than the
// reader's limit is skipped: its bytes are dropped as they arrive (never held
// whole) and reading goes on with the line after it. Time is linear in the
// input size, memory bounded by the limit. Not thread-safe: one reader thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace brintle::runtime {

class LineReader {
 public:
  // Reads up to n bytes into buf; returns the count, 0 at the end of input,
  // or a negative value on an error (which also ends the input).
  using ReadFn = std::function<ssize_t(char* buf, size_t n)>;

  // The default limit holds the longest command line a host sends (30 s of
  // 16 kHz PCM as base64 is about 1.3 MB) with room to spare.
  static constexpr size_t kDefaultMaxLineBytes = size_t{4} << 20;

  explicit LineReader(ReadFn read, size_t maxLineBytes = kDefaultMaxLineBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // A reader of a file descriptor (interrupted reads are retried). With
  // closeWhenDone, the descriptor is closed when the reader is destroyed.
  static std::shared_ptr<LineReader> fromFd(int fd, bool closeWhenDone = false,
                                            size_t maxLineBytes = kDefaultMaxLineBytes);
  static std::shared_ptr<LineReader> fromString(std::string text);

  // The next line no longer than the limit, or nothing at the end of input.
  std::optional<std::string> readLine();

 private:
  ReadFn read_;
  const size_t maxLineBytes_;
  std::string buffer_;
  size_t start_ = 0;    // first byte of the current line
  size_t scanned_ = 0;  // bytes before this hold no line feed
  bool ended_ = false;
  bool skipping_ = false;  // inside a line that is over the limit
};

}  // namespace brintle::runtime
