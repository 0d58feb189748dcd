/*
 * Turns a file descriptor into a source that gives one line per call, and nullopt once input has
 * ended and the buffer is empty.
 */
#include "helper/control_input.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

namespace brintle::helper {

LineSource lineSourceFromFd(int fd) {
  struct State {
    std::string buffer;
    bool ended = false;
  };
  auto state = std::make_shared<State>();
  return [fd, state]() -> std::optional<std::string> {
    for (;;) {
      const size_t nl = state->buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = state->buffer.substr(0, nl);
        state->buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (state->ended) {
        // Text after the last newline still counts as a line; the next call then gives nullopt.
        if (state->buffer.empty()) return std::nullopt;
        std::string last;
        last.swap(state->buffer);
        return last;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // A read error other than EINTR ends the input just as end of file does.
      if (n <= 0) {
        state->ended = true;
        continue;
      }
      state->buffer.append(chunk, static_cast<size_t>(n));
    }
  };
}

}  // namespace brintle::helper
