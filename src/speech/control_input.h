// Standard-input lines for the control reader of `listen`: a source that
// returns the next line (its line feed, and a carriage return before it,
// removed) or nothing at the end of the input. Lines longer than the line
// reader's limit are skipped as they stream in. One reader thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace brintle::speech {

using LineSource = std::function<std::optional<std::string>()>;

// Lines read from a file descriptor (interrupted reads are retried; a read
// error ends the input). The descriptor stays open.
LineSource lineSourceFromFd(int fd);

}  // namespace brintle::speech
