// One brintle-dictate per user and display: a lock file in the user's
// private runtime folder (runtime_folder.h), held for the host's lifetime.
#pragma once

#include <string>

namespace brintle::dictate {

// One brintle-dictate per user and display (the autostart entry and the
// systemd unit may both be enabled; two hosts would type every text twice):
// a lock file in the user's runtime directory. Returns the held descriptor,
// -1 when another instance holds the lock, -2 when no lock could be taken
// (the host then runs without one). `path` names the lock file, or says why
// there is none.
int takeInstanceLock(const std::string& display, std::string& path);

}  // namespace brintle::dictate
