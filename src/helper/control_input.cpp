// Standard-input lines of `listen`, read with the runtime's bounded line reader.
#include "helper/control_input.h"

#include <memory>

#include "runtime/line_reader.h"

namespace brintle::helper {

LineSource lineSourceFromFd(int fd) {
  std::shared_ptr<runtime::LineReader> reader = runtime::LineReader::fromFd(fd);
  return [reader]() { return reader->readLine(); };
}

}  // namespace brintle::helper
