// Termination signals (SIGTERM, SIGINT) for the long-running commands. Once
// installed, neither signal kills the process: a minimal async-signal-safe
// handler forwards the signal number through a pipe to a watcher thread,
// which runs the registered action there (outside signal context, so the
// action may lock, write output and exit). Each delivery runs the action once.
// Thread-safe.
#pragma once

#include <functional>

namespace brintle::runtime {

// Installs the handlers (once per process) and sets the action run for both
// signals; a later call replaces the action. With `includeHangup`, SIGHUP (the
// terminal or the host went away) is handled the same way from then on.
void installTerminationHandlers(std::function<void(int signo)> action, bool includeHangup = false);

}  // namespace brintle::runtime
