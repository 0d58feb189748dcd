/*
 * Reports changes through a non-blocking inotify descriptor that exists only between start and
 * stop; changed drains it, so one call covers all events queued so far.
 */
#include "dictate/model_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

namespace brintle::dictate {

namespace fs = std::filesystem;

bool ModelWatch::changed() {
  alignas(inotify_event) char buf[8192];
  bool any = false;
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      const bool ofConfig = ev->wd == configWd_;
      // Any event on the model directory counts, but the other watch covers the configuration
      // file's whole directory, so its events must name that file.
      if (!ofConfig || (ev->len > 0 && configName_ == ev->name)) any = true;
      at += ssize_t(sizeof(inotify_event) + ev->len);
    }
  }
  return any;
}

void ModelWatch::start() {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB |
                             IN_DELETE_SELF | IN_MOVE_SELF;
  if (config_.modelDir) inotify_add_watch(fd_, config_.modelDir->c_str(), kMask);
  if (config_.configFile) {
    const fs::path f(*config_.configFile);
    configName_ = f.filename().string();
    // Watching the directory still notices a file replaced by a rename.
    configWd_ = inotify_add_watch(fd_, f.parent_path().c_str(), kMask);
  }
}

void ModelWatch::stop() {
  // Closing the descriptor also drops its watches.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  configWd_ = -1;
}

}  // namespace brintle::dictate
