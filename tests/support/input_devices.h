// Whether this process may read any kernel event device: on Wayland the
// hotkey then reads the keyboards itself, before any other source.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace brintle::testing {

inline bool anyReadableEventDevice() {
  DIR* d = opendir("/dev/input");
  if (!d) return false;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "event", 5) != 0) continue;
    const int fd = open((std::string("/dev/input/") + e->d_name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      found = true;
    }
  }
  closedir(d);
  return found;
}

}  // namespace brintle::testing
