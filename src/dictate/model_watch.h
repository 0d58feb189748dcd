// Watches the model directory and the configuration file while a model that
// failed to load waits for a change, so that the host retries once the user
// has fixed it (inotify; nothing is watched otherwise).
#pragma once

#include <string>

#include "dictate/dictate_config.h"

namespace brintle::dictate {

// Watches the model directory and the configuration file while a model that
// failed to load waits for a change (inotify; nothing is watched otherwise).
class ModelWatch {
 public:
  explicit ModelWatch(const DictateConfig& c) : config_(c) {}
  ~ModelWatch() { stop(); }
  void want(bool on) {
    if (on && fd_ < 0) start();
    if (!on && fd_ >= 0) stop();
  }
  int fd() const { return fd_; }
  // Reads the pending events; true when one concerns the model or the file.
  bool changed();

 private:
  void start();
  void stop();
  const DictateConfig& config_;
  int fd_ = -1;
  int configWd_ = -1;
  std::string configName_;
};

}  // namespace brintle::dictate
