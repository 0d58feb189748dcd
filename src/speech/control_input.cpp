// Standard-input lines of `listen`, read with the runtime's bounded line reader.
#include "speech/control_input.h"

#include <memory>

#include "runtime/line_reader.h"

namespace brintle::speech {

LineSource lineSourceFromFd(int fd) {
  std::shared_ptr<runtime::LineReader> reader = runtime::LineReader::fromFd(fd);
  return [reader]() { return reader->readLine(); };
}

}  // namespace brintle::speech
