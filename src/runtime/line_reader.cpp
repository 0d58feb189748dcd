/*
 * Cuts the chunks a read callback delivers into lines, using one buffer. Two offsets steer the
 * work: where the current line begins, and how far the buffer is known to hold no line feed, so
 * bytes already searched are not searched again. Each turn of the loop first looks for a finished
 * line in what is held and only then reads another chunk. The factories wrap a descriptor or a
 * string in such a callback.
 */
#include "runtime/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brintle::runtime {

namespace {
constexpr size_t kChunk = 1 << 18;
}

LineReader::LineReader(ReadFn read, size_t maxLineBytes) : read_(std::move(read)), maxLineBytes_(maxLineBytes) {}

std::shared_ptr<LineReader> LineReader::fromFd(int fd, bool closeWhenDone, size_t maxLineBytes) {
  struct Closer {
    Closer(int f, bool c) : fd(f), close(c) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
      if (close && fd >= 0) ::close(fd);
    }
    const int fd;
    const bool close;
  };
  // std::function copies its callable, so the closer is shared: the descriptor is closed once,
  // when the last copy goes.
  auto closer = std::make_shared<Closer>(fd, closeWhenDone);
  return std::make_shared<LineReader>([closer](char* buf, size_t n) -> ssize_t {
    for (;;) {
      ssize_t r = ::read(closer->fd, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }, maxLineBytes);
}

std::shared_ptr<LineReader> LineReader::fromString(std::string text) {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(text), 0);
  return std::make_shared<LineReader>([state](char* buf, size_t n) -> ssize_t {
    size_t left = state->first.size() - state->second;
    size_t k = std::min(left, n);
    std::memcpy(buf, state->first.data() + state->second, k);
    state->second += k;
    // Gives 0 once the text is used up, which readLine takes as the end of input.
    return static_cast<ssize_t>(k);
  });
}

std::optional<std::string> LineReader::readLine() {
  for (;;) {
    size_t from = std::max(start_, scanned_);
    if (from < buffer_.size()) {
      const void* hit = std::memchr(buffer_.data() + from, '\n', buffer_.size() - from);
      if (hit) {
        size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - buffer_.data());
        // The length still counts a carriage return: with a limit of 4, "abcd" plus CR LF measures
        // 5 and is skipped.
        const bool tooLong = skipping_ || pos - start_ > maxLineBytes_;
        size_t end = pos;
        if (end > start_ && buffer_[end - 1] == '\r') --end;
        std::string line = tooLong ? std::string() : buffer_.substr(start_, end - start_);
        start_ = pos + 1;
        scanned_ = start_;
        skipping_ = false;
        if (tooLong) continue;
        return line;
      }
    }
    scanned_ = buffer_.size();
    // An unfinished line already over the limit: drop what arrived of it.
    if (skipping_ || buffer_.size() - start_ > maxLineBytes_) {
      // Stays set across reads until the line feed turns up, so the rest of the line is dropped
      // too.
      skipping_ = true;
      buffer_.clear();
      start_ = scanned_ = 0;
    }
    if (ended_) {
      if (start_ < buffer_.size()) {
        // No line feed was found, so a trailing carriage return stays in this last line.
        std::string line = buffer_.substr(start_);
        start_ = scanned_ = buffer_.size();
        return line;
      }
      return std::nullopt;
    }
    // Drop consumed bytes once they make up at least half the buffer, so the
    // copying stays linear in the input size.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
      buffer_.erase(0, start_);
      // scanned_ equals the buffer size here, so this cannot wrap: with 500 bytes held and start_
      // at 300, it becomes 200.
      scanned_ -= start_;
      start_ = 0;
    }
    size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    ssize_t r = read_ ? read_(buffer_.data() + old, kChunk) : 0;
    buffer_.resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
    if (r <= 0) ended_ = true;
  }
}

}  // namespace brintle::runtime
